#!/usr/bin/env python3
"""Replays capture/edge.pcap (recorded by capture/record.py with curl on
loopback: a proxy-style request line, a POST, HTTP/1.0, a lower-case "host:"
header, a host of more than 250 characters, a host in capitals with a
trailing dot). Every request must be paired with what the module did, with a
reason where the module found no URL, and the report must agree with the
files (exit 0). Then the runs that must fail loudly: a log that cannot be
written makes the report and the files disagree, naming the first request
that differs; a wrong installation ends the host with exit 1 and the reason;
a file that is not a capture, a missing capture, request file, patch or
policy and a port in use end it with exit 1 before the module starts, with
nothing written.

    edge_capture_test.py <source dir> <build dir>
"""

import os
import re
import shutil
import socket
import sys
import tempfile

from demohost import Checks, fresh_install, run_wqhost

CAPTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "capture", "edge.pcap")
LONG_HOST = ".".join(["segment%02d-%s" % (i, "x" * 40) for i in range(5)]) + ".example.com"


def entries(out):
    """The report's entries by sequence number: {n: (head line, lines under it)}."""
    found = {}
    for match in re.finditer(r"^ +(\d+)  (.*)\n((?:       .*\n)+)", out, re.M):
        found[int(match.group(1))] = (match.group(2), match.group(3))
    return found


def main(source_dir, build_dir):
    work = tempfile.mkdtemp(prefix="wqhost-edge-")
    check = Checks()
    install = fresh_install(build_dir, work)
    replay = ["--capture", CAPTURE, "--requests", "", "--patch", ""]

    code, out = run_wqhost(source_dir, build_dir, ["--install", install] + replay, timeout=200)
    out = out.replace("\r\n", "\n")
    print(out)
    check(code == 0, "exit code %d" % code)
    check("== requests: 8 request(s) ==" in out, "the report lacks the capture's 8 requests")
    report = entries(out)
    # (sequence, the request as the report names it, what its lines must say)
    cases = [
        (1, "GET www.baidu.com/s?wd=debian", ["category 搜索引擎", "0x01 pass"]),
        (2, "GET www.williamhill.com/bet",
         ["0x14 redirect+log", 'looked up "www.williamhill.comhttp:"', "names a whole URL",
          "page served"]),
        (3, "POST www.zhihu.com/api/v4/answers",
         ["library category 23", "no rule names it", "audit message sent"]),
        (4, "GET www.williamhill.com/", ["found no URL", "HTTP/1.0", "only HTTP/1.1"]),
        (5, "GET www.4399.com/flash/", ["found no URL", 'written "host: "']),
        (6, "GET %s/long" % LONG_HOST,
         ["by the all-other rule", "the first 99 bytes", "audit message sent"]),
        (7, "GET WWW.4399.COM./upper   (driver's key: www.4399.com)",
         ["0x32 drop+log+prompt by the URL-type table", "prompt shown"]),
        (8, "GET www.williamhill.com/after", ["category 博彩", "page served"]),
    ]
    for sequence, head, words in cases:
        got_head, lines = report.get(sequence, ("", ""))
        check(got_head == head, "#%d is reported as %r, not %r" % (sequence, got_head, head))
        for word in words:
            check(word in lines, "#%d (%s): %r lacks %r" % (sequence, head, lines, word))
    check("not in the module's log" not in out, "a request was not paired with the module")
    check("agree, request by request," in out, "the report does not agree with the files")
    with open(os.path.join(install, "logs", "audit.log"), encoding="utf-8") as f:
        check(LONG_HOST in f.read(), "the audit log lacks the whole long host")

    # A log that is not written disagrees with the report from the first
    # request that should be in it on.
    for option, first in [("--prompt-log", "request #7 (GET WWW.4399.COM./upper)"),
                          ("--audit-log", "request #2 (GET www.williamhill.com/bet)")]:
        blocked = os.path.join(work, "blocked" + option)
        os.mkdir(blocked)  # a folder where the file should be
        code, text = run_wqhost(source_dir, build_dir,
                                ["--install", install, option, blocked] + replay, timeout=200)
        check(code == 1 and ("DISAGREEMENT: " + first) in text,
              "%s unwritable: exit %d, output ends %r" % (option, code, text[-600:]))

    # Mistakes of the user end the run with exit 1 and say what is wrong.
    empty = os.path.join(work, "not-an-installation")
    os.mkdir(empty)
    not_capture = os.path.join(work, "notes.pcap")
    with open(not_capture, "w") as f:
        f.write("these are notes, not packets\n")
    truncated = os.path.join(work, "truncated.pcap")
    with open(CAPTURE, "rb") as f:
        data = f.read()
    with open(truncated, "wb") as f:
        f.write(data[:-40])
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    busy_port = busy.getsockname()[1]
    runs = [
        (["--install", os.path.join(work, "missing")] + replay, 1, "cannot be used"),
        (["--install", empty] + replay, 1, "is not an installation"),
        (["--install", install, "--capture", truncated, "--requests", "", "--patch", ""], 0,
         "last packet is cut short"),
    ]
    for arguments, want_code, reason in runs:
        code, text = run_wqhost(source_dir, build_dir, arguments, timeout=200)
        check(code == want_code and reason in text,
              "%s: exit %d (want %d), output %r" % (arguments[:4], code, want_code, text[-500:]))

    # An input that cannot be used ends the run before the module starts: one
    # line saying why, and nothing written into the installation.
    untouched = fresh_install(build_dir, os.path.join(work, "untouched"))
    missing = os.path.join(work, "no-such-file")
    early = [
        (["--capture", not_capture, "--requests", "", "--patch", ""], "capture: not a pcap file"),
        (["--capture", missing, "--requests", "", "--patch", ""], "capture: cannot read the capture"),
        (["--capture", "", "--requests", missing, "--patch", ""], "requests: cannot read the request file"),
        (["--capture", "", "--requests", "", "--patch", missing], "cannot read the patch " + "Z:"),
        (["--policy", missing], "cannot read the policy document"),
        (["--proxy", "--port", str(busy_port), "--origin", ""], "address already in use"),
        (["--proxy", "--port", "0", "--patch-inbox", missing], "is not a folder"),
    ]
    for arguments, reason in early:
        code, text = run_wqhost(source_dir, build_dir, ["--install", untouched] + arguments,
                                timeout=200)
        check(code == 1 and reason in text and "; nothing was run" in text,
              "%s: exit %d, output %r" % (arguments, code, text[-500:]))
        check("modInitialize" not in text and "==" not in text,
              "%s: the module ran or a report was printed: %r" % (arguments, text[-500:]))
        check(not os.path.exists(os.path.join(untouched, "logs")),
              "%s: the host wrote into the installation" % arguments)
    busy.close()
    check(not os.path.exists(os.path.join(empty, "logs")), "a wrong folder got a logs folder")

    shutil.rmtree(work, ignore_errors=True)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
