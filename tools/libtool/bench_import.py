#!/usr/bin/env python3
"""The library import at scale: 10 million entries in a list tree (20
category folders of 500,000 hosts each, with comments), imported and written
by `wqurllib import`, once with the default memory budget and once with a
budget that forces sorting in runs and merging. Reports the wall time and the
peak memory of each run (the tool's own figure and the process's maximum
resident size), and checks the library it wrote.

    bench_import.py <source dir> <build dir> [entries]

The list tree is generated once into <build dir>/bench-import/ and kept.
"""

import os
import re
import subprocess
import sys
import time

CATEGORIES = 20


def generate(tree, entries):
    stamp = os.path.join(tree, "entries")
    if os.path.exists(stamp) and open(stamp).read() == str(entries):
        return
    per = entries // CATEGORIES
    for c in range(CATEGORIES):
        folder = os.path.join(tree, "list", "cat%02d" % c)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "domains"), "w") as f:
            f.write("# generated category %d\n" % c)
            start = c * per
            f.write("".join("s%d.c%d.bench-import.test\n" % (i, c)
                            for i in range(start, start + per)))
    with open(os.path.join(tree, "map.txt"), "w") as f:
        f.write("".join("cat%02d %d\n" % (c, c + 1) for c in range(CATEGORIES)))
    with open(stamp, "w") as f:
        f.write(str(entries))


def run(source_dir, build_dir, arguments):
    """Runs wqurllib under Wine; (exit code, output, seconds, max RSS in MiB)."""
    command = [os.path.join(source_dir, "scripts", "wine-run.sh"),
               os.path.join(build_dir, "bin", "wqurllib.exe")] + arguments
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL,
                               env=dict(os.environ, WA_BUILD_DIR=build_dir))
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    return (process.returncode, output.decode("utf-8", "replace"), seconds,
            usage.ru_maxrss / 1024.0)


def main(source_dir, build_dir, entries):
    tree = os.path.join(build_dir, "bench-import")
    os.makedirs(tree, exist_ok=True)
    print("generating %d entries in %s ..." % (entries, tree), flush=True)
    generate(tree, entries)
    library = os.path.join(tree, "urltype.ws")
    failed = False
    print("%-22s %8s %10s %12s %10s %s" % ("budget", "seconds", "runs", "peak (tool)",
                                            "max RSS", "result"))
    for budget in (None, 128):
        arguments = ["import", "--map", os.path.join(tree, "map.txt")]
        if budget:
            arguments += ["--memory-mb", str(budget)]
        code, out, seconds, rss = run(source_dir, build_dir,
                                      arguments + [os.path.join(tree, "list"), library])
        wrote = re.search(r"wrote .*: (\d+) records, .* sorted in (\d+) runs?", out)
        peak = re.search(r"memory: peak (\d+) MiB, budget (\d+) MiB", out)
        ok = code == 0 and wrote is not None and int(wrote.group(1)) == entries
        check_code, check_out, _, _ = run(source_dir, build_dir, ["check", library])
        ok = ok and check_code == 0
        within = peak is not None and int(peak.group(1)) <= int(peak.group(2))
        print("%-22s %8.1f %10s %9s MiB %6.0f MiB %s" % (
            "%s MiB%s" % (peak.group(2) if peak else "?", "" if budget else " (default)"),
            seconds, wrote.group(2) if wrote else "?", peak.group(1) if peak else "?", rss,
            ("ok" if ok else "FAILED") + ("" if within else ", over the budget")), flush=True)
        if not ok:
            print(out[-3000:])
            print(check_out)
        failed = failed or not ok or not within
    print("target: %d entries imported and written in under 60 s, peak within the budget"
          % entries)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 10000000))
