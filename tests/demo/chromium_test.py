#!/usr/bin/env python3
"""Headless Chromium through the demo host's proxy to a host the policy
redirects: the page it renders must show 站点类别 and the category's name;
and to a host it drops: the refusal must say so. Screenshots of both stay in
the build folder (demo-chromium-redirect.png, demo-chromium-drop.png).

    chromium_test.py <source dir> <build dir>

Exit code 77 (skipped) only when Chromium is not installed and cannot be.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from demohost import Checks, DemoHost, Origin

SKIPPED = 77
PACKAGES = ["chromium", "fonts-wqy-zenhei"]


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def ensure_chromium():
    """Chromium and a CJK font, installed from Debian's packages when missing."""
    missing = [p for p in PACKAGES
               if subprocess.run(["dpkg", "-s", p], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode != 0]
    if missing and os.geteuid() == 0 and shutil.which("apt-get"):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], env=env, stdin=subprocess.DEVNULL)
        subprocess.run(["apt-get", "install", "-y", "-qq"] + missing, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return find_chromium()


def chromium(binary, proxy_port, profile, *arguments):
    command = [binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
               "--user-data-dir=" + profile,
               "--proxy-server=http://127.0.0.1:%d" % proxy_port,
               "--window-size=1000,420"] + list(arguments)
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL, timeout=90)


def main(source_dir, build_dir):
    binary = ensure_chromium()
    if not binary:
        print("SKIPPED: chromium is not installed and could not be installed "
              "(apt-get install %s)" % " ".join(PACKAGES))
        return SKIPPED
    origin = Origin()
    host = DemoHost(source_dir, build_dir, origin.port)
    profile = tempfile.mkdtemp(prefix="wqhost-chromium-")
    screenshot = os.path.join(build_dir, "demo-chromium-redirect.png")
    drop_screenshot = os.path.join(build_dir, "demo-chromium-drop.png")
    url = "http://www.williamhill.com/betting/"
    drop_url = "http://www.4399.com/flash/"
    try:
        dom = chromium(binary, host.port, profile, "--dump-dom", url).stdout.decode("utf-8", "replace")
        drop_dom = chromium(binary, host.port, profile, "--dump-dom",
                            drop_url).stdout.decode("utf-8", "replace")
        for shot, target in ((screenshot, url), (drop_screenshot, drop_url)):
            if os.path.exists(shot):
                os.remove(shot)
            chromium(binary, host.port, profile, "--screenshot=" + shot, target)
    finally:
        output = host.stop()
        origin.close()
        shutil.rmtree(profile, ignore_errors=True)
    print(output)
    check = Checks()
    expected = "站点类别[博彩],网页地址[www.williamhill.com/betting/]"
    check(expected in dom, "the rendered page lacks %r:\n%s" % (expected, dom))
    check("根据单位的上网管理规定" in dom, "the rendered page lacks the policy's notice:\n" + dom)
    check("the web-access policy drops requests to www.4399.com" in drop_dom,
          "the drop page lacks the reason:\n" + drop_dom)
    for path in (screenshot, drop_screenshot):
        shot = os.path.exists(path) and os.path.getsize(path) > 0
        check(shot, "no screenshot at " + path)
        if shot:
            print("screenshot:", path)
    check('url="www.williamhill.com/betting/"' in host.log("audit.log"),
          "the audit log lacks the browser's request:\n" + host.log("audit.log"))
    host.cleanup()
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
