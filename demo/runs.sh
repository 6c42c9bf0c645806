# Sourced by demo/run.sh and demo/proxy.sh: each run of `make demo` and
# `make proxy` logs into a folder of its own, build/demo/runs/<time>-<kind>/,
# since build/demo/install (its caches and the rest) is laid out afresh by the
# next make demo, make proxy or make build. The newest 20 runs are kept.
#
#   . demo/runs.sh; run=$(new_run_folder demo); wqhost ... --log "$run/host.log" ...

new_run_folder() {
    local runs=$WA_BUILD_DIR/demo/runs
    mkdir -p "$runs" || return 1
    ls -1d "$runs"/*/ 2>/dev/null | sort | head -n -19 | xargs -r rm -rf
    local folder
    folder=$runs/$(date +%Y%m%d-%H%M%S)-$1
    [ -e "$folder" ] && folder=$folder-$$
    mkdir -p "$folder" && echo "$folder"
}

# The last words of a run: where its logs stay.
run_note() {
    echo
    echo "this run's logs stay in $1;"
    echo "$WA_BUILD_DIR/demo/install, with its caches, is laid out afresh by the next make demo,"
    echo "make proxy or make build"
}
