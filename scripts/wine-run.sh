#!/bin/bash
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
# The programs print UTF-8 bytes. Given a terminal, Wine would put its console
# between them and the terminal, which re-encodes every line in the code page
# of LC_ALL (GBK) and draws it character by character: a UTF-8 terminal shows
# "??" for Chinese. Through pipes the bytes reach the terminal as written.
if [ -t 1 ] || [ -t 2 ]; then
    set -o pipefail
    { "$wine" "$@" 2>&1 1>&3 3>&- | cat >&2; } 3>&1 | cat
    exit
fi
exec "$wine" "$@"
