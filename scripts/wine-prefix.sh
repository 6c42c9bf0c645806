#!/bin/sh
# start: creates the build's Wine prefix when missing and keeps one wineserver
#        up for the run (every test process then starts quickly);
# stop:  ends that wineserver, so that no Wine process outlives the run.
here=$(cd "$(dirname "$0")/.." && pwd)
: "${WA_BUILD_DIR:=$here/build}"
export WINEPREFIX="${WINEPREFIX:-$WA_BUILD_DIR/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=zh_CN.GBK
export DISPLAY=
if [ -x /usr/lib/wine/wineserver64 ]; then server=/usr/lib/wine/wineserver64; else server=wineserver; fi
if [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; else wine=wine64; fi
case "$1" in
start)
    mkdir -p "$WA_BUILD_DIR"
    # The server is started only once the prefix exists: started before, it
    # cannot enter the folder and says so on every first build.
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "creating Wine prefix in $WINEPREFIX"
        "$wine" wineboot -i >/dev/null 2>&1
        "$server" -w
    fi
    "$server" -p
    # Start Wine's background services now, detached from our output: a test
    # process that started them would leave them holding ctest's pipes.
    "$wine" wineboot >/dev/null 2>&1 </dev/null
    ;;
stop)
    "$server" -k 2>/dev/null
    "$server" -w 2>/dev/null
    true
    ;;
esac
