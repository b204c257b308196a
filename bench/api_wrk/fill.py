#!/usr/bin/python3
"""Fills a running collector over HTTP: 100 instances, 100 device models, 100 devices, 100 points per device."""
import http.client
import json
import sys

port = int(sys.argv[1]) if len(sys.argv) > 1 else 8820
with_points = "--no-points" not in sys.argv[2:]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)


def post(path, body):
    global conn
    try:
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        r = conn.getresponse()
    except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
        # the server may close a kept-alive connection; adds are not repeated when answered
        conn.close()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        r = conn.getresponse()
    data = r.read()
    if r.status != 200 or json.loads(data).get("code") != 200:
        sys.exit("%s %s -> %d %s" % (path, body, r.status, data[:200]))


for i in range(100):
    post("/pi/add", {"name": "pi%d" % i, "code": "pi-%d" % i, "protocol": "modbus", "modType": "tcp",
                     "ip": "127.0.0.1", "port": str(20000 + i), "timeout": 300, "period": 1000, "state": 0})
for m in range(100):
    post("/deviceModel/add", {"name": "model%d" % m, "code": "model-%d" % m, "protocol": "modbus"})
for d in range(100):
    post("/device/add", {"name": "dev%d" % d, "code": "dev-%d" % d, "piCode": "pi-%d" % d, "slaveId": "1",
                         "state": 0})
    for p in range(100 if with_points else 0):
        post("/point/add", {"name": "p%d" % p, "code": "p%d" % p, "deviceCode": "dev-%d" % d, "function": "03",
                            "start": p, "length": 1, "dataType": 2})
