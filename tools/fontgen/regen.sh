#!/bin/sh
# Rebuilds fontgen and regenerates display/lcdfont.cpp from the Debian font files.
# Needs: console-setup-linux, fonts-noto-cjk, libfreetype-dev, zlib1g-dev.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
if cmake --preset host >/dev/null && cmake --build --preset host --target fontgen; then
    gen=build/host/fontgen
else
    # The full host tree does not configure: build the tool on its own.
    echo "regen.sh: host preset failed, compiling fontgen directly" >&2
    mkdir -p build/fontgen
    c++ -std=c++20 -O2 -Wall -Wextra -Werror -Wshadow tools/fontgen/fontgen.cpp \
        $(pkg-config --cflags --libs freetype2 zlib) -o build/fontgen/fontgen
    gen=build/fontgen/fontgen
fi
"$gen" display/lcdfont.cpp
echo "regen.sh: wrote display/lcdfont.cpp" >&2
