#!/usr/bin/env bash
# Installs the Debian packages wavegen needs, when missing.
#   scripts/install-deps.sh demo    the image and the two runners (make demo)
#   scripts/install-deps.sh tools   the debugger, OpenOCD and the waveform tools (make tools)
#   scripts/install-deps.sh [all]   everything the build and the tests need (make test)
set -euo pipefail
demo=(
  cmake ninja-build g++ pkg-config make
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  googletest libgtest-dev libgmock-dev  # the host build's configuration looks for them
  libunicorn-dev libelf-dev libcairo2-dev libssl-dev nlohmann-json3-dev
  libsdl2-dev
  libdw-dev  # wavegen-emu --coverage reads the image's line table
)
tools=(
  gdb-multiarch openocd
  sigrok-cli gtkwave  # the waveform tests read --vcd files with their decoders and vcd2fst
  lcov  # make coverage renders --coverage with genhtml
)
rest=(
  libfreetype-dev zlib1g-dev console-setup-linux fonts-noto-cjk  # the font generator
  help2man  # the runners' man pages, from their --help
  clang libclang-rt-14-dev  # the fuzz targets: libFuzzer and its sanitizers' runtime
)
case "${1:-all}" in
demo) packages=("${demo[@]}") ;;
tools) packages=("${tools[@]}") ;;
all) packages=("${demo[@]}" "${tools[@]}" "${rest[@]}") ;;
*) echo "usage: scripts/install-deps.sh [demo|tools|all]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q || true
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
