#!/usr/bin/env python3
"""The tests' one JSON check: a document is strict UTF-8 and one JSON value.

usage: strict_json.py DOCUMENT...
Prints why the first document that fails does not pass and exits 1; silent with status 0
when all pass. probe_compare.py reads documents through load() as well.
"""
import json
import sys


def load(raw):
    """The JSON value of the bytes `raw`, read the way a strict parser reads them."""
    # json.loads on bytes decodes with surrogatepass, which lets encoded surrogates through.
    raw.decode("utf-8")
    return json.loads(raw)


def main(paths):
    for path in paths:
        with open(path, "rb") as f:
            raw = f.read()
        try:
            load(raw)
        except ValueError as e:  # UnicodeDecodeError and JSONDecodeError alike
            print(f"{path}: {e}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
