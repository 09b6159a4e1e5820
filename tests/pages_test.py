#!/usr/bin/env python3
"""pages_test.py SOURCE_DIR: each manual page is clean under mandoc's lint,
and every message the programs can print, as their sources write it, is
listed in the DIAGNOSTICS section of its page.  A message is a string literal handed to one of the reporting calls
(or, in fanout's checks, a refusal's text); its printf conversions stand
for the page's italic placeholders, so only the words between them must
appear, in order, in one entry of the section as mandoc renders it."""
import re
import subprocess
import sys
from pathlib import Path

src = Path(sys.argv[1])

# The call, and what it prints around its text.
CALLS = {
    "report": "{}", "die": "{}", "die_perror": "{}: %s",
    "fatal": "ERROR: {}", "fail": "ERROR: {}", "syserr": "ERROR: {} (%d; %s)", "fail_call": "ERROR: {} (%d; %s)",
    "report_line": "{}", "say": "{}",
}
LITERALS = r'((?:"(?:[^"\\]|\\.)*"\s*)+)'
CALL = re.compile(r'\b(' + "|".join(CALLS) + r')\(\s*' + LITERALS)
# A refusal's text in fanout's checks: every literal there that ends a line.
REFUSAL = re.compile(LITERALS)
CONVERSION = re.compile(r'%[-+ #0]*[0-9*]*(?:\.[0-9*]+)?(?:hh|h|ll|l|z|j|t)?[diouxXsScfeg]')

# Pieces that a page need not list, with why.
NOT_PRINTED = {
    # Only a run through a kept file names one in the report of a failed
    # undo, and exchange_blocking never makes one.
    "exchange_blocking.1": {"; %s records how far the exchange got", "; the former content of %s is in %s",
                            # Only exchange-range's failure, which exchange_blocking never calls.
                            "ERROR: %s (%d; %s); %s and %s may be partly exchanged"},
}

PAGES = {
    "fanout.1": ["fanout/*.cpp"],
    "exchange.1": ["exchange/*.cpp"],
    # What exchange_blocking links and can reach: its loop, the pair, the
    # run, and the recovery of a kept file that exchange left.
    "exchange_blocking.1": ["exchange/exchange_blocking.cpp", "exchange/in_place.cpp", "exchange/file_ops.cpp",
                            "exchange/pair.cpp", "exchange/run.cpp", "exchange/err.cpp", "exchange/file_size.cpp",
                            "exchange/recovery.cpp", "exchange/room.cpp"],
}


def unquote(literals):
    text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
    return bytes(text, "utf-8").decode("unicode_escape")


def messages(path):
    code = re.sub(r'//[^\n]*', '', path.read_text())
    found = []
    for call, literals in CALL.findall(code):
        found.append(CALLS[call].format(unquote(literals).replace("{", "{{").replace("}", "}}")))
    if path.name == "checks.cpp":
        found += [unquote(m) for m in REFUSAL.findall(code) if unquote(m).endswith("\n")]
    # The report of an undo that fails is put together from pieces.
    if path.name == "run.cpp":
        found += [unquote(m) for m in re.findall(r'snprintf\([^,]+,[^,]+,\s*' + LITERALS, code)]
    return [m.strip() for m in found if m.strip()]


def entries(page):
    text = subprocess.run(["mandoc", "-Tascii", "-Owidth=1000", str(page)], capture_output=True, text=True,
                          check=True).stdout
    text = re.sub(r'.\x08', '', text)
    section = re.search(r'^DIAGNOSTICS\n(.*?)(?=^[A-Z][A-Z ]+\n)', text, re.S | re.M)
    if section is None:
        return None
    # One entry per tag: a line at the section's first indent.
    lines = section.group(1).split("\n")
    indent = min(len(l) - len(l.lstrip()) for l in lines if l.strip())
    found, current = [], []
    for line in lines:
        if line.strip() and len(line) - len(line.lstrip()) == indent:
            found.append(" ".join(current))
            current = []
        current.append(line.strip())
    found.append(" ".join(current))
    return [re.sub(r'\s+', ' ', e) for e in found if e.strip()]


def listed(message, page_entries):
    # Punctuation alone between two conversions ("%s.%d") is the page's one
    # placeholder ("name").
    pieces = [re.sub(r'\s+', ' ', p).strip() for p in CONVERSION.split(message.replace("%%", "%"))]
    words = [re.escape(p) for p in pieces if re.search(r'[A-Za-z0-9]', p)]
    pattern = re.compile(r'.+?'.join(words))
    return any(pattern.search(e) for e in page_entries)


failures = 0
for page, patterns in PAGES.items():
    lint = subprocess.run(["mandoc", "-Tlint", "-W", "warning", str(src / "man" / page)], capture_output=True,
                          text=True)
    if lint.returncode != 0 or lint.stdout or lint.stderr:
        print(f"FAILED: {page}: mandoc -Tlint: {lint.stdout}{lint.stderr}")
        failures += 1
    page_entries = entries(src / "man" / page)
    if page_entries is None:
        print(f"FAILED: {page} has no DIAGNOSTICS section")
        failures += 1
        continue
    seen = set()
    for pattern in patterns:
        for path in sorted(src.glob(pattern)):
            for message in messages(path):
                if message in seen or message in NOT_PRINTED.get(page, ()):
                    continue
                seen.add(message)
                if not listed(message, page_entries):
                    print(f"FAILED: {page}: {path.relative_to(src)} can print {message!r}, which its DIAGNOSTICS "
                          f"does not list")
                    failures += 1
    print(f"{page}: {len(seen)} messages checked")
sys.exit(1 if failures else 0)
