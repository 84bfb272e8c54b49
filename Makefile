# wavegen: `make help` lists the targets and the variables.
SHELL := /bin/bash
DEMO_DIR ?= out/demo
CTEST_JOBS ?= 4
PREFIX ?= /usr/local
DESTDIR ?=
SOAK_CASES ?= 200
SOAK_JOBS ?= 6
SOAK_SEED ?= $(shell date +%s)
EMU_ARGS ?=
OPENOCD_GDB_PORT ?= 3333
OPENOCD_INTERFACE ?= interface/stlink.cfg
OPENOCD_TARGET ?= target/stm32f0x.cfg

.PHONY: help all demo test soak fuzz deps demo-deps tools chip host host-runners sanitize fonts pictures bench \
	install install-files clean flash debug debug-emu coverage

all: demo

help:
	@echo 'make [TARGET] [VARIABLE=value ...]'
	@echo
	@echo 'Targets:'
	@echo '  all          the same as demo'
	@echo '  demo         build the image and the two runners, run scripts/demo.keys on the emulated'
	@echo '               board; pictures, trace, state and EEPROM in $$(DEMO_DIR)'
	@echo '  test         build everything and run every test (host, then host-sanitize)'
	@echo '  soak         a longer robustness campaign on both runners (wavegen-robust)'
	@echo '  coverage     the scenario suite on the image with --coverage: out/coverage/index.html'
	@echo '  fuzz         the fuzz targets (ELF loader, key scripts, --fault, window events, gdb packets)'
	@echo '  deps         install every Debian package the build and the tests need'
	@echo '  demo-deps    install only what the image and the runners need'
	@echo '  tools        install the debugger, OpenOCD and the waveform tools (gtkwave, sigrok-cli)'
	@echo '  chip         build the ARM image: build/chip/wavegen.elf, .bin, .hex, setstore.o'
	@echo '  host         build the runners, the tests and the man pages in build/host'
	@echo '  host-runners build only wavegen-sim and wavegen-emu in build/host'
	@echo '  sanitize     build the host tests under ASan and UBSan in build/host-sanitize'
	@echo '  fonts        regenerate display/lcdfont.cpp from the Debian font files'
	@echo '  pictures     redraw the pictures in docs/ (scripts/readme-pictures.sh)'
	@echo '  bench        run the benches and rewrite the figures of docs/performance.md and README.md'
	@echo '  install      install the runners, man pages, bash completion, the image and setstore.o'
	@echo '               under $$(DESTDIR)$$(PREFIX)'
	@echo '  install-files the same without bringing the builds up to date first'
	@echo '  flash        program the board through an ST-Link (OpenOCD), verify, reset'
	@echo '  debug        OpenOCD and gdb-multiarch on the board, halted at reset'
	@echo '  debug-emu    gdb-multiarch on the emulated image (wavegen-emu --gdb), halted at reset'
	@echo '  clean        remove build/ and out/'
	@echo '  help         this list'
	@echo
	@echo 'Variables:'
	@printf '  %-38s %s\n' "DEMO_DIR=$(DEMO_DIR)" "where make demo writes"
	@printf '  %-38s %s\n' "CTEST_JOBS=$(CTEST_JOBS)" "tests run at the same time by make test"
	@printf '  %-38s %s\n' "PREFIX=$(PREFIX)" "where make install puts the files"
	@printf '  %-38s %s\n' "DESTDIR=$(DESTDIR)" "a staging root in front of PREFIX (packaging)"
	@printf '  %-38s %s\n' "SOAK_CASES=$(SOAK_CASES)" "cases of make soak"
	@printf '  %-38s %s\n' "SOAK_JOBS=$(SOAK_JOBS)" "cases make soak runs at the same time"
	@printf '  %-38s %s\n' "SOAK_SEED=(the time)" "the seed of make soak"
	@printf '  %-38s %s\n' "FUZZ_SECONDS=$(FUZZ_SECONDS)" "how long make fuzz runs each fuzz target"
	@printf '  %-38s %s\n' "EMU_ARGS=$(EMU_ARGS)" "more wavegen-emu options for make debug-emu"
	@printf '  %-38s %s\n' "GDB_ARGS=" "gdb-multiarch arguments instead of the connection (make debug, debug-emu)"
	@printf '  %-38s %s\n' "OPENOCD_GDB_PORT=$(OPENOCD_GDB_PORT)" "the gdb port of make debug and make debug-emu"
	@printf '  %-38s %s\n' "OPENOCD_INTERFACE=$(OPENOCD_INTERFACE)" "OpenOCD's probe configuration (make flash, make debug)"
	@printf '  %-38s %s\n' "OPENOCD_TARGET=$(OPENOCD_TARGET)" "OpenOCD's chip configuration (make flash, make debug)"

deps:
	@scripts/install-deps.sh all

demo-deps:
	@scripts/install-deps.sh demo

tools:
	@scripts/install-deps.sh tools

chip: demo-deps
	@cmake --preset chip > /dev/null
	@cmake --build --preset chip

host: deps
	@cmake --preset host > /dev/null
	@cmake --build --preset host

# Only what the demo runs: the two runners.
host-runners: demo-deps
	@cmake --preset host > /dev/null
	@cmake --build --preset host --target wavegen-sim wavegen-emu

# The host build under ASan and UBSan: only what its unit, model and system tests need.
sanitize: deps
	@cmake --preset host-sanitize > /dev/null
	@cmake --build --preset host-sanitize

demo: chip host-runners
	@scripts/demo.sh "$(DEMO_DIR)"

# ctest's summary and the failures, not a line for every passing test.
test: chip host sanitize
	@set -o pipefail; ctest --preset host -j $(CTEST_JOBS) | scripts/quiet-ctest.sh
	@set -o pipefail; ctest --preset host-sanitize -j $(CTEST_JOBS) | scripts/quiet-ctest.sh

# The scenario suite on the real image: which lines and functions of the
# firmware it ran, as out/coverage/index.html (lcov, genhtml).
coverage: chip host
	@scripts/coverage.sh out/coverage

# A longer robustness campaign on both runners (a new seed each time unless SOAK_SEED is given).
soak: chip host
	@build/host/wavegen-robust --runner both --seed $(SOAK_SEED) --cases $(SOAK_CASES) --jobs $(SOAK_JOBS) --verbose

# The fuzz targets (built by `make host` with clang), FUZZ_SECONDS each, all at once.
FUZZ_SECONDS ?= 60
fuzz: host
	@tests/fuzz/all.sh build/host/fuzz $(FUZZ_SECONDS)

# The board through OpenOCD (ST-Link, STM32F0), and the same debugger on the emulated image.
OPENOCD_ENV = OPENOCD_GDB_PORT=$(OPENOCD_GDB_PORT) OPENOCD_INTERFACE=$(OPENOCD_INTERFACE) OPENOCD_TARGET=$(OPENOCD_TARGET)
flash: chip tools
	@$(OPENOCD_ENV) scripts/debug.sh flash build/chip/wavegen.elf

debug: chip tools
	@$(OPENOCD_ENV) scripts/debug.sh debug build/chip/wavegen.elf

debug-emu: chip host-runners tools
	@scripts/debug.sh debug-emu build/chip/wavegen.elf build/host/wavegen-emu $(EMU_ARGS)

# Regenerates display/lcdfont.cpp from the Debian font files.
fonts: host
	@tools/fontgen/regen.sh

pictures: host-runners
	@scripts/readme-pictures.sh

bench: chip host
	@python3 bench/report.py

# The runners, their man pages and completion, the image and the settings store object.
BIN_DIR = $(DESTDIR)$(PREFIX)/bin
SHARE_DIR = $(DESTDIR)$(PREFIX)/share
install: chip host
	@$(MAKE) --no-print-directory install-files

# The same without building first (what the builds left is installed).
install-files:
	@install -d $(BIN_DIR) $(SHARE_DIR)/man/man1 $(SHARE_DIR)/wavegen $(SHARE_DIR)/bash-completion/completions
	@install -m 755 build/host/wavegen-sim build/host/wavegen-emu build/host/wavegen-robust $(BIN_DIR)
	@install -m 644 build/host/man/wavegen-sim.1 build/host/man/wavegen-emu.1 build/host/man/wavegen-robust.1 \
		$(SHARE_DIR)/man/man1
	@install -m 644 build/chip/wavegen.elf build/chip/wavegen.bin build/chip/wavegen.hex build/chip/setstore.o \
		$(SHARE_DIR)/wavegen
	@for p in wavegen-sim wavegen-emu wavegen-robust; do \
		install -m 644 scripts/wavegen-completion.bash $(SHARE_DIR)/bash-completion/completions/$$p; done
	@echo "install: wavegen-sim, wavegen-emu, wavegen-robust in $(BIN_DIR); man pages, completion and share/wavegen/ in $(SHARE_DIR)"

clean:
	rm -rf build out
