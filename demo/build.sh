#!/bin/bash
# make demo and make proxy: builds what the demo runs and nothing else (the
# module, the stand-in host and its DLLs, the tools that lay out the demo
# installation), quietly: one line per step and the build's percentage,
# rewritten in place on a terminal; everything the steps print goes to
# <build>/demo-build.log, which is shown only when a step fails.
#
#   demo/build.sh <build dir> <jobs>
set -u -o pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
jobs=$2
mkdir -p "$build"
log=$build/demo-build.log
: >"$log"
export WA_BUILD_DIR="${WA_BUILD_DIR:-$(cd "$build" && pwd)}"
export WINEPREFIX="${WINEPREFIX:-$WA_BUILD_DIR/wineprefix}"

failed() {
    echo "make: $1 failed; its output (also in $log):" >&2
    cat "$log" >&2
    exit 1
}

# Silent unless it installs something, which it says.
"$here/scripts/install-deps.sh" || exit 1
echo "building what the demo runs (output in $log) ..."
if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "  configuring the build in $build ..."
    cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >>"$log" 2>&1 || failed "configuring"
fi
# The build runs the demo's tools under Wine; the prefix is made first (see
# the Makefile's build target).
echo "  starting Wine (the first time it makes its prefix: some seconds) ..."
"$here/scripts/wine-prefix.sh" start >>"$log" 2>&1 || failed "starting Wine"
echo "  compiling webaccess.dll, wqhost.exe and its stand-in DLLs, the demo installation's tools ..."
[ -t 1 ] && terminal=1 || terminal=0
cmake --build "$build" -j "$jobs" --target webaccess wqhost demo_install -- --no-print-directory \
    2>&1 | tee -a "$log" | awk -v terminal=$terminal '
        # cmake prints "[ 42%] Building CXX object ..." for each step, and
        # "[ 42%] Built target ..." for what was already there.
        match($0, /^\[ *[0-9]+%\]/) && $0 !~ /Built target/ {
            percent = substr($0, RSTART + 1, RLENGTH - 3) + 0
            # Targets built side by side report their own progress: show the furthest.
            if (percent < best) next
            best = percent
            if (terminal) { printf "\r  %3d%%", percent; shown = 1 }
            else if (int(percent / 10) > tenths) { tenths = int(percent / 10); print "  " percent "%" }
            fflush()
        }
        END { if (shown) print "" }'
rc=$?
"$here/scripts/wine-prefix.sh" stop
[ $rc -eq 0 ] || failed "the build"
