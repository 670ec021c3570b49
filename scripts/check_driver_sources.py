#!/usr/bin/env python3
"""Holds the driver to kernel-style C++: what its sources may not contain.

The build already keeps the simulator, the host and the C++ standard library headers off the
driver's include path; this check refuses the rest of what a kernel driver does not use:

  std-namespace     anything of namespace std (std::..., namespace std)
  allocation        new and delete expressions, malloc and friends: memory comes from the pool
  throw             exceptions
  standard-include  #include <...>: the platform's headers are included as "ntddk.h" and so on
  atomic-builtin    the compiler's __atomic builtins: the platform's Interlocked* operations instead

Comments, string and character literals are blanked before the check, so "a new value" in a
comment or "std::" in a string is no finding.

Usage:
    check_driver_sources.py DIR_OR_FILE...      findings as path:line: rule: line; status 1 if any
    check_driver_sources.py --self-test DIR     checks each fixture in DIR against the findings its
                                                "// expect: rule@line ..." lines name
"""

import pathlib
import re
import sys

SUFFIXES = {".cpp", ".h", ".hpp", ".cc", ".inl"}

RULES = [
    ("std-namespace", re.compile(r"\bstd\s*::|\bnamespace\s+std\b")),
    ("allocation", re.compile(r"\bnew\b|\bdelete\b|\b(?:malloc|calloc|realloc|free)\s*\(")),
    ("throw", re.compile(r"\bthrow\b")),
    ("standard-include", re.compile(r"^\s*#\s*include\s*<")),
    ("atomic-builtin", re.compile(r"\b__atomic_\w+")),
]

INCLUDE = re.compile(r"^\s*#\s*include\b")

# `= delete` declares a deleted function; it allocates nothing.
DELETED_FUNCTION = re.compile(r"=\s*delete\b")


def blank(text):
    """The text with comments and literals replaced by spaces, newlines kept in place."""
    out = []
    i = 0
    n = len(text)

    def keep_newlines(chunk):
        return "".join(c if c == "\n" else " " for c in chunk)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end == -1 else end
            out.append(keep_newlines(text[i:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end == -1 else end + 2
            out.append(keep_newlines(text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and not _in_identifier(text, i):
            match = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not match:
                out.append(c)
                i += 1
                continue
            close = ")" + match.group(1) + '"'
            end = text.find(close, i + match.end())
            end = n if end == -1 else end + len(close)
            out.append(keep_newlines(text[i:end]))
            i = end
        elif c == '"' or (c == "'" and not _digit_separator(text, i)):
            end = i + 1
            while end < n and text[end] != c and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            end = min(end + 1, n)
            out.append(c + keep_newlines(text[i + 1 : end - 1]) + c)
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _in_identifier(text, i):
    return i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")


def _digit_separator(text, i):
    """Whether the ' at i separates digits (1'000'000) rather than opening a character literal."""
    start = i
    while start > 0 and (text[start - 1].isalnum() or text[start - 1] in "_.'"):
        start -= 1
    return start < i and text[start].isdigit()


def findings(path):
    text = pathlib.Path(path).read_text(encoding="utf-8", errors="replace")
    raw_lines = text.splitlines()
    found = []
    for number, line in enumerate(blank(text).splitlines(), start=1):
        # An include names a header, not code: only the include rule reads it.
        is_include = INCLUDE.match(line) is not None
        for rule, pattern in RULES:
            if is_include and rule != "standard-include":
                continue
            code = DELETED_FUNCTION.sub("", line) if rule == "allocation" else line
            if pattern.search(code):
                found.append((number, rule, raw_lines[number - 1].strip()))
    return found


def sources(arguments):
    for argument in arguments:
        path = pathlib.Path(argument)
        if path.is_dir():
            yield from sorted(p for p in path.rglob("*") if p.suffix in SUFFIXES and p.is_file())
        else:
            yield path


def check(arguments):
    count = 0
    for path in sources(arguments):
        for number, rule, line in findings(path):
            print(f"{path}:{number}: {rule}: {line}")
            count += 1
    if count:
        print(f"{count} finding(s): the driver is kernel-style C++ (see docs/architecture.md)")
    return 1 if count else 0


def self_test(directory):
    fixtures = sorted(p for p in pathlib.Path(directory).iterdir() if p.suffix in SUFFIXES)
    failed = 0
    for fixture in fixtures:
        expected = set()
        for line in fixture.read_text(encoding="utf-8").splitlines():
            match = re.match(r"\s*//\s*expect:(.*)", line)
            if match:
                for item in match.group(1).split():
                    if item != "nothing":
                        rule, at = item.split("@")
                        expected.add((int(at), rule))
        got = {(number, rule) for number, rule, _ in findings(fixture)}
        if got != expected:
            failed += 1
            print(f"{fixture}: expected {sorted(expected)}, found {sorted(got)}")
    if not fixtures:
        print(f"{directory}: no fixtures")
        return 1
    print(f"{len(fixtures) - failed} of {len(fixtures)} fixtures as expected")
    return 1 if failed else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) < 2:
        print(__doc__)
        return 2
    return check(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
