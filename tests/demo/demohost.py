"""What the end-to-end tests of the demo host share: a copy of the bundled
installation, the host run under Wine (to its end, or as a proxy), a local
origin server on 127.0.0.1, requests through the proxy, and the checks' tally.
Every address is a loopback address; every wait is bounded."""

import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import time

ORIGIN_BODY = b"<html><body><h1>origin content</h1></body></html>\n"


class Checks:
    """The failed checks of one test, each printed as it fails.

        check = Checks()
        check(status == 200, "status %d" % status)
        return check.exit_code()
    """

    def __init__(self):
        self.failures = []

    def __call__(self, condition, what):
        if not condition:
            self.failures.append(what)
            print("FAILED:", what)

    def exit_code(self):
        return 1 if self.failures else 0


def fresh_install(build_dir, work, *demo_files):
    """A copy of the shipped installation at work/install, the patch key
    beside it (the installation's settings name it there) and any further
    files of the build's demo folder; returns the installation's path."""
    install = os.path.join(work, "install")
    shutil.copytree(os.path.join(build_dir, "demo", "shipped"), install)
    for name in ("patch.key",) + demo_files:
        shutil.copy(os.path.join(build_dir, "demo", name), work)
    return install


def wqhost_command(source_dir, build_dir, arguments):
    """The command line that runs wqhost.exe of the build under Wine."""
    return [os.path.join(source_dir, "scripts", "wine-run.sh"),
            os.path.join(build_dir, "bin", "wqhost.exe")] + list(arguments)


def wqhost_env(build_dir):
    return dict(os.environ, WA_BUILD_DIR=build_dir)


def run_wqhost(source_dir, build_dir, arguments, timeout):
    """Runs wqhost.exe to its end; (exit code, what it printed, as text)."""
    run = subprocess.run(wqhost_command(source_dir, build_dir, arguments),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, env=wqhost_env(build_dir), timeout=timeout)
    return run.returncode, run.stdout.decode("utf-8", "replace")


class Origin:
    """A web server on 127.0.0.1 that answers every GET with ORIGIN_BODY and
    remembers the requests it saw (path and Host)."""

    def __init__(self):
        self.seen = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                origin.seen.append((self.headers.get("Host"), self.path))
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(ORIGIN_BODY)))
                self.end_headers()
                self.wfile.write(ORIGIN_BODY)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DemoHost:
    """wqhost.exe in proxy mode on a fresh copy of the demo installation."""

    def __init__(self, source_dir, build_dir, origin_port, extra=()):
        self.build_dir = build_dir
        self.work = tempfile.mkdtemp(prefix="wqhost-test-")
        self.install = fresh_install(build_dir, self.work)
        self.inbox = os.path.join(self.work, "inbox")
        os.mkdir(self.inbox)
        self.port_file = os.path.join(self.work, "port")
        self.stop_file = os.path.join(self.work, "stop")
        self.output_file = os.path.join(self.work, "host.out")
        command = wqhost_command(
            source_dir, build_dir,
            ["--install", self.install, "--proxy", "--port", "0",
             "--port-file", self.port_file, "--origin", "127.0.0.1:%d" % origin_port,
             "--patch-inbox", self.inbox, "--stop-file", self.stop_file,
             "--max-seconds", "240"] + list(extra))
        self.output = open(self.output_file, "wb")
        self.process = subprocess.Popen(command, stdout=self.output, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, env=wqhost_env(build_dir))
        self.port = self._wait_for_port()

    def _wait_for_port(self):
        deadline = time.time() + 90
        while time.time() < deadline:
            if os.path.exists(self.port_file):
                with open(self.port_file) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("the host did not start its proxy:\n" + self.text())

    def text(self):
        if not self.output.closed:
            self.output.flush()
        with open(self.output_file, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_output(self, line, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if line in self.text():
                return True
            time.sleep(0.1)
        return False

    def deliver_patch(self):
        """Drops the demo's patch into the inbox the host watches."""
        part = os.path.join(self.inbox, "urltypepatch.part")
        shutil.copy(os.path.join(self.build_dir, "demo", "urltypepatch.dat"), part)
        os.rename(part, os.path.join(self.inbox, "urltypepatch.dat"))

    def stop(self):
        """Asks the host to end, waits for it (bounded) and returns its output."""
        open(self.stop_file, "w").close()
        try:
            self.process.wait(timeout=90)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.output.close()
        return self.text()

    def log(self, name):
        path = os.path.join(self.install, "logs", name)
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)


def curl(proxy_port, url, timeout=30, options=()):
    """Fetches url through the proxy; returns (status, content type, body bytes)."""
    result = subprocess.run(
        ["curl", "-s", "-x", "http://127.0.0.1:%d" % proxy_port, "--max-time", str(timeout),
         "-o", "-", "-w", "\n%{http_code} %{content_type}"] + list(options) + [url],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=timeout + 10)
    body, _, tail = result.stdout.rpartition(b"\n")
    status, _, content_type = tail.decode().partition(" ")
    return int(status or 0), content_type, body
