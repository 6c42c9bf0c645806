#!/usr/bin/env python3
"""The include-cycle check on small trees: it passes a clean layering and names
the folders, headers or units of every kind of cycle it is there to catch.

    include_cycles_test.py <source dir> <compiler>
"""

import os
import subprocess
import sys
import tempfile

GUARD = "#pragma once\n"

# name, files of the tree, extra arguments, expected exit status, lines the
# output must hold
CASES = [
    ("layers that only include downwards pass",
     {"low/a.h": GUARD, "low/a.cpp": '#include "low/a.h"\n',
      "high/b.h": GUARD + '#include "low/a.h"\n', "high/b.cpp": '#include "high/b.h"\n'},
     [], 0, ["no include cycle: 4 files, 2 folders"]),
    ("a source of the lower folder reaching the higher one",
     {"low/a.h": GUARD, "low/a.cpp": '#include "low/a.h"\n#include "high/b.h"\n',
      "high/b.h": GUARD + '#include "low/a.h"\n'},
     [], 1, ["include cycle between folders: high -> low -> high",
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
     [], 0, ["no include cycle: 4 files, 1 folders"]),
    ("the same sources with x.h and x.cpp paired",
     {"low/p.h": GUARD, "low/p.cpp": '#include "low/p.h"\n#include "low/q.h"\n',
      "low/q.h": GUARD, "low/q.cpp": '#include "low/q.h"\n#include "low/p.h"\n'},
     ["--pair-sources"], 1,
     ["include cycle between units (x.h with x.cpp): low/p -> low/q -> low/p"]),
    ("a header the compiler cannot find",
     {"low/a.cpp": '#include "low/missing.h"\n'},
     [], 2, ["low/a.cpp: the compiler could not list its includes:"]),
]


def run_case(script, compiler, files, extra):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                # GCC takes two "#pragma once" files of the same bytes and time
                # for one file: each file names itself to stay distinct.
                out.write(f"// {name}\n" + text)
        folders = sorted({name.split("/")[0] for name in files}, reverse=True)
        command = [sys.executable, script, "--compiler", compiler, "--root", root, *extra,
                   *folders]
        result = subprocess.run(command, capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr


def main():
    source_dir, compiler = sys.argv[1], sys.argv[2]
    script = os.path.join(source_dir, "scripts", "check-include-cycles.py")
    failures = 0
    for name, files, extra, status, expected in CASES:
        got_status, output = run_case(script, compiler, files, extra)
        lines = output.splitlines()
        missing = [line for line in expected
                   if not any(got.startswith(line) for got in lines)]
        if got_status != status or missing:
            failures += 1
            print(f"FAILED: {name}: exit {got_status} (expected {status})")
            for line in missing:
                print(f"    missing: {line}")
            print("    output:\n" + "\n".join("      " + line for line in lines))
        else:
            print(f"ok: {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
