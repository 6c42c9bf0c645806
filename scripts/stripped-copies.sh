#!/bin/sh
# Copies the DLLs of a build folder and the named programs into another folder
# without their debug information, as the release package ships them, so that
# what a benchmark measures of memory is the code's and not its symbols'.
#   scripts/stripped-copies.sh <build bin> <out dir> <program.exe>...
set -e
bin=$1
out=$2
shift 2
objcopy=${OBJCOPY:-x86_64-w64-mingw32-objcopy}
rm -rf "$out"
mkdir -p "$out"
for file in "$bin"/*.dll "$@"; do
    case "$file" in
    "$bin"/*) source=$file ;;
    *) source=$bin/$file ;;
    esac
    "$objcopy" --strip-debug "$source" "$out/$(basename "$source")"
done
