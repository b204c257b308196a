#!/usr/bin/env python3
"""Writes float_text_fixture.txt: single-precision bit patterns and their shortest
round-trip text in plain decimal notation.

Works apart from the collector's formatter: the value is taken exactly, candidates of
p significant digits come from Python's correctly rounded '%.*e' and their neighbours,
libc's strtof says which read back to the same single value, and the nearest of the
shortest ones wins (ties to an even last digit).

    python3 float_text_fixture.py > float_text_fixture.txt
"""
import ctypes
import random
import struct
from decimal import Decimal
from fractions import Fraction

libc = ctypes.CDLL(None)
libc.strtof.restype = ctypes.c_float
libc.strtof.argtypes = [ctypes.c_char_p, ctypes.c_void_p]


def bits_of(f):
    return struct.unpack("<I", struct.pack("<f", f))[0]


def reads_back(text, bits):
    return bits_of(libc.strtof(text.encode(), None)) == bits


def shortest(bits):
    value = struct.unpack("<f", struct.pack("<I", bits))[0]  # exact in a double
    sign = "-" if bits >> 31 else ""
    x = abs(Fraction(value))
    if x == 0:
        return sign + "0"
    for p in range(1, 10):
        mantissa, exp = ("%.*e" % (p - 1, abs(value))).split("e")
        m = int(mantissa.replace(".", ""))
        scale = int(exp) - (p - 1)
        found = []
        for cand in (m - 1, m, m + 1):
            if cand <= 0:
                continue
            text = "%de%d" % (cand, scale)
            if reads_back(text, bits & 0x7FFFFFFF):
                found.append((abs(Fraction(cand) * Fraction(10) ** scale - x), cand % 2, text))
        if found:
            found.sort()
            plain = format(Decimal(found[0][2]).normalize(), "f")
            return sign + plain
    raise AssertionError("no text reads back for %08X" % bits)


def patterns():
    rnd = random.Random(20261217)
    seen = set()
    special = [0x00000000, 0x80000000, 0x7F7FFFFF, 0xFF7FFFFF, 0x00800000, 0x007FFFFF,
               bits_of(3e10), bits_of(123456789.0), bits_of(16777217.0), bits_of(0.1)]
    special += list(range(1, 17)) + [0x80000001]              # smallest subnormals
    special += [e << 23 for e in range(1, 255)]               # powers of two
    special += [(e << 23) | 0x7FFFFF for e in range(0, 255)]  # just below them
    out = []
    for b in special:
        if b not in seen:
            seen.add(b)
            out.append(b)
    while len(out) < 3000:
        b = rnd.getrandbits(32)
        if (b >> 23) & 0xFF == 0xFF or b in seen:  # NaN and the infinities have names
            continue
        seen.add(b)
        out.append(b)
    return out


if __name__ == "__main__":
    for b in patterns():
        print("%08X %s" % (b, shortest(b)))
