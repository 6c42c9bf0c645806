#!/usr/bin/env python3
"""The module against a classic category filter, squidGuard (Debian's package),
on the filter's own request mix: every decision a new host.

    bench-peer.py <source dir> <build dir> [--domains N] [--requests N] [--rounds N]

Installs squidGuard when missing (apt-get, as scripts/install-deps.sh does,
without its recommended proxy). Generates one list of N domains
"h<i>.bench.test" (default 1,000,000) and builds both filters' databases from
it: the module's library with `wqurllib import` (the list as category "bench",
id 1), squidGuard's with `squidGuard -C all` (the list as destination "bench",
blocked). Then times both on the same list of distinct hosts drawn from the
domains (default 100,000), in one sitting, in rounds that take turns (the
order swapped each round), and prints the medians and, last,
`ratio module/squidguard: X`.

How each is timed, and why that is fair:
- The module, in its own process (tools/bench/peer_bench.cpp): each decision
  is the host's key made from its text, GetUrlType through the caches and
  the library file and, since the policy governs the list's category, the
  host cached and the cache's table sent to the stand-in driver as the
  module's worker sends it with requests queued behind: one send once the
  oldest unsent change has waited 5 ms, and one after the last request. Only the
  decisions are timed; the process's start, the library's opening and the
  policy are not. A round starts with no cache files, so every host is new.
  Each decision writes three information lines (the library hit, its
  category, the cache addition) through the stand-in host logger, which
  formats and keeps every line; a second run each round, with the logger
  keeping errors only, shows the module's part without the host's.
- squidGuard, as squid runs it: the requests on its standard input in its
  redirector protocol ("URL ip/fqdn ident method"), one reply a line on its
  standard output (to a file, so that the replies can be counted). A run's
  wall time includes its start-up and database opening, which are measured
  by runs on an empty list in the same round (their median) and subtracted.
  What is left is its per-request work: reading and parsing the line, the
  destination lookup, the ACL, and writing the reply. The module's line I/O
  has no counterpart here (the driver hands it a parsed message; e2e_bench
  times that path), so the comparison, if anything, favours squidGuard.
- squidGuard runs natively, the module under Wine; the decisions here make
  no system calls in the module but for the stand-in packet service's.
Both databases are read once before the first round, so that both are in
the page cache.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

CATEGORY_ID = 1
CATEGORY_NAME = "bench"
BLOCKED_URL = "http://blocked.bench.test/"


def install_squidguard():
    if shutil.which("squidGuard"):
        return True
    if os.geteuid() != 0:
        print("squidGuard missing (run as root to install Debian's squidguard)", file=sys.stderr)
        return False
    print("installing: squidguard", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Without its recommended squid: only the filter program is measured.
    return (subprocess.call(["apt-get", "update", "-qq"], env=env) == 0 and
            subprocess.call(["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                             "squidguard"], env=env, stdout=subprocess.DEVNULL) == 0 and
            shutil.which("squidGuard") is not None)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def write_lines(path, lines):
    with open(path, "w", newline="\n") as f:
        f.write("".join(line + "\n" for line in lines))


def read_through(path):
    """Reads a file once, so that it is in the page cache."""
    with open(path, "rb") as f:
        while f.read(1 << 20):
            pass


class Workspace:
    """The generated list, both databases and the request lists, in <build>/bench-peer."""

    def __init__(self, build_dir):
        self.root = os.path.join(build_dir, "bench-peer")
        self.domains = os.path.join(self.root, "domains.txt")
        self.install = os.path.join(self.root, "install")
        self.config = os.path.join(self.install, "config")
        self.library = os.path.join(self.config, "urltype.ws")
        # The category dictionary, read by the import and by the module.
        self.classes = os.path.join(self.config, "urlclass.xml")
        self.sg_root = os.path.join(self.root, "squidguard")
        self.sg_conf = os.path.join(self.sg_root, "squidGuard.conf")
        self.sg_db = os.path.join(self.sg_root, "db")
        self.sg_log = os.path.join(self.sg_root, "log")
        self.hosts = os.path.join(self.root, "requests-hosts.txt")
        self.requests = os.path.join(self.root, "requests-squid.txt")
        self.empty = os.path.join(self.root, "requests-empty.txt")
        self.replies = os.path.join(self.root, "replies.txt")

    def prepare(self):
        if os.path.isdir(self.root):
            shutil.rmtree(self.root)
        for folder in (self.config, os.path.join(self.sg_db, CATEGORY_NAME), self.sg_log):
            os.makedirs(folder)

    def remove_module_caches(self):
        for name in os.listdir(self.config):
            if "cache.ws" in name:
                os.remove(os.path.join(self.config, name))


def build_module_library(source_dir, build_dir, ws):
    with open(ws.classes, "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\r\n<root><information>'
                "<vorunfiletype>urlclass</vorunfiletype><version>1.0</version>"
                "<date>2024-01-01</date><name>url class</name><copyright>bench</copyright>"
                '</information><types><type id="%d" name="%s"/></types></root>\r\n'
                % (CATEGORY_ID, CATEGORY_NAME))
    started = time.monotonic()
    run = subprocess.run([os.path.join(source_dir, "scripts", "wine-run.sh"),
                          os.path.join(build_dir, "bin", "wqurllib.exe"), "import",
                          "--classes", ws.classes, "%s=%s" % (CATEGORY_NAME, ws.domains),
                          ws.library],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seconds = time.monotonic() - started
    output = run.stdout.decode("gbk", "replace")
    if run.returncode != 0 or not os.path.exists(ws.library):
        print(output[-3000:])
        return None
    return seconds


def build_squidguard_db(ws):
    shutil.copyfile(ws.domains, os.path.join(ws.sg_db, CATEGORY_NAME, "domains"))
    with open(ws.sg_conf, "w") as f:
        f.write("dbhome %s\nlogdir %s\n\n"
                "dest %s {\n\tdomainlist %s/domains\n}\n\n"
                "acl {\n\tdefault {\n\t\tpass !%s all\n\t\tredirect %s\n\t}\n}\n"
                % (ws.sg_db, ws.sg_log, CATEGORY_NAME, CATEGORY_NAME, CATEGORY_NAME,
                   BLOCKED_URL))
    started = time.monotonic()
    code = subprocess.call(["squidGuard", "-c", ws.sg_conf, "-C", "all"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - started
    db = os.path.join(ws.sg_db, CATEGORY_NAME, "domains.db")
    if code != 0 or not os.path.exists(db):
        print("squidGuard -C all failed (exit %d); its log:" % code)
        for name in os.listdir(ws.sg_log):
            print(open(os.path.join(ws.sg_log, name), errors="replace").read()[-2000:])
        return None
    return seconds


def time_module(source_dir, build_dir, ws, requests, errors_only_log=False):
    """Microseconds per decision, in-process; None when the run failed.
    errors_only_log: the stand-in host logger drops the information lines."""
    ws.remove_module_caches()
    run = subprocess.run([os.path.join(source_dir, "scripts", "wine-run.sh"),
                          os.path.join(build_dir, "bin", "peer_bench.exe"),
                          windows_path(ws.install), windows_path(ws.hosts)] +
                         (["--errors-only-log"] if errors_only_log else []),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = run.stdout.decode("gbk", "replace")
    fields = None
    for line in output.splitlines():
        if line.startswith("RESULT "):
            fields = line.split()[1:]
    if run.returncode != 0 or fields is None or len(fields) != 3:
        print("  module: failed (exit %d)\n%s" % (run.returncode, output[-3000:]))
        return None
    decisions, seconds, found = int(fields[0]), float(fields[1]), int(fields[2])
    if decisions != requests or found != requests:
        print("  module: %d decisions, %d found, of %d requests" % (decisions, found, requests))
        return None
    return seconds * 1e6 / decisions


def run_squidguard(ws, request_file):
    """Wall seconds of one run of squidGuard on a request file, and its replies."""
    with open(request_file, "rb") as stdin, open(ws.replies, "wb") as stdout:
        started = time.monotonic()
        code = subprocess.call(["squidGuard", "-c", ws.sg_conf], stdin=stdin, stdout=stdout,
                               stderr=subprocess.DEVNULL)
        seconds = time.monotonic() - started
    with open(ws.replies, "rb") as f:
        replies = f.read().decode("ascii", "replace").splitlines()
    return code, seconds, replies


def time_squidguard(ws, requests, startups=3):
    """Microseconds per decision: a run on the request list less the median
    of `startups` runs on an empty list; None when a run failed."""
    empty = []
    for _ in range(startups):
        code, seconds, replies = run_squidguard(ws, ws.empty)
        if code != 0 or replies:
            print("  squidGuard on an empty list: exit %d, %d replies" % (code, len(replies)))
            return None, None
        empty.append(seconds)
    code, seconds, replies = run_squidguard(ws, ws.requests)
    blocked = sum(1 for reply in replies if reply.startswith('OK rewrite-url="%s"' % BLOCKED_URL))
    if code != 0 or len(replies) != requests or blocked != requests:
        print("  squidGuard: exit %d, %d replies, %d blocked, of %d requests"
              % (code, len(replies), blocked, requests))
        return None, None
    startup = statistics.median(empty)
    return (seconds - startup) * 1e6 / requests, startup


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source_dir")
    parser.add_argument("build_dir")
    parser.add_argument("--domains", type=int, default=1000000)
    parser.add_argument("--requests", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.requests > args.domains:
        print("--requests cannot exceed --domains: every decision is a new host")
        return 2
    if not install_squidguard():
        return 1
    version = subprocess.run(["squidGuard", "-v"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT).stdout.decode(errors="replace").strip()

    ws = Workspace(args.build_dir)
    ws.prepare()
    print("peer's mix: %d domains, %d requests, each a new host; %s"
          % (args.domains, args.requests, version), flush=True)
    write_lines(ws.domains, ("h%d.bench.test" % i for i in range(args.domains)))
    picked = random.Random(22).sample(range(args.domains), args.requests)
    write_lines(ws.hosts, ("h%d.bench.test" % i for i in picked))
    write_lines(ws.requests, ("http://h%d.bench.test/ 10.0.0.1/- - GET" % i for i in picked))
    write_lines(ws.empty, [])

    imported = build_module_library(args.source_dir, args.build_dir, ws)
    if imported is None:
        print("  the module's library could not be imported")
        return 1
    db_built = build_squidguard_db(ws)
    if db_built is None:
        return 1
    print("  %-44s %8.1f s" % ("module library, wqurllib import", imported))
    print("  %-44s %8.1f s" % ("squidGuard database, squidGuard -C all", db_built), flush=True)
    read_through(ws.library)
    read_through(os.path.join(ws.sg_db, CATEGORY_NAME, "domains.db"))

    module, peer, startups, quiet = [], [], [], []
    for round_number in range(args.rounds):
        results = {}
        order = ("module", "squidguard") if round_number % 2 == 0 else ("squidguard", "module")
        for which in order:
            if which == "module":
                results[which] = time_module(args.source_dir, args.build_dir, ws, args.requests)
                # What the host logger's formatting of the module's information
                # lines costs: the same run with a logger keeping errors only.
                quiet.append(time_module(args.source_dir, args.build_dir, ws, args.requests,
                                         errors_only_log=True))
            else:
                results[which], startup = time_squidguard(ws, args.requests)
                if startup is not None:
                    startups.append(startup)
        if results["module"] is None or results["squidguard"] is None or quiet[-1] is None:
            return 1
        module.append(results["module"])
        peer.append(results["squidguard"])
        print("  round %d: module %8.2f us/decision, squidGuard %8.2f us/decision"
              " (start-up %.3f s subtracted)" % (round_number + 1, module[-1], peer[-1],
                                                 startups[-1]), flush=True)
    shutil.rmtree(ws.root)
    module_us, peer_us = statistics.median(module), statistics.median(peer)
    print("  %-44s %8.2f us/decision (%.2f to %.2f)"
          % ("module, GetUrlType, median", module_us, min(module), max(module)))
    print("  %-44s %8.2f us/decision (%.2f to %.2f)"
          % ("squidGuard, median", peer_us, min(peer), max(peer)))
    quiet_us = statistics.median(quiet)
    print("  %-44s %8.2f us/decision (%.2f to %.2f)"
          % ("module, host logger keeping errors only", quiet_us, min(quiet), max(quiet)))
    print("  %-44s %8.2f" % ("ratio of that to squidGuard", quiet_us / peer_us))
    print("module-us: %.2f" % module_us)
    print("squidguard-us: %.2f" % peer_us)
    print("ratio module/squidguard: %.2f" % (module_us / peer_us))
    return 0


if __name__ == "__main__":
    sys.exit(main())
