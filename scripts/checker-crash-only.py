#!/usr/bin/env python3
"""Exit 0 when every failed test in a ctest JUnit file passed all its own cases and failed
only because the leak checker crashed at exit; exit 1 otherwise (or when nothing failed)."""
import sys
import xml.etree.ElementTree as ET

CHECKER_CRASH = "LeakSanitizer has encountered a fatal error"
ALL_PASSED = "[  PASSED  ]"
OWN_FAILURE = ("[  FAILED  ]", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
               "runtime error:")


def main(path):
    failed = [case for case in ET.parse(path).getroot().iter("testcase")
              if case.get("status") == "fail"]
    if not failed:
        return 1
    for case in failed:
        out = case.findtext("system-out") or ""
        if CHECKER_CRASH not in out or ALL_PASSED not in out or any(
                mark in out for mark in OWN_FAILURE):
            print(f"{case.get('name')}: a failure of its own", file=sys.stderr)
            return 1
    print("\n".join(case.get("name") for case in failed))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
