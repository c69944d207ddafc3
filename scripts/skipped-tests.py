#!/usr/bin/env python3
"""Prints one line "skipped: <test>: <reason>" for each skipped test of a CTest JUnit report.

The reason is what the test gave GTEST_SKIP(): the lines between gtest's "<file>:<line>: Skipped"
and "[  SKIPPED ]" in the test's output; for a test that CTest itself did not run, CTest's note.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

SKIP_START = re.compile(r"^.*:\d+: Skipped$")


def gtest_reason(output):
    lines = output.splitlines()
    for index, line in enumerate(lines):
        if not SKIP_START.match(line):
            continue
        reason = []
        for text in lines[index + 1:]:
            if text.startswith("[  SKIPPED ]"):
                break
            if text.strip():
                reason.append(text.strip())
        return " ".join(reason) or "no reason given"
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: skipped-tests.py CTEST_JUNIT_XML")
    for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None:
            continue
        reason = gtest_reason(case.findtext("system-out") or "")
        if reason is None:
            reason = skipped.get("message") or "no reason given"
        print(f"skipped: {case.get('name')}: {reason}")


if __name__ == "__main__":
    main()
