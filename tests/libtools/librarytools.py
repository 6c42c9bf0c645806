"""What the library tools' end-to-end tests share: the build's tools run
under Wine, and the demo's domain list laid out as a maintainer's list tree
(one folder per category, named as the dictionary names it)."""

import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree


def demo_helpers(source_dir):
    """Makes the demo host's test helpers (tests/demo) importable."""
    sys.path.insert(0, os.path.join(source_dir, "tests", "demo"))


def run_tool(source_dir, build_dir, tool, arguments, timeout=300):
    """Runs bin/<tool> under Wine; (exit code, what it printed, as text)."""
    command = [os.path.join(source_dir, "scripts", "wine-run.sh"),
               os.path.join(build_dir, "bin", tool)] + list(arguments)
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, timeout=timeout,
                         env=dict(os.environ, WA_BUILD_DIR=build_dir))
    return run.returncode, run.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def category_names(dictionary):
    """id -> name of a urlclass.xml."""
    root = ElementTree.parse(dictionary).getroot()
    return {int(t.get("id")): t.get("name") for t in root.iter("type")}


def read_domain_list(path):
    """[(host, id)] of a "<host> <id>" list, in order."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if words and not words[0].startswith("#"):
                entries.append((words[0], int(words[1])))
    return entries


def write_tree(tree, entries, names):
    """One folder per category, its hosts in "domains", with a comment. The
    folder names are written in GBK, the code page the tests run Wine with,
    which is how Wine reads Unix file names."""
    by_category = {}
    for host, category in entries:
        by_category.setdefault(names[category], []).append(host)
    for name, hosts in by_category.items():
        folder = os.path.join(os.fsencode(tree), name.encode("gbk"))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, b"domains"), "w", encoding="utf-8") as f:
            f.write("# %s\n" % name)
            f.write("".join(host + "\n" for host in hosts))
