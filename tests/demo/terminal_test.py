#!/usr/bin/env python3
"""What a person sees: the programs run as by hand (scripts/wine-run.sh) in a
UTF-8 terminal (a pseudo terminal, LANG=C.UTF-8) and through a pipe, and each
prints the same UTF-8 text both ways: the demo report's category names, the
library tool's table of names, a Windows error text and a Chinese path in the
patch tool's message, with no "??" and none of the cursor codes that Wine's
console writes between characters.

    terminal_test.py <source dir> <build dir>
"""

import os
import pty
import shutil
import subprocess
import sys
import tempfile
import threading

from demohost import Checks, fresh_install, wqhost_command, wqhost_env

check = Checks()


def in_terminal(command, env, timeout):
    """Runs command with stdout and stderr on a pseudo terminal; (exit code,
    the bytes the terminal received, its own CR before LF taken out)."""
    master, slave = pty.openpty()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                               env=env, start_new_session=True)
    os.close(slave)
    chunks = []

    def read():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # the terminal's other side closed: the program ended
                return
            if not data:
                return
            chunks.append(data)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        code = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        code = process.wait()
    reader.join(timeout=30)
    os.close(master)
    return code, b"".join(chunks).replace(b"\r\n", b"\n")


def in_pipe(command, env, timeout):
    run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, env=env, timeout=timeout)
    return run.returncode, run.stdout


def tool_command(source_dir, build_dir, tool, arguments):
    return [os.path.join(source_dir, "scripts", "wine-run.sh"),
            os.path.join(build_dir, "bin", tool)] + list(arguments)


def main(source_dir, build_dir):
    work = tempfile.mkdtemp(prefix="wqhost-terminal-")
    install = fresh_install(build_dir, work)
    config = os.path.join(install, "config")
    # A folder with a Chinese name, written as Wine reads Unix names under the
    # tests' locale (GBK); the patch tool names the file it misses in it.
    chinese_folder = os.path.join(os.fsencode(work), "补丁".encode("gbk"))
    os.mkdir(chinese_folder)
    env = dict(wqhost_env(build_dir), LANG="C.UTF-8")
    env.pop("LC_ALL", None)

    # (what, command, expected exit code, texts the output must hold)
    cases = [
        ("the demo report",
         wqhost_command(source_dir, build_dir, ["--install", install, "--patch", "", "--quiet"]),
         0, ["\n  博彩 ", "工作时间禁止", "网络游戏", "视频网站", "it is \"其他\""]),
        ("the library's table of names",
         tool_command(source_dir, build_dir, "wqurllib.exe",
                      ["stats", os.path.join(config, "urltype.ws"),
                       "--classes", os.path.join(config, "urlclass.xml")]),
         0, ["新闻资讯", "搜索引擎", "代理与VPN"]),
        ("a Windows error text",
         wqhost_command(source_dir, build_dir, ["--install", os.path.join(work, "missing")]),
         1, ["cannot be used (error 2: "]),
        ("a Chinese path",
         tool_command(source_dir, build_dir, "wqpatch.exe",
                      ["make", "--from", config, "--to", chinese_folder, os.path.join(work, "p.dat")]),
         2, ["\\补丁\\urltype.ws"]),
    ]
    for what, command, expected_code, texts in cases:
        for where, run in (("terminal", in_terminal), ("pipe", in_pipe)):
            code, raw = run(command, env, timeout=300)
            try:
                out = raw.decode("utf-8")
            except UnicodeDecodeError as error:
                check(False, "%s in a %s: not UTF-8 (%s): %r" % (what, where, error, raw[:400]))
                continue
            check(code == expected_code,
                  "%s in a %s: exit code %d, expected %d\n%s" % (what, where, code, expected_code,
                                                                  out[-2000:]))
            for text in texts:
                check(text in out, "%s in a %s lacks %r:\n%s" % (what, where, text, out[-3000:]))
            check("??" not in out and "\ufffd" not in out,
                  "%s in a %s: characters lost:\n%s" % (what, where, out[-3000:]))
            check("\x1b[" not in out, "%s in a %s: a console's cursor codes in the text" % (what, where))
            check("\r\n" not in out, "%s in a %s: a line ends in CR LF" % (what, where))

    shutil.rmtree(work, ignore_errors=True)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
