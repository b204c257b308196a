#!/usr/bin/env python3
"""Runs two builds of ws_fanout_bench in turn, several rounds, and prints the median
messages/s per client count side by side.

    compare.py BEFORE_BINARY AFTER_BINARY [rounds] [min_time]
"""
import json
import os
import statistics
import subprocess
import sys


def run(binary, min_time):
    # Only the figures count: an older build may fail while it exits, after printing them.
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=" + min_time],
                         capture_output=True, text=True).stdout
    return {int(b["clients"]): b["items_per_second"] for b in json.loads(out)["benchmarks"]}


def main():
    before, after = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    min_time = sys.argv[4] if len(sys.argv) > 4 else "1"
    runs = {"before": [], "after": []}
    loads = []
    for r in range(rounds):
        for name, binary in (("before", before), ("after", after)) if r % 2 == 0 else (("after", after), ("before", before)):
            loads.append(os.getloadavg()[0])
            runs[name].append(run(binary, min_time))
    print("load average (1 min) during the runs: %.1f to %.1f" % (min(loads), max(loads)))
    print("| clients | before msg/s | after msg/s | after/before |")
    print("| --- | --- | --- | --- |")
    for n in sorted(runs["before"][0]):
        b = statistics.median(x[n] for x in runs["before"])
        a = statistics.median(x[n] for x in runs["after"])
        print("| %d | %.1f k | %.1f k | %.2f |" % (n, b / 1000, a / 1000, a / b))
        print("|   runs | %s | %s | |" % (" ".join("%.1f" % (x[n] / 1000) for x in runs["before"]),
                                        " ".join("%.1f" % (x[n] / 1000) for x in runs["after"])))


if __name__ == "__main__":
    main()
