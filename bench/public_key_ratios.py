#!/usr/bin/env python3
"""Time ratios of the cipher library's public-key operations to libcrypto's.

Reads the JSON that bench_public_key writes with
  --benchmark_repetitions=N --benchmark_report_aggregates_only=true
  --benchmark_out=FILE --benchmark_out_format=json
and prints a Markdown table of median times and ratios (our time / theirs;
below 1 means faster than the reference). Given the files of several runs,
it prints each operation's ratio per run, their median and their spread.
"""
import statistics
import sys

from cipher_ratios import medians, print_build

GOALS = {  # (operation, size) -> largest time ratio allowed
    ("RsaSign", "2048"): 1.0,
    ("RsaVerify", "2048"): 1.5,
}
NAMES = {
    "RsaSign": "RSA sign, PKCS#1 v1.5 SHA-256 (CRT, blinded)",
    "RsaVerify": "RSA verify, e = 65537",
    "RsaPrivateRaw": "RSA raw private operation",
    "DsaSign": "DSA sign (160-bit q)",
    "DsaVerify": "DSA verify (160-bit q)",
    "DhAgree": "Diffie-Hellman agreement (ffdhe2048)",
}


def verdict(operation, size, ratio):
    goal = GOALS.get((operation, size))
    if goal is None or ratio is None:
        return ""
    return f"<= {goal}x: {'met' if ratio <= goal else 'missed'}"


def one_run(path):
    times = medians(path)
    print("| operation | bits | ours | OpenSSL | ours/OpenSSL | goal |")
    print("|---|---|---|---|---|---|")
    for operation in NAMES:
        for (op, library, size), (ours, unit) in sorted(times.items()):
            if op != operation or library != "Vrisk":
                continue
            theirs = times.get((op, "OpenSsl", size))
            ratio = ours / theirs[0] if theirs else None
            print(f"| {NAMES[op]} | {size} | {ours:.4g} {unit} | "
                  f"{f'{theirs[0]:.4g} {theirs[1]}' if theirs else '-'} | "
                  f"{f'{ratio:.2f}' if ratio else '-'} | {verdict(op, size, ratio)} |")


def several_runs(paths):
    runs = [medians(path) for path in paths]
    print("| operation | bits | ours/OpenSSL per run | median | spread | goal |")
    print("|---|---|---|---|---|---|")
    for operation in NAMES:
        sizes = sorted({size for op, library, size in runs[0]
                        if op == operation and library == "Vrisk"}, key=int)
        for size in sizes:
            ratios = [run[(operation, "Vrisk", size)][0] / run[(operation, "OpenSsl", size)][0]
                      for run in runs]
            median = statistics.median(ratios)
            print(f"| {NAMES[operation]} | {size} | {', '.join(f'{r:.2f}' for r in ratios)} | "
                  f"{median:.2f} | {min(ratios):.2f}-{max(ratios):.2f} | "
                  f"{verdict(operation, size, median)} |")


def main(paths):
    print_build(paths[0])
    if len(paths) == 1:
        one_run(paths[0])
    else:
        several_runs(paths)


if __name__ == "__main__":
    main(sys.argv[1:])
