#!/usr/bin/env python3
"""Ctrl-C during `wqurllib import`, as a maintainer presses it in a terminal
(Wine turns the SIGINT into the console's Ctrl-C event): the import stops,
removes the sort runs it wrote beside the output, leaves the library in place
as it was and exits 1. A run that is killed outright leaves no run behind
either (the run files are deleted when their handles close).

    interrupted_import_test.py <source dir> <build dir>
"""

import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from librarytools import demo_helpers

demo_helpers(sys.argv[1])
from demohost import Checks  # noqa: E402

OLD_LIBRARY = b"12345678 10 01\r\n"


def start_import(source_dir, build_dir, work):
    """A big import sorted in many runs (a 1 MiB budget), left running."""
    command = [os.path.join(source_dir, "scripts", "wine-run.sh"),
               os.path.join(build_dir, "bin", "wqurllib.exe"), "import", "--memory-mb", "1",
               "--map", os.path.join(work, "map.txt"),
               "news=" + os.path.join(work, "big.txt"),
               os.path.join(work, "out", "urltype.ws")]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=dict(os.environ, WA_BUILD_DIR=build_dir))


def wait_for_runs(work, process, count=3, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        if len(glob.glob(os.path.join(work, "out", "urltype.ws.run*.part"))) >= count:
            return True
        time.sleep(0.02)
    return False


def left_in(work):
    return sorted(os.listdir(os.path.join(work, "out")))


def main(source_dir, build_dir):
    check = Checks()
    work = tempfile.mkdtemp(prefix="libtools-interrupt-")
    with open(os.path.join(work, "big.txt"), "w") as f:
        f.writelines("h%d.interrupt.test\n" % i for i in range(2000000))
    with open(os.path.join(work, "map.txt"), "w") as f:
        f.write("news 1\n")
    os.makedirs(os.path.join(work, "out"))
    with open(os.path.join(work, "out", "urltype.ws"), "wb") as f:
        f.write(OLD_LIBRARY)

    for how, sig in (("Ctrl-C", signal.SIGINT), ("a kill", signal.SIGKILL)):
        process = start_import(source_dir, build_dir, work)
        running = wait_for_runs(work, process)
        check(running, "%s: the import wrote no sort runs or ended first" % how)
        if not running:
            process.kill()
            process.communicate()
            continue
        process.send_signal(sig)
        try:
            out = process.communicate(timeout=60)[0].decode("gbk", "replace")
        except subprocess.TimeoutExpired:
            process.kill()
            out = process.communicate()[0].decode("gbk", "replace")
            check(False, "%s: the import did not stop" % how)
        print("%s: exit %d\n%s" % (how, process.returncode, out))
        if sig == signal.SIGINT:
            check(process.returncode == 1, "Ctrl-C: exit %d, not 1" % process.returncode)
            check("import: interrupted; no library written, its sort runs removed" in out,
                  "Ctrl-C: the import did not say it was interrupted")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and left_in(work) != ["urltype.ws"]:
            time.sleep(0.05)
        check(left_in(work) == ["urltype.ws"], "%s left %r" % (how, left_in(work)))
        with open(os.path.join(work, "out", "urltype.ws"), "rb") as f:
            check(f.read() == OLD_LIBRARY, "%s: the library in place changed" % how)

    if not check.failures:
        shutil.rmtree(work, ignore_errors=True)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
