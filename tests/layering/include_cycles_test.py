#!/usr/bin/env python3
"""The layering check on small trees: it passes a clean layering, names every
include that reaches a folder listed after its own and the folders, headers or
units of every kind of cycle it is there to catch; and, on a copy of the
module's own folders with one include added from urllib to audit, it fails.

    include_cycles_test.py <source dir> <compiler> <folder>... -- <compiler flags>
"""

import os
import shutil
import subprocess
import sys
import tempfile

# The module's layers, bottom up, as the README lists them.
LAYERS = ["host", "base", "policy", "urllib", "audit", "traffic", "app"]

GUARD = "#pragma once\n"

def layers_with(extra):
    """One header in each of the module's layers, each including the one below
    it, plus the files in `extra`."""
    files = {"host/h0.h": GUARD}
    for below, layer in zip(LAYERS, LAYERS[1:]):
        files[f"{layer}/{layer}.h"] = GUARD + f'#include "{below}/{"h0" if below == "host" else below}.h"\n'
    files.update(extra)
    return files


# name, files of the tree, extra arguments, expected exit status, lines the
# output must hold. The tree's folders are passed bottom up: those of LAYERS in
# its order, "low" before "high".
CASES = [
    ("layers that only include downwards pass",
     {"low/a.h": GUARD, "low/a.cpp": '#include "low/a.h"\n',
      "high/b.h": GUARD + '#include "low/a.h"\n', "high/b.cpp": '#include "high/b.h"\n'},
     [], 0, ["layering holds, no include cycle: 4 files, 2 folders"]),
    ("the module's layers, each including the one below, pass",
     layers_with({}), [], 0, ["layering holds, no include cycle: 7 files, 7 folders"]),
    ("a urllib source including audit, without a cycle",
     layers_with({"urllib/cachelib.cpp": '#include "urllib/urllib.h"\n#include "audit/audit.h"\n'}),
     [], 1, ["upward include: urllib/cachelib.cpp reaches audit/audit.h (urllib is below audit)"]),
    ("a base header reaching app through a header of its own folder",
     layers_with({"base/relay.h": GUARD + '#include "app/app.h"\n',
                  "base/user.h": GUARD + '#include "base/relay.h"\n'}),
     [], 1, ["upward include: base/relay.h reaches app/app.h (base is below app)",
             "upward include: base/user.h reaches app/app.h (base is below app)"]),
    ("a source of the lower folder reaching the higher one",
     {"low/a.h": GUARD, "low/a.cpp": '#include "low/a.h"\n#include "high/b.h"\n',
      "high/b.h": GUARD + '#include "low/a.h"\n'},
     [], 1, ["upward include: low/a.cpp reaches high/b.h (low is below high)",
             "include cycle between folders: high -> low -> high",
             "    high/b.h reaches low/a.h",
             "    low/a.cpp reaches high/b.h"]),
    ("two headers of one folder including each other",
     {"low/p.h": GUARD + '#include "low/q.h"\n', "low/q.h": GUARD + '#include "low/p.h"\n'},
     [], 1, ["include cycle between files: low/p.h -> low/q.h -> low/p.h"]),
    ("a cycle through a third header",
     {"low/p.h": GUARD + '#include "low/q.h"\n', "low/q.h": GUARD + '#include "low/r.h"\n',
      "low/r.h": GUARD + '#include "low/p.h"\n'},
     [], 1, ["include cycle between files: low/p.h -> low/q.h -> low/p.h",
             "    and all of low/p.h, low/q.h, low/r.h reach one another"]),
    ("sources calling back into each other's units, without pairing",
     {"low/p.h": GUARD, "low/p.cpp": '#include "low/p.h"\n#include "low/q.h"\n',
      "low/q.h": GUARD, "low/q.cpp": '#include "low/q.h"\n#include "low/p.h"\n'},
     [], 0, ["layering holds, no include cycle: 4 files, 1 folders"]),
    ("the same sources with x.h and x.cpp paired",
     {"low/p.h": GUARD, "low/p.cpp": '#include "low/p.h"\n#include "low/q.h"\n',
      "low/q.h": GUARD, "low/q.cpp": '#include "low/q.h"\n#include "low/p.h"\n'},
     ["--pair-sources"], 1,
     ["include cycle between units (x.h with x.cpp): low/p -> low/q -> low/p"]),
    ("a header the compiler cannot find",
     {"low/a.cpp": '#include "low/missing.h"\n'},
     [], 2, ["low/a.cpp: the compiler could not list its includes:"]),
]


def folder_order(files):
    present = {name.split("/")[0] for name in files}
    known = [layer for layer in LAYERS if layer in present]
    return known + [name for name in ("low", "high") if name in present]


def write_tree(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            # GCC takes two "#pragma once" files of the same bytes and time
            # for one file: each file names itself to stay distinct.
            out.write(f"// {name}\n" + text)


def run_check(script, compiler, root, extra, folders, flags=()):
    command = [sys.executable, script, "--compiler", compiler, "--root", root, *extra,
               *folders, "--", *flags]
    result = subprocess.run(command, capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def run_case(script, compiler, files, extra):
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        return run_check(script, compiler, root, extra, folder_order(files))


def run_on_module_copy(script, compiler, source_dir, folders, flags):
    """The module's own folders as the ctest check sees them, then once more
    with cachelib.cpp including the audit's header."""
    results = []
    with tempfile.TemporaryDirectory() as root:
        for folder in folders:
            shutil.copytree(os.path.join(source_dir, folder), os.path.join(root, folder))
        results.append(run_check(script, compiler, root, ["--pair-sources"], folders, flags))
        with open(os.path.join(root, "urllib", "cachelib.cpp"), "a") as out:
            out.write('\n#include "audit/audit.h"\n')
        results.append(run_check(script, compiler, root, ["--pair-sources"], folders, flags))
    return results


def check(name, got_status, output, status, expected):
    lines = output.splitlines()
    missing = [line for line in expected if not any(got.startswith(line) for got in lines)]
    if got_status == status and not missing:
        print(f"ok: {name}")
        return 0
    print(f"FAILED: {name}: exit {got_status} (expected {status})")
    for line in missing:
        print(f"    missing: {line}")
    print("    output:\n" + "\n".join("      " + line for line in lines))
    return 1


def main():
    arguments = sys.argv[1:]
    flags = []
    if "--" in arguments:
        split = arguments.index("--")
        arguments, flags = arguments[:split], arguments[split + 1:]
    source_dir, compiler, folders = arguments[0], arguments[1], arguments[2:] or LAYERS
    script = os.path.join(source_dir, "scripts", "check-include-cycles.py")
    failures = 0
    for name, files, extra, status, expected in CASES:
        failures += check(name, *run_case(script, compiler, files, extra), status, expected)
    clean, added = run_on_module_copy(script, compiler, source_dir, folders, flags)
    failures += check("a copy of the module's folders", *clean, 0, ["layering holds"])
    failures += check("the same copy with urllib/cachelib.cpp including audit/audit.h", *added, 1,
                      ["upward include: urllib/cachelib.cpp reaches audit/audit.h "
                       "(urllib is below audit)"])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
