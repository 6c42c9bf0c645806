#!/bin/sh
# Runs one Windows program of the build under Wine.
# The prefix lives in the build folder so that no run depends on the user's home
# or on what an earlier run left behind; LC_ALL gives Wine the code page 936.
here=$(cd "$(dirname "$0")/.." && pwd)
: "${WA_BUILD_DIR:=$here/build}"
export WINEPREFIX="${WINEPREFIX:-$WA_BUILD_DIR/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export LC_ALL="${WA_LC_ALL:-zh_CN.GBK}"
export DISPLAY=
if [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; else wine=wine64; fi
exec "$wine" "$@"
