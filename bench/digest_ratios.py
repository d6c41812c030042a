#!/usr/bin/env python3
"""Throughput ratios of the cipher library's digests to libcrypto's EVP.

Reads the JSON that bench_digest writes with
  --benchmark_repetitions=N --benchmark_report_aggregates_only=true
  --benchmark_out=FILE --benchmark_out_format=json
and prints a Markdown table of median throughputs and ratios (ours / theirs;
above 1 means faster than libcrypto).
"""
import json
import sys

from cipher_ratios import print_build

GOALS = {("Sha256", "65536"): 0.7, ("Sha512", "65536"): 0.9}  # (digest, size) -> smallest ratio allowed


def main(path):
    with open(path) as source:
        report = json.load(source)
    rates = {}
    for run in report["benchmarks"]:
        if run.get("aggregate_name", "median") != "median":
            continue
        name = run.get("run_name", run["name"])
        digest_library, size = name[len("BM_"):].split("/")[:2]
        digest, library = digest_library.rsplit("_", 1)
        rates[(digest, library, size)] = run["bytes_per_second"] / 2**20
    print_build(path)
    print("| digest | size | ours MiB/s | libcrypto MiB/s | ours/libcrypto | goal |")
    print("|---|---|---|---|---|---|")
    rows = sorted({(d, s) for d, lib, s in rates if lib == "Vrisk"},
                  key=lambda row: (row[0], int(row[1])))
    for digest, size in rows:
        ours = rates[(digest, "Vrisk", size)]
        theirs = rates.get((digest, "OpenSsl", size))
        ratio = ours / theirs if theirs else None
        goal = GOALS.get((digest, size))
        verdict = ""
        if goal is not None and ratio is not None:
            verdict = f">= {goal}x: {'met' if ratio >= goal else 'NOT met'}"
        print(f"| {digest} | {size} | {ours:.0f} | {theirs:.0f} | {ratio:.2f} | {verdict} |")


if __name__ == "__main__":
    main(sys.argv[1])
