#!/bin/bash
# make demo: the stand-in host on the demo installation, its report, and the
# run's logs kept in a folder of their own (demo/runs.sh).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
: "${WA_BUILD_DIR:=$here/build}"
export WA_BUILD_DIR
. "$here/demo/runs.sh"
run=$(new_run_folder demo) || exit 1
"$here/scripts/wine-prefix.sh" start
"$here/scripts/wine-run.sh" "$WA_BUILD_DIR/bin/wqhost.exe" --install "$WA_BUILD_DIR/demo/install" \
    --log "$run/host.log" --audit-log "$run/audit.log" --prompt-log "$run/prompt.log" "$@"
rc=$?
"$here/scripts/wine-prefix.sh" stop
run_note "$run"
exit $rc
