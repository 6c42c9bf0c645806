#!/bin/sh
# Builds the release package: make-package.sh <build folder> <output folder> [jobs]
#
# A Release build of its own (-O2, with debug information that the assembler
# moves into separate files), configured so that the bytes depend on the
# sources alone: no build or source path in the binaries (-ffile-prefix-map),
# no time stamps (the toolchain's --no-insert-timestamp, SOURCE_DATE_EPOCH for
# objcopy). Only what the package ships is built; the tests and the demo keep
# their own build with debug information.
set -e
if [ $# -lt 2 ]; then
    echo "usage: $0 <build folder> <output folder> [jobs]" >&2
    exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1" "$2"
build_dir=$(cd "$1" && pwd)
out_dir=$(cd "$2" && pwd)
jobs=${3:-$(nproc)}

# The build folder's mapping comes last: gcc applies the last matching one,
# and the build folder may lie inside the source tree.
prefix_map="-ffile-prefix-map=$source_dir=src -ffile-prefix-map=$build_dir=build"
release_flags="-O2 -g -DNDEBUG"

cmake -S "$source_dir" -B "$build_dir" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$prefix_map" -DCMAKE_CXX_FLAGS="$prefix_map" \
    -DCMAKE_C_FLAGS_RELEASE="$release_flags" -DCMAKE_CXX_FLAGS_RELEASE="$release_flags" \
    >"$build_dir/configure.log" || { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" -j "$jobs" --target webaccess wqurllib wqpatch wqzip \
    -- --no-print-directory >"$build_dir/build.log" || { cat "$build_dir/build.log"; exit 1; }

exec python3 "$source_dir/package/assemble.py" --source "$source_dir" --build "$build_dir" \
    --out "$out_dir"
