#!/usr/bin/env python3
"""`wqurllib stats --html` on the demo's library, opened in headless Chromium
from the file alone (no network): the rendered page names the categories in
Chinese and draws one bar per category. The page and a screenshot of it stay
in the build folder (libstats.html, libstats-chromium.png).

    stats_page_test.py <source dir> <build dir>

Exit code 77 (skipped) only when Chromium is not installed and cannot be.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from librarytools import demo_helpers, read_domain_list, run_tool

demo_helpers(sys.argv[1])
from chromium_test import PACKAGES, SKIPPED, ensure_chromium  # noqa: E402
from demohost import Checks  # noqa: E402


def chromium(binary, profile, *arguments):
    command = [binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--user-data-dir=" + profile,
               "--window-size=900,1100"] + list(arguments)
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL, timeout=90)


def main(source_dir, build_dir):
    check = Checks()
    config = os.path.join(build_dir, "demo", "shipped", "config")
    page = os.path.join(build_dir, "libstats.html")
    code, out = run_tool(source_dir, build_dir, "wqurllib.exe",
                         ["stats", os.path.join(config, "urltype.ws"), "--classes",
                          os.path.join(config, "urlclass.xml"), "--html", page])
    print(out)
    check(code == 0, "stats: exit %d" % code)
    check("网络游戏" in out, "the table lacks the category 网络游戏")
    binary = ensure_chromium()
    if not binary:
        print("SKIPPED: chromium is not installed and could not be installed "
              "(apt-get install %s)" % " ".join(PACKAGES))
        return SKIPPED
    profile = tempfile.mkdtemp(prefix="libstats-chromium-")
    screenshot = os.path.join(build_dir, "libstats-chromium.png")
    url = "file://" + page
    try:
        dom = chromium(binary, profile, "--dump-dom", url).stdout.decode("utf-8", "replace")
        if os.path.exists(screenshot):
            os.remove(screenshot)
        chromium(binary, profile, "--screenshot=" + screenshot, url)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    for text in ("网络游戏", "新闻资讯", "<svg", "<table>"):
        check(text in dom, "the rendered page lacks %r" % text)
    used = {c for _, c in read_domain_list(os.path.join(source_dir, "demo", "domains.txt"))}
    bars = dom.count("<rect")
    check(bars == len(used), "the chart should have %d bars (one a category the library uses), "
          "has %d" % (len(used), bars))
    shot = os.path.exists(screenshot) and os.path.getsize(screenshot) > 0
    check(shot, "no screenshot at " + screenshot)
    if shot:
        print("screenshot:", screenshot)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
