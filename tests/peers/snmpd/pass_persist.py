#!/usr/bin/env python3
"""Values of the types that snmpd's override lines do not serve, for snmpd's
pass_persist: answers get, getnext and set on stdin/stdout. A set of the
row's own type is kept; another type is refused as wrong-type."""
import sys

BASE = (1, 3, 6, 1, 4, 1, 424242, 2)
ROWS = {
    1: ["counter", "4000000000"],
    2: ["gauge", "42"],
    3: ["timeticks", "12345"],
    4: ["ipaddress", "10.1.2.3"],
    5: ["objectid", ".1.3.6.1.2.1"],
    6: ["octet", "61 62 ff"],
    7: ["counter64", "18446744073709551615"],
    8: ["string", "abc"],
    9: ["integer", "-5"],
}


def text(oid):
    return "." + ".".join(str(x) for x in oid)


def parse(s):
    return tuple(int(x) for x in s.strip().strip(".").split(".") if x)


def reply(*lines):
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()


def main():
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "PING":
            reply("PONG")
            continue
        if not cmd:
            continue
        oid = parse(sys.stdin.readline())
        if cmd == "set":
            kind, _, value = sys.stdin.readline().strip().partition(" ")
            row = ROWS.get(oid[-1]) if oid[:-1] == BASE else None
            if row is None:
                reply("not-writable")
            elif kind != row[0]:
                reply("wrong-type")
            else:
                row[1] = value.strip('"')
                reply("DONE")
            continue
        keys = sorted(BASE + (k,) for k in ROWS)
        if cmd == "get":
            found = [k for k in keys if k == oid]
        else:
            found = [k for k in keys if k > oid]
        if found:
            k = found[0]
            reply(text(k), *ROWS[k[-1]])
        else:
            reply("NONE")


if __name__ == "__main__":
    main()
