#!/bin/bash
# make proxy: the module behind the simulated driver's loopback proxy, for curl
# and a browser by hand. Starts a throw-away origin serving a small folder of
# its own, the wineserver and wqhost --proxy on the demo installation; prints
# the lines to try; on Ctrl-C, after --max-seconds or when the --stop-file
# appears, ends the proxy (its report follows), the origin and the wineserver.
# The run's logs stay in build/demo/runs/ (demo/runs.sh).
#
#   demo/proxy.sh [--port N] [--max-seconds N] [--stop-file FILE] [wqhost options]...
#   make proxy PROXY_ARGS="--max-seconds 60"
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
: "${WA_BUILD_DIR:=$here/build}"
export WA_BUILD_DIR
export WINEPREFIX="${WINEPREFIX:-$WA_BUILD_DIR/wineprefix}"

port=8080
max_seconds=600
stop_file=
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
    --port) port=$2; shift 2 ;;
    --max-seconds) max_seconds=$2; shift 2 ;;
    --stop-file) stop_file=$2; shift 2 ;;
    *) extra+=("$1"); shift ;;
    esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wqhost-proxy.XXXXXX")
[ -n "$stop_file" ] || stop_file=$work/stop
origin=
host=
cleanup() {
    [ -n "$host" ] && kill -- "-$host" 2>/dev/null
    [ -n "$origin" ] && kill -- "-$origin" 2>/dev/null
    [ -n "$origin" ] && wait "$origin" 2>/dev/null
    "$here/scripts/wine-prefix.sh" stop
    rm -rf "$work"
}
trap cleanup EXIT
# Ctrl-C reaches this script alone (the host and the origin run in sessions
# of their own); the host is asked to stop, so that its report still comes.
trap 'echo; echo "stopping the proxy ..."; touch "$stop_file"' INT TERM HUP

mkdir -p "$work/site/betting" "$work/site/flash"
printf '<html><body><h1>origin</h1><p>the web-access policy let this request pass</p></body></html>\n' \
    | tee "$work/site/index.html" "$work/site/betting/index.html" >"$work/site/flash/index.html"
setsid python3 "$here/demo/origin.py" "$work/site" "$work/origin-port" </dev/null &
origin=$!
for _ in $(seq 100); do [ -s "$work/origin-port" ] && break; sleep 0.1; done
if [ ! -s "$work/origin-port" ]; then
    echo "make proxy: the origin did not start" >&2
    exit 1
fi
origin_port=$(cat "$work/origin-port")

. "$here/demo/runs.sh"
run=$(new_run_folder proxy) || exit 1
"$here/scripts/wine-prefix.sh" start
setsid "$here/scripts/wine-run.sh" "$WA_BUILD_DIR/bin/wqhost.exe" \
    --install "$WA_BUILD_DIR/demo/install" --proxy --port "$port" --port-file "$work/port" \
    --log "$run/host.log" --audit-log "$run/audit.log" --prompt-log "$run/prompt.log" \
    --origin "127.0.0.1:$origin_port" --stop-file "$stop_file" --max-seconds "$max_seconds" \
    "${extra[@]}" </dev/null &
host=$!
for _ in $(seq 900); do
    [ -s "$work/port" ] && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
done
# Chromium refuses to start as root unless its sandbox is switched off.
no_sandbox=
[ "$(id -u)" -eq 0 ] && no_sandbox=" --no-sandbox"
if [ -s "$work/port" ]; then
    p=$(cat "$work/port")
    cat <<TRY

try (the origin on 127.0.0.1:$origin_port serves $work/site):
  curl -x http://127.0.0.1:$p http://www.williamhill.com/x     # the module's page (GB2312)
  curl -x http://127.0.0.1:$p http://WWW.WILLIAMHILL.COM./x    # the same host to the driver
  curl -0 -x http://127.0.0.1:$p http://www.williamhill.com/   # HTTP/1.0: no page, says why
  curl -x http://127.0.0.1:$p http://www.baidu.com/            # the origin's answer
  curl -x http://127.0.0.1:$p http://www.4399.com/             # 403, dropped
  chromium --headless --disable-gpu$no_sandbox --proxy-server=http://127.0.0.1:$p \\
      --disable-features=HttpsUpgrades --screenshot=/tmp/page.png http://www.williamhill.com/
stop with Ctrl-C (or: touch $stop_file)

TRY
fi
# wait returns early when a signal is trapped: wait again until the host ends.
while :; do
    wait "$host"
    rc=$?
    kill -0 "$host" 2>/dev/null || break
done
host=
run_note "$run"
exit "$rc"
