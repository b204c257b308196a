#!/usr/bin/python3
"""A v1/v2c test agent on loopback UDP that sends answers ahead of the requests.

Every GET is answered with INTEGER <good> for each of its names, after <stray>
answers (default 0) with request ids that were never sent and INTEGER <wrong>.
After the answer to request number <after> (default 1) it sends <count> further
answers, carrying the next <count> request ids and INTEGER <wrong>. One line per
event on standard output:
    PORT <n>                 listening
    REQ <reqid>              a request received
    AHEAD <first> <last>     the ahead-sent answers are out

    ahead_agent.py <good> <wrong> <count> [<after> [<stray>]]
"""

import socket
import sys


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + head + body


def integer(v):
    return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def read_tlv(data, i):
    tag = data[i]
    n = data[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[i:i + k], "big")
        i += k
    return tag, data[i:i + n], i + n


def parse_request(data):
    """(version, community, reqid, names) of a GET message."""
    _, msg, _ = read_tlv(data, 0)
    _, version, i = read_tlv(msg, 0)
    _, community, i = read_tlv(msg, i)
    tag, pdu, _ = read_tlv(msg, i)
    if tag != 0xA0:
        return None
    _, reqid, j = read_tlv(pdu, 0)
    _, _, j = read_tlv(pdu, j)  # error status
    _, _, j = read_tlv(pdu, j)  # error index
    _, binds, _ = read_tlv(pdu, j)
    names, k = [], 0
    while k < len(binds):
        _, bind, k = read_tlv(binds, k)
        _, name, _ = read_tlv(bind, 0)
        names.append(name)
    return (int.from_bytes(version, "big"), community, int.from_bytes(reqid, "big", signed=True), names)


def response(version, community, reqid, names, value):
    binds = b"".join(tlv(0x30, tlv(0x06, n) + integer(value)) for n in names)
    pdu = tlv(0xA2, integer(reqid) + integer(0) + integer(0) + tlv(0x30, binds))
    return tlv(0x30, integer(version) + tlv(0x04, community) + pdu)


def main():
    good, wrong, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    after = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    stray = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    emit("PORT %d" % sock.getsockname()[1])
    seen = 0
    while True:
        data, peer = sock.recvfrom(65535)
        try:
            req = parse_request(data)
        except (IndexError, ValueError):
            continue
        if req is None:
            continue
        version, community, reqid, names = req
        seen += 1
        emit("REQ %d" % reqid)
        for k in range(stray):
            sock.sendto(response(version, community, (reqid + 1000 + k) & 0x7FFFFFFF, names, wrong), peer)
        sock.sendto(response(version, community, reqid, names, good), peer)
        if seen == after and count > 0:
            for k in range(1, count + 1):
                sock.sendto(response(version, community, reqid + k, names, wrong), peer)
            emit("AHEAD %d %d" % (reqid + 1, reqid + count))


if __name__ == "__main__":
    main()
