"""Prints register runs built by pymodbus's BinaryPayloadBuilder, one per line:
code <TAB> value text <TAB> run as hex. Run with Debian's /usr/bin/python3."""
import random
import struct
import sys

from pymodbus.constants import Endian
from pymodbus.payload import BinaryPayloadBuilder

B, L = Endian.Big, Endian.Little

# code: (builder method, byte order within words, word order)
CODES = {
    2: ("add_16bit_uint", B, B), 3: ("add_16bit_int", B, B),
    22: ("add_16bit_uint", L, B), 23: ("add_16bit_int", L, B),
    4: ("add_32bit_uint", B, B), 5: ("add_32bit_int", B, B),
    6: ("add_32bit_uint", B, L), 7: ("add_32bit_int", B, L),
    24: ("add_32bit_uint", L, L), 25: ("add_32bit_int", L, L),
    34: ("add_32bit_uint", L, B),
    8: ("add_32bit_float", B, B), 9: ("add_32bit_float", B, L),
    21: ("add_32bit_float", L, L), 35: ("add_32bit_float", L, B),
    10: ("add_64bit_uint", L, L), 11: ("add_64bit_int", L, L),
    12: ("add_64bit_uint", L, B), 13: ("add_64bit_int", L, B),
    14: ("add_64bit_float", L, L), 15: ("add_64bit_float", L, B),
    36: ("add_64bit_float", B, L), 37: ("add_64bit_float", B, B),
}

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 7)


def values(method):
    bits = int(method.split("_")[1][:2])
    if method.endswith("uint"):
        top = 2 ** bits - 1
        return [0, 1, top, top // 3] + [rng.randint(0, top) for _ in range(4)]
    if method.endswith("int"):
        lo, hi = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
        return [lo, -1, 0, hi] + [rng.randint(lo, hi) for _ in range(4)]
    out = [1.5, -0.1, 123456.789, 1e-30, -3.0e30]
    out += [rng.uniform(-1e6, 1e6) for _ in range(3)]
    if bits == 32:  # values a single-precision register holds exactly
        out = [struct.unpack(">f", struct.pack(">f", v))[0] for v in out]
    return out


for code, (method, bo, wo) in sorted(CODES.items()):
    for v in values(method):
        b = BinaryPayloadBuilder(byteorder=bo, wordorder=wo)
        getattr(b, method)(v)
        print(f"{code}\t{v!r}\t{b.to_string().hex()}")
