#!/usr/bin/env python3
"""The library tools' products in the running module, through the demo host's
simulated driver:

1. The demo's domain list, laid out as a list tree, is imported with
   `wqurllib import`; the module given that library categorises every request
   of the demo's capture as it does with the shipped library.
2. `wqpatch make` builds a patch from the shipped config to one where
   bet365.com has moved from 体育 to 博彩 (renamed 网络博彩) and new gambling
   hosts were added; the demo host delivers it to the running module, which
   installs it: afterwards bet365.com is 网络博彩, although the module had
   cached its old category before the patch (the computed deletion list
   withdrew it), and stake.com, unknown before, is found.

    library_demo_test.py <source dir> <build dir>
"""

import os
import re
import shutil
import sys
import tempfile

from librarytools import (category_names, demo_helpers, read_domain_list, run_tool,
                          write_tree)

demo_helpers(sys.argv[1])
from demohost import Checks, fresh_install, run_wqhost  # noqa: E402


def categories_by_request(report):
    """{(pass, "host/path"): category} of a replay report; pass 0 before the
    patch, 1 after it; the first request to a host and path in a pass."""
    found = {}
    for number, part in enumerate(report.split("== after the patch")):
        for host_path, category in re.findall(r"\n\s+\d+\s+\S+ (\S+)\n\s+category (\S+)", part):
            found.setdefault((number, host_path), category)
    return found


def replay(source_dir, build_dir, work, library=None, patch=""):
    """The demo's replay on a fresh installation, with another library file
    and a patch (none by default); the report."""
    install = fresh_install(build_dir, work)
    if library:
        shutil.copy(library, os.path.join(install, "config", "urltype.ws"))
    code, out = run_wqhost(source_dir, build_dir, ["--install", install, "--patch", patch],
                           timeout=300)
    out = out.replace("\r\n", "\n")
    return code, out


def main(source_dir, build_dir):
    check = Checks()
    work = tempfile.mkdtemp(prefix="libtools-demo-")
    shipped = os.path.join(build_dir, "demo", "shipped", "config")
    names = category_names(os.path.join(shipped, "urlclass.xml"))
    entries = read_domain_list(os.path.join(source_dir, "demo", "domains.txt"))

    # 1. The import, and the module's categories with it.
    tree = os.path.join(work, "tree")
    write_tree(tree, entries, names)
    imported = os.path.join(work, "imported.ws")
    code, out = run_tool(source_dir, build_dir, "wqurllib.exe",
                         ["import", "--classes", os.path.join(shipped, "urlclass.xml"), tree,
                          imported])
    print(out)
    check(code == 0, "import: exit %d" % code)
    check("kept: %d" % len(entries) in out, "import kept other than all %d hosts" % len(entries))
    with open(imported, "rb") as f, open(os.path.join(shipped, "urltype.ws"), "rb") as g:
        check(f.read() == g.read(), "the imported library differs from the one built from the list")

    code_a, shipped_report = replay(source_dir, build_dir, os.path.join(work, "a"))
    code_b, imported_report = replay(source_dir, build_dir, os.path.join(work, "b"), imported)
    check(code_a == 0 and code_b == 0, "replays: exit %d, %d" % (code_a, code_b))
    expected, got = categories_by_request(shipped_report), categories_by_request(imported_report)
    check(len(expected) > 15, "too few requests in the shipped replay:\n" + shipped_report)
    check(got == expected, "categories differ:\nshipped %r\nimported %r" % (expected, got))
    check(got.get((0, "www.williamhill.com/")) == "博彩",
          "www.williamhill.com/ should be 博彩: %r" % got.get((0, "www.williamhill.com/")))

    # 2. The patch: bet365.com moves to 博彩, more gambling hosts come.
    patch_dir = os.path.join(source_dir, "demo", "patch")
    added = read_domain_list(os.path.join(patch_dir, "domains-added.txt"))
    moved_hosts = {host for host, _ in added}
    new_entries = [(h, c) for h, c in entries if h not in moved_hosts] + added
    new_tree = os.path.join(work, "new-tree")
    new_names = category_names(os.path.join(patch_dir, "urlclass.xml"))
    write_tree(new_tree, new_entries, new_names)
    to_config = os.path.join(work, "to")
    os.makedirs(to_config)
    shutil.copy(os.path.join(patch_dir, "urlclass.xml"), to_config)
    code, out = run_tool(source_dir, build_dir, "wqurllib.exe",
                         ["import", "--classes", os.path.join(to_config, "urlclass.xml"), new_tree,
                          os.path.join(to_config, "urltype.ws")])
    check(code == 0, "import of the new tree: exit %d\n%s" % (code, out))
    patch = os.path.join(work, "urltypepatch.dat")
    code, out = run_tool(source_dir, build_dir, "wqpatch.exe",
                         ["make", "--from", shipped, "--to", to_config, patch, "--key-file",
                          os.path.join(build_dir, "demo", "patch.key")])
    print(out)
    check(code == 0, "wqpatch make: exit %d" % code)
    check("moved 1 keys" in out, "the patch should move bet365.com alone:\n" + out)

    code, report = replay(source_dir, build_dir, os.path.join(work, "c"), patch=patch)
    print(report)
    check(code == 0, "replay with the patch: exit %d" % code)
    check("patch: the module installed the library update" in report, "the patch was not installed")
    categories = categories_by_request(report)
    before = categories.get((0, "www.bet365.com/"))
    check(before is not None and before != "网络博彩",
          "before the patch www.bet365.com/ should not be 网络博彩: %r" % before)
    # The request's own lines: everything up to the next numbered request.
    bet365_lines = re.split(r"\n\s+\d+\s+[A-Z]+ ",
                            report.split("== after the patch")[0].split("www.bet365.com/")[1])[0]
    check("in the library, cache hit" in bet365_lines,
          "before the patch the module should have cached www.bet365.com")
    for host_path, category in [("www.bet365.com/", "网络博彩"), ("stake.com/", "网络博彩"),
                                ("www.williamhill.com/", "网络博彩")]:
        check(categories.get((1, host_path)) == category,
              "after the patch %s should be %s: %r" % (host_path, category,
                                                       categories.get((1, host_path))))
    if not check.failures:
        shutil.rmtree(work, ignore_errors=True)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
