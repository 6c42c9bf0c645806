#!/usr/bin/env python3
"""The demo run as `make demo` does it, on a fresh copy of the shipped
installation: the report covers every request of the capture and the request
file twice (before and after the patch), names what the module did, and its
totals agree with the host's log, audit log and prompt log.

    replay_test.py <source dir> <build dir>
"""

import os
import re
import shutil
import sys
import tempfile

from demohost import Checks, fresh_install, run_wqhost


def main(source_dir, build_dir):
    work = tempfile.mkdtemp(prefix="wqhost-replay-")
    install = fresh_install(build_dir, work, "urltypepatch.dat")
    returncode, out = run_wqhost(source_dir, build_dir, ["--install", install], timeout=300)
    out = out.replace("\r\n", "\n")
    print(out)
    check = Checks()

    def request_line(host_path, after_patch, out=out):
        """The report's lines under the first request to host_path in that pass."""
        part = out.split("== after the patch")[1 if after_patch else 0]
        match = re.search(r"\d+  \S+ " + re.escape(host_path) + r"\n((?:       .*\n)+)", part)
        return match.group(1) if match else ""

    check(returncode == 0, "exit code %d" % returncode)
    check("== before the patch: 27 request(s) ==" in out, "the first pass lacks 27 requests")
    check("== after the patch: 27 request(s) ==" in out, "the second pass lacks 27 requests")
    check("patch: the module installed the library update" in out, "the patch was not installed")
    # (request, pass after the patch, what its lines must say)
    cases = [
        ("www.williamhill.com/", False, ["category 博彩", "0x14 redirect+log", "page served",
                                         "audit message sent"]),
        ("www.4399.com/flash/", False, ["category 网络游戏", "0x32 drop+log+prompt",
                                        "audit message sent", "prompt shown"]),
        ("www.douyin.com/", False, ["category 工作时间禁止", "by the custom-category table", "custom category",
                                    "page served", "prompt shown"]),
        ("www.example.org/", False, ["category 其他", "by the all-other rule",
                              "not-in-library cache", "not in the library"]),
        ("www.bet365.com/", False, ["category 其他", "0x11 pass+log"]),
        ("www.bet365.com/", True, ["category 网络博彩", "0x14 redirect+log", "page served"]),
        ("www.bilibili.com/video/BV1GJ411x7h7", True, ["merged"]),
        ("edition.live.cnn.com/2026/01/05/world", False, ["category 新闻资讯"]),
        ("www.python.org/", False, ["found no URL", "written \"host: \"",
                                    "only the driver's query about www.python.org was looked up"]),
        ("www.baidu.com/", False, ["no URL, no look-up"]),  # HTTP/1.0, no query first
        # The policy merges by URL: #47 repeats #20's URL; #21 is another URL of the host.
        ("www.douban.com/", True, ["merged into #20's report"]),
        ("www.douban.com/favicon.ico", False, ["prompt shown"]),
    ]
    for host_path, after, words in cases:
        line = request_line(host_path, after)
        for word in words:
            check(word in line, "%s (%s the patch): %r lacks %r" %
                  (host_path, "after" if after else "before", line, word))
    check("one went for the same URL (host and path)\n" in out and
          'logmergetype "byurl", logmergetime 30 s' in out, "the legend does not tell the merge key")
    check("modNotifyExit -> 1 (the module ran its cache save" in out,
          "the report does not say what modNotifyExit's 1 means")
    check("agree, request by request," in out, "the report does not agree with the files")
    check("not in the module's log" not in out, "a request was not paired with the module's log")
    logs = os.path.join(install, "logs")
    with open(os.path.join(logs, "audit.log"), encoding="utf-8") as f:
        audits = sum(1 for line in f if "<urlmsg " in line)
    with open(os.path.join(logs, "prompt.log"), encoding="utf-8") as f:
        prompts = sum(1 for line in f if line.strip())
    with open(os.path.join(logs, "host.log"), encoding="utf-8") as f:
        pages = sum(1 for line in f if "send redirect url:" in line)
    check("the report's %d page(s), %d audit message(s) and %d prompt(s) agree" %
          (pages, audits, prompts) in out,
          "files hold %d pages, %d audits, %d prompts; the report says otherwise" %
          (pages, audits, prompts))

    # Merged by host, the favicon's report merges into the page's, and so does
    # the second pass's visit.
    with open(os.path.join(install, "config", "policy.xml"), encoding="utf-8") as f:
        policy = f.read()
    by_host = os.path.join(work, "policy-byhomesite.xml")
    with open(by_host, "w", encoding="utf-8") as f:
        f.write(policy.replace('logmergetype="byurl"', 'logmergetype="byhomesite"'))
    second = os.path.join(work, "second")
    os.mkdir(second)
    code, out = run_wqhost(source_dir, build_dir,
                           ["--install", fresh_install(build_dir, second, "urltypepatch.dat"),
                            "--policy", by_host], timeout=300)
    check(code == 0, "byhomesite: exit code %d" % code)
    for host_path, after, words in [("www.douban.com/favicon.ico", False, ["merged into #20's report"]),
                                    ("www.douban.com/", True, ["merged into #20's report"])]:
        line = request_line(host_path, after, out)
        check(all(word in line for word in words), "byhomesite: %s: %r lacks %r" % (host_path, line, words))
    check("one went for the same host\n" in out, "byhomesite: the legend does not say host")

    # --help says what each option does: a word after every option and its value.
    code, text = run_wqhost(source_dir, build_dir, ["--help"], timeout=120)
    options = re.findall(r"^  (--[a-z-]+)(?: <[^>]+>)? *(.*)$", text, re.M)
    check(code == 0 and len(options) > 20, "--help: exit %d, %r" % (code, text))
    for option, words in options:
        check(len(words.split()) >= 2, "--help: %s is not described: %r" % (option, words))

    # Bad settings end the host at once with exit code 2 and the reason.
    bad_runs = [
        (["--max-requests", "many"], "wants a number"),
        (["--origin", "127.0.0.1"], "origin wants address:port"),
        (["--port", "70000"], "is not a TCP port"),
        (["--no-such-option", "1"], "unknown option --no-such-option"),
    ]
    for arguments, reason in bad_runs:
        code, text = run_wqhost(source_dir, build_dir, ["--install", install] + arguments,
                                timeout=120)
        check(code == 2 and reason in text,
              "%s: exit %d, output %r" % (arguments, code, text[:300]))

    shutil.rmtree(work, ignore_errors=True)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
