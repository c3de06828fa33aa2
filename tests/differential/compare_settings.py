#!/usr/bin/env python3
"""Reads generated settings files with `kelbaru-check --dump-json` and with Python's configparser and
fails on any difference in sections, keys, values, fetch failures or load failures.

Usage: compare_settings.py --checker PATH [--first-seed N] [--count N] [--keep DIR] [--show N]
A failing seed is rerun alone with --first-seed SEED --count 1; the hand-written files always run first.
"""

import argparse
import configparser
import json
import os
import subprocess
import sys
import tempfile

import ini_cases


def read_with_configparser(path):
    """What configparser with its default options makes of the file: the dump's shape, or an error."""
    parser = configparser.ConfigParser()
    try:
        # read() passes over a file that does not exist, as our loader does.
        parser.read(path, encoding="utf-8-sig")
    except (configparser.Error, UnicodeDecodeError) as error:
        return {"error": "%s: %s" % (type(error).__name__, error)}
    sections = {}
    for section in parser.sections():
        values = {}
        for key in parser.options(section):
            try:
                values[key] = parser.get(section, key)
            except configparser.Error:
                values[key] = None
        sections[section] = values
    return {"sections": sections}


def _unique_keys(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("JSON object with a repeated key: %r" % keys)
    return dict(pairs)


def read_with_checker(checker, path):
    """The checker's dump, or a description of why its output is not a dump."""
    run = subprocess.run([checker, "--dump-json", path], capture_output=True, timeout=60)
    try:
        dump = json.loads(run.stdout.decode("utf-8"), object_pairs_hook=_unique_keys)
    except (UnicodeDecodeError, ValueError) as error:
        return {"broken": "no JSON (%s), exit %d, stdout %r, stderr %r" % (error, run.returncode, run.stdout,
                                                                          run.stderr)}
    expected_exit = 2 if "error" in dump else 0
    if run.returncode != expected_exit or set(dump) not in ({"error"}, {"sections"}):
        return {"broken": "exit %d with %r" % (run.returncode, dump)}
    return dump


def differences(ours, theirs):
    """Human-readable lines naming each difference; empty when the two readings agree."""
    if "broken" in ours:
        return [ours["broken"]]
    if ("error" in ours) != ("error" in theirs):
        if "error" in ours:
            return ["load failed here only: %s" % ours["error"]]
        return ["load failed in configparser only: %s" % theirs["error"]]
    if "error" in ours:
        return []
    lines = []
    mine, python = ours["sections"], theirs["sections"]
    for name in sorted(set(mine) | set(python)):
        if name not in mine or name not in python:
            lines.append("section %r only %s" % (name, "here" if name in mine else "in configparser"))
            continue
        for key in sorted(set(mine[name]) | set(python[name])):
            if key not in mine[name] or key not in python[name]:
                lines.append("[%s] key %r only %s" % (name, key, "here" if key in mine[name] else "in configparser"))
            elif mine[name][key] != python[name][key]:
                lines.append("[%s] %s: here %r, configparser %r" % (name, key, mine[name][key], python[name][key]))
    return lines


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--checker", required=True, help="path of kelbaru-check")
    options.add_argument("--first-seed", type=int, default=1000)
    options.add_argument("--count", type=int, default=400)
    options.add_argument("--keep", help="directory that receives a copy of every file that reads differently")
    options.add_argument("--show", type=int, default=10, help="how many failures to print in full")
    args = options.parse_args()

    failures = 0
    loads_failed = 0
    fetches_failed = 0
    with tempfile.TemporaryDirectory() as work:
        missing = os.path.join(work, "no_such_file.ini")
        missing_diff = differences(read_with_checker(args.checker, missing), read_with_configparser(missing))
        if missing_diff:
            failures += 1
            print("missing file: " + "; ".join(missing_diff))

        cases = [ini_cases.Case("hand-written %d" % i, data, []) for i, data in enumerate(ini_cases.HAND_WRITTEN)]
        cases += (ini_cases.generate(seed) for seed in range(args.first_seed, args.first_seed + args.count))
        for case in cases:
            path = os.path.join(work, "case.ini")
            with open(path, "wb") as out:
                out.write(case.data)
            theirs = read_with_configparser(path)
            ours = read_with_checker(args.checker, path)
            if "error" in theirs:
                loads_failed += 1
            else:
                fetches_failed += sum(v is None for s in theirs["sections"].values() for v in s.values())
            found = differences(ours, theirs)
            if not found:
                continue
            failures += 1
            if args.keep:
                os.makedirs(args.keep, exist_ok=True)
                with open(os.path.join(args.keep, "%s.ini" % case.label.replace(" ", "_")), "wb") as out:
                    out.write(case.data)
            if failures <= args.show:
                print("=== %s (features: %s)" % (case.label, ", ".join(case.features) or "-"))
                print("file: %r" % case.data)
                for line in found:
                    print("  " + line)
                print("  here:         " + json.dumps(ours, ensure_ascii=False))
                print("  configparser: " + json.dumps(theirs, ensure_ascii=False))

    print("%d files, %d read differently; configparser failed %d loads and %d fetches"
          % (len(ini_cases.HAND_WRITTEN) + args.count, failures, loads_failed, fetches_failed))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
