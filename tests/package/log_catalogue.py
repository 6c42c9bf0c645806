#!/usr/bin/env python3
"""The integration guide's catalogue of log lines against the module's code:
every text the module can hand to the host's WriteLog is in the catalogue,
and every catalogued text is still written by the code.

    log_catalogue.py --source <tree> [--guide <integration-guide.md>] [--list]

The texts are read from the log calls of the module's folders (HOST_LOG,
HOST_LOG_WIN32_FAILURE and the exception barrier's WriteLog): the format, or
for the format "%s\\r\\n" its literal message, without the line breaks it ends
in. --list prints them, with the file and line of each, instead of checking.
"""
import argparse
import os
import re
import sys

MODULE_FOLDERS = ["host", "base", "policy", "urllib", "audit", "traffic", "app"]
LOG_CALL = re.compile(r"\b(HOST_LOG_WIN32_FAILURE|HOST_LOG|WriteLog|BOUNDARY)\s*\(")
# The catalogue: the section of the guide from this heading to the next one of
# the same depth; each of its table rows names a text in its first cell.
CATALOGUE_HEADING = "## Log lines"
WIN32_FAILURE = " failed, error code: %u"


def call_arguments(text, start):
    """The top-level arguments of the call whose '(' is at start, as source
    text, and the offset after its ')'."""
    arguments, depth, current, i = [], 0, [], start + 1
    while i < len(text):
        c = text[i]
        if c == '"':
            end = i + 1
            while text[end] != '"':
                end += 2 if text[end] == "\\" else 1
            current.append(text[i:end + 1])
            i = end + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                arguments.append("".join(current).strip())
                return arguments, i + 1
            depth -= 1
        elif c == "," and depth == 0:
            arguments.append("".join(current).strip())
            current = []
            i += 1
            continue
        current.append(c)
        i += 1
    raise ValueError("unterminated call")


def literal(argument):
    """The text of a wide string literal (adjacent ones joined), or None."""
    pieces = re.findall(r'L"((?:[^"\\]|\\.)*)"', argument)
    if not pieces or re.sub(r'L"(?:[^"\\]|\\.)*"', "", argument).strip():
        return None
    raw = "".join(pieces)
    return re.sub(r"\\(.)", lambda m: {"r": "\r", "n": "\n", "t": "\t"}.get(m.group(1), m.group(1)),
                  raw)


def shown(text):
    """A text as the catalogue shows it: without the line breaks it ends in."""
    while text.endswith("\r\n"):
        text = text[:-2]
    return text


def module_log_texts(source):
    """[(text, file, line, level)] of every log call; BOUNDARY names come as
    ('boundary:' + name, file, line, '')."""
    found = []
    for folder in MODULE_FOLDERS:
        for root, _, files in os.walk(os.path.join(source, folder)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as code_file:
                    code = code_file.read()
                relative = os.path.relpath(path, source)
                for match in LOG_CALL.finditer(code):
                    line = code.count("\n", 0, match.start()) + 1
                    line_start = code.rfind("\n", 0, match.start()) + 1
                    prefix = code[line_start:match.start()]
                    previous = code[code.rfind("\n", 0, max(line_start - 1, 0)) + 1:line_start]
                    # Comments, and the macros' own definitions, log nothing.
                    if ("//" in prefix or prefix.lstrip().startswith("#define") or
                            previous.rstrip().endswith("\\")):
                        continue
                    arguments, _ = call_arguments(code, match.end() - 1)
                    kind = match.group(1)
                    text = None
                    level = {"HOST_LOG": arguments[0], "WriteLog": arguments[0]}.get(
                        kind, "LOG_ERROR")
                    if kind == "HOST_LOG_WIN32_FAILURE":
                        call = literal(arguments[0])
                        if call is not None:
                            text = call + WIN32_FAILURE
                    elif kind == "HOST_LOG" and len(arguments) >= 2:
                        text = literal(arguments[1])
                        if text == "%s\r\n" and len(arguments) >= 3 and literal(arguments[2]):
                            text = literal(arguments[2])
                    elif kind == "WriteLog" and len(arguments) >= 6:
                        text = literal(arguments[5])
                    elif kind == "BOUNDARY" and arguments:
                        boundary = literal(arguments[0])
                        if boundary is not None:
                            found.append(("boundary:" + boundary, relative, line, ""))
                        continue
                    if text is not None:
                        found.append((shown(text), relative, line, level))
    return found


def catalogue_texts(guide):
    """The texts of the catalogue's table rows, as written between the first
    cell's backticks."""
    start = guide.find("\n" + CATALOGUE_HEADING)
    if start < 0:
        return None, ""
    end = guide.find("\n## ", start + 1)
    section = guide[start:end if end >= 0 else len(guide)]
    texts = []
    for row in section.splitlines():
        cell = re.match(r"^\|\s*`((?:[^`]|``)+)`\s*\|", row)
        if cell:
            texts.append(cell.group(1))
    return texts, section


def in_guide_form(text):
    """How a text stands in a guide's table cell: CR and LF inside it as \\r
    and \\n, a '|' escaped."""
    return text.replace("\r", "\\r").replace("\n", "\\n").replace("|", "\\|")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--guide")
    parser.add_argument("--list", action="store_true")
    options = parser.parse_args()
    found = module_log_texts(options.source)
    if options.list:
        for text, path, line, level in found:
            print("%s:%d\t%s\t%s" % (path, line, level, in_guide_form(text)))
        return
    guide_path = options.guide or os.path.join(options.source, "package", "integration-guide.md")
    with open(guide_path, encoding="utf-8") as guide_file:
        catalogued, section = catalogue_texts(guide_file.read())
    if catalogued is None:
        sys.exit("%s has no section '%s'" % (guide_path, CATALOGUE_HEADING))
    failures = []
    written = set()
    for text, path, line, _ in found:
        if text.startswith("boundary:"):
            name = text[len("boundary:"):]
            if "`%s`" % name not in section:
                failures.append("%s:%d: the exception barrier '%s' is not named in the catalogue"
                                % (path, line, name))
            continue
        written.add(in_guide_form(text))
        if in_guide_form(text) not in catalogued:
            failures.append("%s:%d: the log text '%s' is not in the guide's catalogue" % (
                path, line, in_guide_form(text)))
    # A Windows call whose name reaches the log through a variable is named
    # by a literal elsewhere in the module (the failed call's name).
    names = set()
    for folder in MODULE_FOLDERS:
        for root, _, files in os.walk(os.path.join(options.source, folder)):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(root, name), encoding="utf-8") as code_file:
                        names.update(re.findall(r'L"(\w+)"', code_file.read()))
    for text in catalogued:
        if text in written:
            continue
        if text.endswith(WIN32_FAILURE) and text[:-len(WIN32_FAILURE)] in names:
            continue
        failures.append("the guide's catalogue names '%s', which the module no longer writes"
                        % text)
    if failures:
        print("\n".join(failures))
        print("(log_catalogue.py --source <tree> --list shows every log text of the module)")
        sys.exit(1)
    print("ok: %d log calls, %d catalogued texts" % (len(found), len(catalogued)))


if __name__ == "__main__":
    main()
