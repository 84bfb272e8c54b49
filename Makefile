# wavegen: the two everyday commands.
#   make demo   build the image and the runners, run a demo on the simulated board
#   make test   build everything and run every test
SHELL := /bin/bash
DEMO_DIR ?= out/demo
CTEST_JOBS ?= 4

.PHONY: all demo test soak deps chip host sanitize fonts clean flash debug debug-emu

all: demo

deps:
	@scripts/install-deps.sh

chip: deps
	@cmake --preset chip > /dev/null
	@cmake --build --preset chip

host: deps
	@cmake --preset host > /dev/null
	@cmake --build --preset host

# The host build under ASan and UBSan: only what its unit, model and system tests need.
sanitize: deps
	@cmake --preset host-sanitize > /dev/null
	@cmake --build --preset host-sanitize

demo: chip host
	@scripts/demo.sh "$(DEMO_DIR)"

test: chip host sanitize
	@ctest --preset host -j $(CTEST_JOBS)
	@ctest --preset host-sanitize -j $(CTEST_JOBS)

# A longer robustness campaign on both runners (a new seed each time unless SOAK_SEED is given).
SOAK_CASES ?= 200
SOAK_JOBS ?= 6
SOAK_SEED ?= $(shell date +%s)
soak: chip host
	@build/host/wavegen-robust --runner both --seed $(SOAK_SEED) --cases $(SOAK_CASES) --jobs $(SOAK_JOBS) --verbose

# The board through OpenOCD (ST-Link, STM32F0), and the same debugger on the
# emulated image (EMU_ARGS: more wavegen-emu options, e.g. --keys FILE).
flash: chip
	@scripts/debug.sh flash build/chip/wavegen.elf

debug: chip
	@scripts/debug.sh debug build/chip/wavegen.elf

debug-emu: chip host
	@scripts/debug.sh debug-emu build/chip/wavegen.elf build/host/wavegen-emu $(EMU_ARGS)

# Regenerates display/lcdfont.cpp from the Debian font files.
fonts: host
	@tools/fontgen/regen.sh

clean:
	rm -rf build out
