#!/usr/bin/env python3
"""The release package: built twice, in two build folders at different paths,
it must come out byte for byte the same; and what it ships must be what a host
team can take: every binary with its version resource, stripped and linked to
its symbol file, no build path or time stamp inside, the module's binary
contract kept, the notices of what is linked in; for Windows 7 and later, as
the guide says, in the PE headers and in every function imported; and the
shipped C header usable against the shipped module.

    package_test.py --source <tree> --work <scratch folder> --contract <dll_contract.sh>
"""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

SHIPPED_BINARIES = ["webaccess.dll", "wqurllib.exe", "wqpatch.exe", "wqzip.exe"]
SHIPPED_FILES = SHIPPED_BINARIES + ["webaccess.h", "INTEGRATION.md", "THIRD-PARTY-NOTICES.txt",
                                    "SHA256SUMS"]
MAX_MODULE_BYTES = 600 * 1024
OBJDUMP = "x86_64-w64-mingw32-objdump"
C_COMPILER = "x86_64-w64-mingw32-gcc-posix"
# A host's first program with the shipped header, beside this script.
HEADER_PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "header_program.c")
MODULE_EXPORTS = ["modInitialize", "modNotifyExit", "modParsePolicy", "modRun"]

# The oldest Windows the package is for, as the guide names it and as every
# binary's PE header must say it (operating system and subsystem version).
MINIMUM_WINDOWS = "Windows 7"
MINIMUM_WINDOWS_VERSION = (6, 1)
# The host's libraries, which the host ships: what they export is its matter.
HOST_DLLS = {"wqlogger.dll", "wqcommon.dll", "wqdomxml.dll", "wqtask.dll", "wqcommunity.dll",
             "wqcrypt.dll", "clientapp.dll", "actions.dll"}
# Every Windows function the shipped binaries may import, by DLL: each is
# exported by that DLL of Windows 7 (x64) as it shipped. A new import fails the
# test until someone has checked it against Windows 7 (the function's
# "Minimum supported client" in Microsoft's documentation, or a Windows 7
# DLL's export table) and added it here. The msvcrt.dll functions are those of
# the system's own C runtime, which every Windows since XP carries.
WINDOWS7_EXPORTS = {
    "kernel32.dll": """
        GetConsoleMode GetConsoleOutputCP GetStdHandle SetConsoleCtrlHandler SetConsoleOutputCP
        AcquireSRWLockExclusive AcquireSRWLockShared ReleaseSRWLockExclusive ReleaseSRWLockShared
        CreateHardLinkW SetFileTime
        AddVectoredExceptionHandler CloseHandle CreateDirectoryW CreateEventA CreateEventW
        CreateFileMappingW CreateFileW CreateSemaphoreA CreateSemaphoreW CreateThread
        DeleteCriticalSection DeleteFileW DuplicateHandle EnterCriticalSection
        FileTimeToDosDateTime FileTimeToLocalFileTime FindClose FindFirstFileW FindNextFileW
        FlushFileBuffers FormatMessageA FormatMessageW GetCommandLineW GetCurrentProcess
        GetCurrentProcessId GetCurrentThread GetCurrentThreadId GetEnvironmentVariableW
        GetFileAttributesExW GetFileAttributesW GetFileSizeEx GetFullPathNameW
        GetHandleInformation GetLastError GetModuleHandleW GetPrivateProfileIntW GetProcAddress
        GetProcessAffinityMask GetStartupInfoW GetSystemInfo GetSystemTimeAsFileTime
        GetThreadContext GetThreadPriority GetTickCount GetTickCount64 InitializeCriticalSection
        InitializeCriticalSectionAndSpinCount IsDBCSLeadByteEx IsDebuggerPresent
        K32GetProcessMemoryInfo LeaveCriticalSection LoadLibraryW LocalFree MapViewOfFile
        MoveFileExW MultiByteToWideChar OpenProcess OutputDebugStringA RaiseException ReadFile
        ReleaseSemaphore RemoveDirectoryW RemoveVectoredExceptionHandler ResetEvent ResumeThread
        RtlCaptureContext RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind SetEvent
        SetFilePointerEx SetLastError SetProcessAffinityMask SetThreadContext SetThreadPriority
        SetUnhandledExceptionFilter Sleep SuspendThread TlsAlloc TlsGetValue TlsSetValue
        TryEnterCriticalSection UnmapViewOfFile VirtualProtect VirtualQuery
        WaitForMultipleObjects WaitForSingleObject WideCharToMultiByte WriteFile
        WritePrivateProfileStringW __C_specific_handler""",
    "msvcrt.dll": """
        ___lc_codepage_func ___mb_cur_max_func __iob_func __set_app_type __setusermatherr
        __wgetmainargs __winitenv _amsg_exit _beginthreadex _cexit _close _commode _endthreadex
        _errno _fileno _fmode _initterm _setmode _lock _onexit _read _setjmp _snprintf _strdup _ultoa _unlock
        _wcmdln abort calloc exit fflush fprintf fputc fputs fputwc free fwprintf fwrite getc
        islower isspace isupper iswctype iswspace isxdigit localeconv longjmp malloc memchr
        memcmp memcpy memmove memset printf realloc signal strchr strcmp strerror strlen strncmp
        strtol strtoul tolower towlower ungetc vfprintf wcslen wcsstr wcstoul""",
    "ws2_32.dll": "ntohs",
    "user32.dll": "CharLowerBuffW",
    "normaliz.dll": "IdnToAscii",
    "bcrypt.dll": """
        BCryptCloseAlgorithmProvider BCryptDecrypt BCryptDestroyKey BCryptEncrypt
        BCryptGenRandom BCryptGenerateSymmetricKey BCryptGetProperty BCryptOpenAlgorithmProvider
        BCryptSetProperty""",
}
# DYNAMIC_BASE, NX_COMPAT, HIGH_ENTROPY_VA: the release build must keep them.
REQUIRED_DLL_CHARACTERISTICS = {0x40: "ASLR", 0x100: "DEP", 0x20: "high-entropy ASLR"}
RT_VERSION = 16
COMPILER_RUNTIME_DLLS = ("libstdc++", "libgcc", "libwinpthread")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


# ---- PE reading -------------------------------------------------------------

class PeImage:
    """The headers, sections and resources of a PE32+ file, from its bytes."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        coff = pe + 4
        (self.machine, sections, self.timestamp, self.symbol_table, self.symbol_count,
         optional_size, _) = struct.unpack_from("<HHIIIHH", data, coff)
        optional = coff + 20
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not PE32+")
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        (os_major, os_minor, _, _, subsystem_major,
         subsystem_minor) = struct.unpack_from("<6H", data, optional + 40)
        self.os_version = (os_major, os_minor)
        self.subsystem_version = (subsystem_major, subsystem_minor)
        directories = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i)
                            for i in range(directories)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            raw_name, virtual_size, address, raw_size, raw_offset = struct.unpack_from(
                "<8sIIII", data, table + 40 * i)
            self.sections.append({"name": self._section_name(raw_name), "address": address,
                                  "virtual_size": virtual_size, "raw_size": raw_size,
                                  "raw_offset": raw_offset})

    def _section_name(self, raw):
        name = raw.rstrip(b"\0").decode("ascii", "replace")
        # Names longer than eight characters (.debug_info, .gnu_debuglink)
        # live in the COFF string table after the symbols.
        if name.startswith("/") and name[1:].isdigit() and self.symbol_table:
            strings = self.symbol_table + 18 * self.symbol_count
            start = strings + int(name[1:])
            name = self.data[start:self.data.index(b"\0", start)].decode("ascii", "replace")
        return name

    def section(self, name):
        for section in self.sections:
            if section["name"] == name:
                return section
        return None

    def section_bytes(self, name):
        section = self.section(name)
        if not section:
            return None
        size = min(section["virtual_size"] or section["raw_size"], section["raw_size"])
        return self.data[section["raw_offset"]:section["raw_offset"] + size]

    def offset_of(self, rva):
        for section in self.sections:
            if section["address"] <= rva < section["address"] + max(section["virtual_size"],
                                                                      section["raw_size"]):
                return section["raw_offset"] + rva - section["address"]
        raise ValueError("RVA %#x in no section" % rva)

    def imported_dlls(self):
        rva = self.directories[1][0] if len(self.directories) > 1 else 0
        names = []
        descriptor = self.offset_of(rva) if rva else None
        while descriptor is not None:
            name_rva = struct.unpack_from("<5I", self.data, descriptor)[3]
            if not name_rva:
                break
            start = self.offset_of(name_rva)
            names.append(self.data[start:self.data.index(b"\0", start)].decode("ascii"))
            descriptor += 20
        return names

    def resource(self, resource_type):
        """The bytes of the first resource of a type, or None."""
        rva, size = self.directories[2] if len(self.directories) > 2 else (0, 0)
        if not rva:
            return None
        base = self.offset_of(rva)

        def entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)

        for identifier, target in entries(0):
            if identifier != resource_type or not target & 0x80000000:
                continue
            node = target & 0x7FFFFFFF
            # Type, then name, then language: two levels of directories down.
            for _ in range(2):
                node = next(entries(node))[1]
                if not node & 0x80000000:
                    break
                node &= 0x7FFFFFFF
            data_rva, data_size = struct.unpack_from("<II", self.data, base + node)
            start = self.offset_of(data_rva)
            return self.data[start:start + data_size]
        return None


def align4(offset):
    return (offset + 3) & ~3


def version_block(data, offset):
    """One block of a version resource: (key, value, children)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end_of_key = offset + 6
    while data[end_of_key:end_of_key + 2] != b"\0\0":
        end_of_key += 2
    key = data[offset + 6:end_of_key].decode("utf-16-le")
    position = align4(end_of_key + 2)
    if value_type == 1:  # text, its length in characters
        raw = data[position:position + 2 * value_length]
        value = raw.decode("utf-16-le").split("\0")[0]
        position += 2 * value_length
    else:
        value = data[position:position + value_length]
        position += value_length
    children = []
    position = align4(position)
    while position < offset + length:
        child, child_length = version_block(data, position)
        children.append(child)
        position = align4(position + child_length)
    return (key, value, children), length


def version_info(resource):
    """(file version tuple, product version tuple, {string name: value})."""
    (key, fixed, children), _ = version_block(resource, 0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        raise ValueError("no VS_VERSION_INFO")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        raise ValueError("bad VS_FIXEDFILEINFO signature")
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, values in tables:
                strings.update({name: value for name, value, _ in values})

    def split(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    return split(file_ms, file_ls), split(product_ms, product_ls), strings


# ---- The package ------------------------------------------------------------

def build_package(source, folder, jobs):
    """Starts make-package.sh into <folder>/build and <folder>/out."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    log = open(os.path.join(folder, "make-package.log"), "w")
    process = subprocess.Popen(
        [os.path.join(source, "package", "make-package.sh"), os.path.join(folder, "build"),
         os.path.join(folder, "out"), str(jobs)], stdout=log, stderr=subprocess.STDOUT)
    return process, log


def read_zip(path):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: (info, archive.read(info)) for info in archive.infolist()}


def compare_packages(first, second):
    """The two outputs: every file byte for byte; on a difference, which
    member of the zip differs."""
    names = sorted(os.path.relpath(os.path.join(root, name), first)
                   for root, _, files in os.walk(first) for name in files)
    other = sorted(os.path.relpath(os.path.join(root, name), second)
                   for root, _, files in os.walk(second) for name in files)
    check(names == other, "the two builds wrote different files: %s / %s" % (names, other))
    for name in names:
        if name not in other:
            continue
        with open(os.path.join(first, name), "rb") as a, open(os.path.join(second, name), "rb") as b:
            same = a.read() == b.read()
        if check(same, "%s differs between the two builds" % name) or not name.endswith(".zip"):
            continue
        left, right = read_zip(os.path.join(first, name)), read_zip(os.path.join(second, name))
        for member in sorted(set(left) | set(right)):
            if member not in left or member not in right or left[member][1] != right[member][1]:
                failures.append("  %s: member %s differs" % (name, member))


def check_archive(members, folder):
    expected = sorted(folder + "/" + name for name in SHIPPED_FILES)
    check(sorted(members) == expected, "zip members %s, expected %s" % (sorted(members), expected))
    for name, (info, _) in members.items():
        check(info.date_time == (1980, 1, 1, 0, 0, 0), "%s carries the time %s" % (name, info.date_time))
    sums = members.get(folder + "/SHA256SUMS")
    if not check(sums, "no SHA256SUMS in the zip"):
        return
    listed = dict(reversed(line.split("  ", 1)) for line in sums[1].decode("ascii").splitlines())
    for name in SHIPPED_FILES:
        if name == "SHA256SUMS":
            continue
        data = members.get(folder + "/" + name, (None, b""))[1]
        check(listed.get(name) == hashlib.sha256(data).hexdigest(),
              "SHA256SUMS in the zip does not match %s" % name)


def debuglink(image):
    """(file name, CRC) of the .gnu_debuglink section, or None."""
    raw = image.section_bytes(".gnu_debuglink")
    if raw is None:
        return None
    name = raw[:raw.index(b"\0")].decode("ascii")
    crc = struct.unpack_from("<I", raw, align4(len(name) + 1))[0]
    return name, crc


def check_version_resource(name, image, version):
    resource = image.resource(RT_VERSION)
    if not check(resource, "%s: no version resource" % name):
        return
    try:
        file_version, product_version, strings = version_info(resource)
    except ValueError as error:
        failures.append("%s: version resource unreadable: %s" % (name, error))
        return
    dotted = ".".join(map(str, file_version))
    check(dotted == version, "%s: file version %s, expected %s" % (name, dotted, version))
    check(product_version == file_version, "%s: product version %s" % (name, product_version))
    for key, expected in (("FileVersion", version), ("ProductVersion", version),
                          ("OriginalFilename", name)):
        check(strings.get(key) == expected,
              "%s: %s is %r, expected %r" % (name, key, strings.get(key), expected))
    check(strings.get("FileDescription"), "%s: no FileDescription" % name)


def check_binary(name, data, debug_data, version, forbidden_paths):
    image = PeImage(data)
    check(image.timestamp == 0, "%s: PE time stamp %#x, expected none" % (name, image.timestamp))
    for flag, what in REQUIRED_DLL_CHARACTERISTICS.items():
        check(image.dll_characteristics & flag, "%s: %s is off" % (name, what))
    debug_sections = [s["name"] for s in image.sections if s["name"].startswith((".debug", "/"))]
    check(not debug_sections, "%s: debug sections left in: %s" % (name, debug_sections))
    check(image.symbol_count == 0, "%s: %u COFF symbols left in" % (name, image.symbol_count))

    check_version_resource(name, image, version)
    runtime = [dll for dll in image.imported_dlls() if dll.lower().startswith(COMPILER_RUNTIME_DLLS)]
    check(not runtime, "%s imports the compiler's runtime: %s" % (name, runtime))

    link = debuglink(image)
    if check(link, "%s: no .gnu_debuglink" % name):
        check(link[0] == name + ".debug", "%s: debug link names %s" % (name, link[0]))
        check(link[1] == zlib.crc32(debug_data) & 0xFFFFFFFF,
              "%s: debug link CRC does not match %s.debug" % (name, name))
    symbols = PeImage(debug_data)
    check(symbols.section(".debug_info"), "%s.debug: no .debug_info" % name)
    # The symbols describe this very code: the same sections at the same addresses.
    for section in ("text", "data", "rdata"):
        shipped, kept = image.section("." + section), symbols.section("." + section)
        check(shipped and kept and (shipped["address"], shipped["virtual_size"]) ==
              (kept["address"], kept["virtual_size"]),
              "%s.debug: .%s does not match the binary's" % (name, section))

    for path in forbidden_paths:
        for encoding in ("utf-8", "utf-16-le"):
            needle = path.encode(encoding)
            check(needle not in data, "%s holds the build path %s (%s)" % (name, path, encoding))
            check(needle not in debug_data,
                  "%s.debug holds the build path %s (%s)" % (name, path, encoding))


def imported_functions(path):
    """{lower-case dll name: [function names]} from objdump's import table."""
    dump = subprocess.run([OBJDUMP, "-p", path], capture_output=True, text=True, check=True).stdout
    imports = {}
    current = None
    for line in dump.splitlines():
        name = re.match(r"^\s*DLL Name: (\S+)", line)
        if name:
            current = imports.setdefault(name.group(1).lower(), [])
            continue
        member = re.match(r"^\s+[0-9a-f]+\s+\d+\s+(\S+)", line)
        if current is not None and member:
            current.append(member.group(1))
        elif not line.strip():
            current = None
    return imports


def check_minimum_windows(name, image, imports):
    """The PE header names the minimum Windows, and nothing imported is newer."""
    for what, version in (("operating system", image.os_version),
                          ("subsystem", image.subsystem_version)):
        check(version == MINIMUM_WINDOWS_VERSION,
              "%s: PE %s version %d.%d, expected %d.%d (%s)" % (
                  (name, what) + version + MINIMUM_WINDOWS_VERSION + (MINIMUM_WINDOWS,)))
    for dll, functions in sorted(imports.items()):
        if dll in HOST_DLLS:
            continue
        known = set(WINDOWS7_EXPORTS.get(dll, "").split())
        if not check(known, "%s imports from %s, which is not in the table of %s DLLs" % (
                name, dll, MINIMUM_WINDOWS)):
            continue
        newer = sorted(set(functions) - known)
        check(not newer, "%s imports %s from %s: not in the table of what %s has" % (
            name, ", ".join(newer), dll, MINIMUM_WINDOWS))


def check_header_against_module(stage, work):
    """The shipped header compiles in strict C and links against the shipped
    module, each export resolved by the name the header declares."""
    program = os.path.join(work, "header_program.exe")
    compiled = subprocess.run(
        [C_COMPILER, "-std=c99", "-pedantic-errors", "-Wall", "-Wextra", "-Werror",
         "-I", stage, HEADER_PROGRAM, os.path.join(stage, "webaccess.dll"), "-o", program],
        capture_output=True, text=True)
    if not check(compiled.returncode == 0, "the shipped webaccess.h with the shipped module: " +
                 (compiled.stdout + compiled.stderr).strip()):
        return
    linked = sorted(imported_functions(program).get("webaccess.dll", []))
    check(linked == MODULE_EXPORTS, "a program with webaccess.h imports %s from webaccess.dll, "
          "expected %s" % (linked, MODULE_EXPORTS))


def links_zlib(data):
    return b"Jean-loup Gailly" in data and b"Mark Adler" in data


def check_notices(text, binaries):
    for what, marker in (("GCC runtime library exception", "GCC RUNTIME LIBRARY EXCEPTION"),
                         ("libstdc++", "libstdc++"), ("libgcc", "libgcc"),
                         ("winpthreads", "mingw-w64-libraries/winpthreads"),
                         ("mingw-w64 runtime", "mingw-w64-crt"),
                         ("GPL version 3", "GNU GENERAL PUBLIC LICENSE\n                       Version 3")):
        check(marker in text, "the notices lack %s" % what)
    zlib_users = [name for name, data in binaries.items() if links_zlib(data)]
    if zlib_users:
        check("License: Zlib" in text and "Jean-loup Gailly" in text,
              "%s link zlib, the notices lack it" % ", ".join(zlib_users))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--contract", required=True)
    parser.add_argument("--jobs", type=int, default=4)
    options = parser.parse_args()
    source = os.path.abspath(options.source)
    work = os.path.abspath(options.work)

    # Two folders whose paths differ in length and depth, built at the same time.
    folders = [os.path.join(work, "first"), os.path.join(work, "second", "folder")]
    builds = [build_package(source, folder, options.jobs) for folder in folders]
    for (process, log), folder in zip(builds, folders):
        code = process.wait()
        log.close()
        if code != 0:
            with open(os.path.join(folder, "make-package.log")) as text:
                sys.stdout.write(text.read()[-6000:])
            sys.exit("make-package.sh in %s failed with %d" % (folder, code))

    out = os.path.join(folders[0], "out")
    compare_packages(out, os.path.join(folders[1], "out"))

    with open(os.path.join(folders[0], "build", "version.txt")) as version_file:
        version = version_file.read().strip()
    folder = "webaccess-%s-win64" % version
    members = read_zip(os.path.join(out, folder + ".zip"))
    check_archive(members, folder)

    forbidden = [source] + [os.path.join(f, "build") for f in folders]
    binaries = {}
    for name in SHIPPED_BINARIES:
        entry = members.get(folder + "/" + name)
        if not check(entry, "%s is not in the package" % name):
            continue
        binaries[name] = entry[1]
        with open(os.path.join(out, "symbols", name + ".debug"), "rb") as debug_file:
            check_binary(name, entry[1], debug_file.read(), version, forbidden)
        stage = os.path.join(out, folder)
        check_minimum_windows(name, PeImage(entry[1]),
                              imported_functions(os.path.join(stage, name)))
    check_header_against_module(os.path.join(out, folder), work)

    # The stand-in host libraries the module links against are built beside
    # it; they carry the same version resource as everything else.
    bin_folder = os.path.join(folders[0], "build", "bin")
    for name in sorted(os.listdir(bin_folder)):
        if name.endswith((".dll", ".exe")) and name not in SHIPPED_BINARIES:
            with open(os.path.join(bin_folder, name), "rb") as binary:
                check_version_resource(name, PeImage(binary.read()), version)

    module = binaries.get("webaccess.dll", b"")
    check(0 < len(module) < MAX_MODULE_BYTES,
          "webaccess.dll is %d bytes, the limit is %d" % (len(module), MAX_MODULE_BYTES))
    if module:
        shipped = os.path.join(work, "webaccess.dll")
        with open(shipped, "wb") as dll:
            dll.write(module)
        contract = subprocess.run(["sh", options.contract, shipped], capture_output=True, text=True)
        check(contract.returncode == 0, "the module's binary contract: " + contract.stdout.strip())

    notices = members.get(folder + "/THIRD-PARTY-NOTICES.txt", (None, b""))[1].decode("utf-8")
    check_notices(notices, binaries)
    guide = members.get(folder + "/INTEGRATION.md", (None, b""))[1].decode("utf-8")
    check(re.search(r"\| `WqLogger\.dll` \| `WriteLog` \|", guide),
          "the integration guide does not list the module's host imports")
    check("x86_64 %s and later" % MINIMUM_WINDOWS in guide,
          "the integration guide does not name %s as the minimum" % MINIMUM_WINDOWS)

    print("webaccess.dll: %d bytes; package %s" % (len(module), folder))
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
