#!/usr/bin/env python3
"""Ratios of bench_mss_decrypt runs: the module's time over libcrypto's on
the same blocks, per run (medians of its repetitions), and their median.
  python3 bench/mss_ratios.py run1.json [run2.json ...]"""
import json
import statistics
import sys

REFERENCE = "BM_RsaPrivateDecryptNoPadding"
OURS = ["BM_MssRsaDecrypt_Pkcs8", "BM_MssRsaDecrypt_Blob"]


def medians(path):
    with open(path) as f:
        data = json.load(f)
    found = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            found[b["run_name"]] = b["real_time"]
    return found


ratios = {name: [] for name in OURS}
for path in sys.argv[1:]:
    m = medians(path)
    line = [path, "reference %.0f us" % m[REFERENCE]]
    for name in OURS:
        ratio = m[name] / m[REFERENCE]
        ratios[name].append(ratio)
        line.append("%s %.0f us %.2fx" % (name.split("_")[-1], m[name], ratio))
    print(", ".join(line))
for name in OURS:
    values = ratios[name]
    print("%s: median %.2fx (%.2fx to %.2fx)" % (name, statistics.median(values), min(values),
                                                max(values)))
