#!/usr/bin/env python3
"""Compares our whole-number reading (through whole_number_probe) with Python's int() on a table of
texts users might write, plus random texts built from the same parts with a fixed seed.

int() accepts every decimal digit of Unicode; only ASCII and full-width digits are put to it here.
Our one intended difference: a number outside the signed 64-bit range is an error here.

Usage: compare_whole_numbers.py --probe PATH [--seed N] [--count N]
"""

import argparse
import random
import subprocess
import sys

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

TABLE = [
    # plain digits and signs
    "0", "7", "42", "007", "00", "-0", "+0", "-1", "+1", "+-1", "-+1", "--1", "++1", "+", "-",
    # full-width digits and signs
    "０", "１２", "-１２", "+１", "1２3", "０７", "＋１", "－１", "\u22121",
    # blanks around and inside
    " 5", "5 ", "\t5\t", "\n5\n", "\u30005\u3000", "\u3000-5", "-\u30005", "- 5", "+ 5", "5 0", "5\u30000",
    "\xa05", "\u20035\u2003", "\x0b5\x0c", "\x1c5", "5\x1f", "\x855", "5\u2028", "\u200b5",
    # underscores in every position
    "_", "_1", "1_", "1_0", "1__0", "1_0_0", "1_000_000", "+_1", "-_1", "_-1", "-1_0", "0_0", "1_０", "１_０", "_１",
    "１_", "1_ ", " _1", "1 _0", "1_\u30000",
    # not numbers
    "", " ", "\u3000", "1.0", "1.", ".5", "1e3", "10分", "10 min", "0x10", "1,000", "１，０００", "one", "0b1", "Ⅻ",
    # the ends of the 64-bit range, and just past them
    "9223372036854775807", "-9223372036854775808", "+9223372036854775807", "9223372036854775808",
    "-9223372036854775809", "9_223_372_036_854_775_807", "９２２３３７２０３６８５４７７５８０７",
    "－９２２３３７２０３６８５４７７５８０８", "-９２２３３７２０３６８５４７７５８０８", "０００００００００００００００００９２２３３７２０３６８５４７７５８０７",
    "00000000000000000000000000009223372036854775807", "18446744073709551616", "99999999999999999999999999",
]

ASCII_DIGITS = "0123456789"
WIDE_DIGITS = "".join(chr(0xFF10 + i) for i in range(10))
BLANKS = [" ", "\t", "\u3000", "\xa0", "\n"]
JUNK = [".", "e", "分", ",", "x", "+", "-"]


def random_text(rng):
    """A text made of the parts the table uses, mostly well-formed so that values get compared too."""
    digits = []
    for _ in range(rng.randint(1, 21)):
        digits.append(rng.choice(WIDE_DIGITS if rng.random() < 0.3 else ASCII_DIGITS))
        if rng.random() < 0.1:
            digits.append("_" * rng.choice([1, 1, 1, 2]))
    body = "".join(digits)
    if rng.random() < 0.05:
        body = "_" + body
    if rng.random() < 0.05:
        spot = rng.randint(0, len(body))
        body = body[:spot] + rng.choice(JUNK) + body[spot:]
    sign = rng.choice(["", "", "+", "-", "-"])

    def around():
        return "".join(rng.choice(BLANKS) for _ in range(rng.choice([0, 0, 0, 1, 2])))

    return around() + sign + body + around()


def expected_reading(text):
    """What int() reads, with our 64-bit bound applied: a decimal string or "error"."""
    try:
        value = int(text)
    except ValueError:
        return "error"
    return str(value) if INT64_MIN <= value <= INT64_MAX else "error"


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--probe", required=True, help="path of whole_number_probe")
    options.add_argument("--seed", type=int, default=4242)
    options.add_argument("--count", type=int, default=2000)
    args = options.parse_args()

    rng = random.Random(args.seed)
    texts = TABLE + [random_text(rng) for _ in range(args.count)]
    run = subprocess.run([args.probe] + texts, capture_output=True, check=True, timeout=60)
    readings = run.stdout.decode("utf-8").splitlines()
    if len(readings) != len(texts):
        print("probe answered %d lines for %d texts" % (len(readings), len(texts)))
        return 1

    failures = 0
    numbers = 0
    for index, (text, reading) in enumerate(zip(texts, readings)):
        expected = expected_reading(text)
        numbers += expected != "error"
        if reading != expected:
            failures += 1
            origin = "table" if index < len(TABLE) else "random, seed %d, #%d" % (args.seed, index - len(TABLE))
            print("%r (%s): here %s, int() %s" % (text, origin, reading, expected))
    print("%d texts (%d numbers), %d read differently" % (len(texts), numbers, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
