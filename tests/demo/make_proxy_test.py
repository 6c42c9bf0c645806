#!/usr/bin/env python3
"""`make proxy` (demo/proxy.sh) with curl: the module's page for a redirected
host written in capitals and with a trailing dot (the driver keys both as the
host), a page at once saying why for an HTTP/1.0 request, the origin's own
folder for a passed one; then the run is ended by Ctrl-C and by
--max-seconds, the report comes either way, and no process of the run is
left (origin, wqhost, wineserver). The run has a Wine prefix of its own, so
that stopping its wineserver touches no other test.

    make_proxy_test.py <source dir> <build dir>
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from demohost import Checks, curl

check = Checks()


def processes_of(prefix):
    """Pids of the processes whose environment names this Wine prefix."""
    found = []
    needle = ("WINEPREFIX=" + prefix).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return [pid for pid in found if pid != os.getpid()]


class ProxyRun:
    def __init__(self, source_dir, build_dir, prefix, work, arguments):
        self.output_file = os.path.join(work, "proxy-%d.out" % time.monotonic_ns())
        self.output = open(self.output_file, "wb")
        env = dict(os.environ, WA_BUILD_DIR=build_dir, WINEPREFIX=prefix, TMPDIR=work)
        # A session of its own, as a terminal's foreground job is its own group.
        self.process = subprocess.Popen(
            [os.path.join(source_dir, "demo", "proxy.sh"), "--port", "0"] + arguments,
            stdout=self.output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
            start_new_session=True)

    def text(self):
        if not self.output.closed:
            self.output.flush()
        with open(self.output_file, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def port(self):
        deadline = time.time() + 120
        while time.time() < deadline and self.process.poll() is None:
            match = re.search(r"curl -x http://127\.0\.0\.1:(\d+) ", self.text())
            if match:
                return int(match.group(1))
            time.sleep(0.2)
        return 0

    def wait(self, seconds=120):
        try:
            self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.output.close()
        return self.process.returncode


def no_process_left(prefix, what):
    deadline = time.time() + 15
    while processes_of(prefix) and time.time() < deadline:
        time.sleep(0.2)
    left = processes_of(prefix)
    check(not left, "%s: processes of the run left: %s" % (what, [
        open("/proc/%d/cmdline" % p, "rb").read().replace(b"\0", b" ") for p in left
        if os.path.exists("/proc/%d" % p)]))
    for pid in left:
        os.kill(pid, signal.SIGKILL)


def main(source_dir, build_dir):
    work = tempfile.mkdtemp(prefix="wqhost-make-proxy-")
    prefix = os.path.join(work, "wineprefix")

    run = ProxyRun(source_dir, build_dir, prefix, work, ["--max-seconds", "200"])
    port = run.port()
    check(port != 0, "the proxy did not start:\n" + run.text())
    # The check for what is left must see the run's processes while it runs.
    check(len(processes_of(prefix)) >= 2, "the run's processes cannot be found by their prefix")
    if port:
        # (url, curl options, status, what the answer must hold)
        cases = [
            ("http://WWW.WILLIAMHILL.COM/x", [], 200, "站点类别[其他],网页地址[WWW.WILLIAMHILL.COM/x]"),
            ("http://www.williamhill.com./x", [], 200, "网页地址[www.williamhill.com./x]"),
            ("http://www.williamhill.com/", ["-0"], 502, "only HTTP/1.1 requests and this one is HTTP/1.0"),
            ("http://www.baidu.com/", [], 200, "the web-access policy let this request pass"),
            ("http://www.4399.com/", [], 403, "drops requests to www.4399.com"),
        ]
        for url, options, status, text in cases:
            got, _, body = curl(port, url, options=options)
            body = body.decode("gbk", "replace")
            check(got == status and text in body,
                  "%s %s: %d %r, expected %d with %r" % (options, url, got, body, status, text))
        os.killpg(run.process.pid, signal.SIGINT)  # Ctrl-C
    code = run.wait()
    out = run.text()
    print(out)
    check(code == 0, "Ctrl-C: exit code %d" % code)
    check("== through the proxy: 5 request(s) ==" in out, "Ctrl-C: the report lacks the 5 requests")
    check("(driver's key: www.williamhill.com)" in out, "the report lacks the driver's key")
    check("agree, request by request," in out, "Ctrl-C: the report does not agree with the files")
    check("\r" not in out, "the output has CR LF line ends")
    # Chromium refuses to start as root without --no-sandbox.
    hint = re.search(r"^  chromium .*$", out, re.M)
    check(hint and ("--no-sandbox" in hint.group(0)) == (os.geteuid() == 0),
          "the Chromium line %r does not suit a user of id %d" % (hint and hint.group(0), os.geteuid()))
    # The run's logs outlive the next run's fresh installation.
    kept = re.search(r"^this run's logs stay in (\S+);", out, re.M)
    host_log = os.path.join(kept.group(1), "host.log") if kept else ""
    check(kept and os.path.exists(host_log) and os.path.getsize(host_log) > 0 and host_log.replace("/", "\\")[1:] in out,
          "the report does not name the kept logs, or they are not there")
    no_process_left(prefix, "Ctrl-C")

    run = ProxyRun(source_dir, build_dir, prefix, work, ["--max-seconds", "2"])
    code = run.wait()
    out = run.text()
    check(code == 0 and "proxy: stopped after 0 request(s)" in out,
          "--max-seconds: exit %d, output %r" % (code, out[-800:]))
    no_process_left(prefix, "--max-seconds")
    check(not [name for name in os.listdir(work) if name.startswith("wqhost-proxy.")],
          "the run's own folder was left behind")

    shutil.rmtree(work, ignore_errors=True)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
