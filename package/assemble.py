#!/usr/bin/env python3
"""Assembles the release package from a Release build.

    assemble.py --source <tree> --build <release build folder> --out <folder>

Writes into the output folder:
    webaccess-<version>-win64.zip   the module, the tools, the C header of the
                                    module's contract, the integration guide,
                                    the third-party notices and a SHA256SUMS
                                    of them, under one folder
    webaccess-<version>-win64/      the same files, unpacked
    symbols/<binary>.debug          each binary's debug information, named by
                                    the binary's .gnu_debuglink
    SHA256SUMS                      of the zip and the symbol files

The same build gives the same bytes: members in a fixed order with a fixed
time and mode, no time stamp from objcopy.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import zipfile

SHIPPED_BINARIES = ["webaccess.dll", "wqurllib.exe", "wqpatch.exe", "wqzip.exe"]
GUIDE_TEMPLATE = "integration-guide.md"
GUIDE_NAME = "INTEGRATION.md"
# The C header of the module's binary contract, shipped as it is in the tree.
HEADER_SOURCE = os.path.join("host", "webaccess.h")
HEADER_NAME = "webaccess.h"
NOTICES_NAME = "THIRD-PARTY-NOTICES.txt"
SUMS_NAME = "SHA256SUMS"
# The host libraries, as opposed to Windows' own DLLs, in the guide's import list.
HOST_DLLS = ["WqLogger.dll", "WqCommon.dll", "WqDOMXML.dll", "WqTask.dll", "WqCommunity.dll",
             "WqCrypt.dll", "ClientApp.dll", "Actions.dll"]
# The earliest time a zip entry can hold.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
TOOL_PREFIX = "x86_64-w64-mingw32-"


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit("%s failed:\n%s%s" % (" ".join(args), result.stdout, result.stderr))
    return result.stdout


def split_debug_information(built, shipped, debug_file):
    """Moves the debug information of a built binary into debug_file and
    writes the binary without it (and without its symbol table), linked to
    the debug file by name and CRC."""
    # objcopy rewrites the PE header and would stamp it with the current time.
    env = dict(os.environ, SOURCE_DATE_EPOCH="0")
    run([TOOL_PREFIX + "objcopy", "--only-keep-debug", built, debug_file], env=env)
    # The debug link names the file as it lies beside the binary, without the
    # symbols/ folder: a debugger looks for it there or in its debug folders.
    cwd = os.path.dirname(debug_file)
    run([TOOL_PREFIX + "objcopy", "--strip-all",
         "--add-gnu-debuglink=" + os.path.basename(debug_file),
         os.path.abspath(built), os.path.abspath(shipped)], env=env, cwd=cwd)


def imports_by_dll(binary):
    """{dll name: [function names]} from the binary's import table."""
    dump = run([TOOL_PREFIX + "objdump", "-p", binary])
    imports = {}
    current = None
    for line in dump.splitlines():
        name = re.match(r"^\s*DLL Name: (\S+)", line)
        if name:
            current = imports.setdefault(name.group(1), [])
            continue
        member = re.match(r"^\s+[0-9a-f]+\s+\d+\s+(\S+)", line)
        if current is not None and member:
            current.append(member.group(1))
        elif not line.strip():
            current = None
    return imports


def host_imports_text(imports):
    lines = ["| host library | functions the module imports from it |", "|---|---|"]
    for dll in HOST_DLLS:
        found = [name for name in imports if name.lower() == dll.lower()]
        functions = sorted(f for name in found for f in imports[name])
        lines.append("| `%s` | %s |" % (dll, ", ".join("`%s`" % f for f in functions) or "none"))
    return "\n".join(lines)


def windows_imports_text(imports):
    host = {dll.lower() for dll in HOST_DLLS}
    windows = sorted((name for name in imports if name.lower() not in host), key=str.lower)
    return ", ".join("`%s`" % name for name in windows)


# The module's own folders: everything but what only the build, the tests and
# the stand-ins use.
NOT_MODULE = {"standin", "tools", "tests", "demo", "fuzz", "package", "cmake", "scripts"}


def log_sources(source_tree):
    """The source names the module passes to the host's WriteLog, one per
    file that logs, as the files themselves declare them."""
    names = set()
    for folder in sorted(os.listdir(source_tree)):
        path = os.path.join(source_tree, folder)
        if folder in NOT_MODULE or folder.startswith((".", "build")) or not os.path.isdir(path):
            continue
        for root, _, files in os.walk(path):
            for name in files:
                if not name.endswith((".cpp", ".h")):
                    continue
                with open(os.path.join(root, name), encoding="utf-8") as source:
                    names.update(re.findall(r'kSourceName\[\]\s*=\s*"([^"]+)"', source.read()))
    return ", ".join("`%s`" % name for name in sorted(names))


def write_guide(template_path, output_path, version, imports, sources):
    with open(template_path, encoding="utf-8") as template:
        text = template.read()
    for key, value in (("@VERSION@", version), ("@HOST_IMPORTS@", host_imports_text(imports)),
                       ("@WINDOWS_IMPORTS@", windows_imports_text(imports)),
                       ("@LOG_SOURCES@", sources)):
        text = text.replace(key, value)
    leftover = re.findall(r"@[A-Z_]+@", text)
    if leftover:
        sys.exit("%s: no value for %s" % (template_path, ", ".join(leftover)))
    with open(output_path, "w", encoding="utf-8", newline="\n") as guide:
        guide.write(text)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_sums(folder, names, output_path):
    with open(output_path, "w", encoding="ascii", newline="\n") as sums:
        for name in sorted(names):
            sums.write("%s  %s\n" % (sha256_of(os.path.join(folder, name)), name))


def write_zip(stage, top_folder, zip_path):
    temporary = zip_path + ".tmp"
    with zipfile.ZipFile(temporary, "w") as archive:
        for name in sorted(os.listdir(stage)):
            entry = zipfile.ZipInfo(top_folder + "/" + name, date_time=ZIP_TIME)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 3  # Unix, so that the mode below is read
            mode = 0o755 if name.endswith((".exe", ".dll")) else 0o644
            entry.external_attr = (0o100000 | mode) << 16
            with open(os.path.join(stage, name), "rb") as data:
                archive.writestr(entry, data.read(), compresslevel=9)
    os.replace(temporary, zip_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))

    missing = [path for path in [os.path.join(options.build, "version.txt")] +
               [os.path.join(options.build, "bin", name) for name in SHIPPED_BINARIES]
               if not os.path.isfile(path)]
    if missing:
        sys.exit("not built yet: %s (run package/make-package.sh)" % ", ".join(missing))
    with open(os.path.join(options.build, "version.txt"), encoding="ascii") as version_file:
        version = version_file.read().strip()
    package_name = "webaccess-%s-win64" % version
    stage = os.path.join(options.out, package_name)
    symbols = os.path.join(options.out, "symbols")
    for folder in (stage, symbols):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)

    for binary in SHIPPED_BINARIES:
        split_debug_information(os.path.join(options.build, "bin", binary),
                                os.path.join(stage, binary),
                                os.path.join(symbols, binary + ".debug"))
    write_guide(os.path.join(here, GUIDE_TEMPLATE), os.path.join(stage, GUIDE_NAME), version,
                imports_by_dll(os.path.join(stage, "webaccess.dll")), log_sources(options.source))
    shutil.copyfile(os.path.join(here, NOTICES_NAME), os.path.join(stage, NOTICES_NAME))
    shutil.copyfile(os.path.join(options.source, HEADER_SOURCE), os.path.join(stage, HEADER_NAME))
    write_sums(stage, os.listdir(stage), os.path.join(stage, SUMS_NAME))

    zip_name = package_name + ".zip"
    write_zip(stage, package_name, os.path.join(options.out, zip_name))
    symbol_names = ["symbols/" + name for name in os.listdir(symbols)]
    write_sums(options.out, [zip_name] + symbol_names, os.path.join(options.out, SUMS_NAME))
    with open(os.path.join(options.out, SUMS_NAME), encoding="ascii") as sums:
        sys.stdout.write(sums.read())
    print("package: %s (%d bytes; webaccess.dll %d bytes)" % (
        os.path.join(options.out, zip_name), os.path.getsize(os.path.join(options.out, zip_name)),
        os.path.getsize(os.path.join(stage, "webaccess.dll"))))


if __name__ == "__main__":
    main()
