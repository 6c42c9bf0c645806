#!/usr/bin/env python3
"""The module as shipped, optimised and stripped, passes the tests that drive
its exports through the stand-ins, as the debug build does: each test of the
given programs in a process of its own, beside the release webaccess.dll.

    shipped_module_test.py --bin <build/bin> --dll <shipped webaccess.dll>
                           --work <scratch folder> --wine-run <wine-run.sh> <program>...
"""
import argparse
import os
import shutil
import subprocess
import sys


def gtest_names(wine_run, program):
    listing = subprocess.run([wine_run, program, "--gtest_list_tests"], capture_output=True,
                             text=True, timeout=120).stdout
    names, suite = [], None
    for line in listing.replace("\r", "").splitlines():
        if not line.startswith(" "):
            suite = line.split()[0] if line.strip() else None
        elif suite and not line.strip().startswith("DISABLED_") and not suite.startswith("DISABLED_"):
            names.append(suite + line.split()[0])
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("programs", nargs="+")
    options = parser.parse_args()

    # The debug build's programs and stand-ins, linked rather than copied, with
    # the shipped module in place of the debug one.
    work = os.path.abspath(options.work)
    options.wine_run = os.path.abspath(options.wine_run)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for name in os.listdir(options.bin):
        source = os.path.join(options.bin, name)
        if os.path.isfile(source) and name.lower().endswith((".dll", ".exe")):
            try:
                os.link(source, os.path.join(work, name))
            except OSError:
                shutil.copyfile(source, os.path.join(work, name))
    os.remove(os.path.join(work, "webaccess.dll"))
    shutil.copyfile(options.dll, os.path.join(work, "webaccess.dll"))

    failed, ran = [], 0
    for program in options.programs:
        path = os.path.join(work, program)
        names = gtest_names(options.wine_run, path)
        if not names:
            failed.append("%s: no tests listed" % program)
        for name in names:
            ran += 1
            result = subprocess.run([options.wine_run, path, "--gtest_filter=" + name],
                                    capture_output=True, text=True, cwd=work, timeout=300)
            if result.returncode != 0:
                failed.append("%s %s" % (program, name))
                sys.stdout.write(result.stdout[-4000:])
    print("%d tests with the shipped module, %d failed" % (ran, len(failed)))
    for line in failed:
        print("FAILED " + line)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
