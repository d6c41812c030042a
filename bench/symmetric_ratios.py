#!/usr/bin/env python3
"""Throughput ratios of the cipher library's block ciphers to libcrypto's EVP.

Reads the JSON that bench_symmetric writes with
  --benchmark_repetitions=N --benchmark_report_aggregates_only=true
  --benchmark_out=FILE --benchmark_out_format=json
and prints a Markdown table of median times and ratios of throughput
(ours / OpenSSL; above 1 means faster than the reference).
"""
import sys

from cipher_ratios import medians, print_build

GOALS = {  # (operation, size) -> smallest throughput ratio allowed
    ("Aes128CbcDecrypt", "65536"): 0.95,
    ("Aes256CbcDecrypt", "65536"): 0.95,
}


def main(path):
    times = medians(path)
    print_build(path)
    print("| operation | size (bytes) | ours | OpenSSL | throughput ours/OpenSSL | goal |")
    print("|---|---|---|---|---|---|")
    rows = sorted({(op, size) for op, library, size in times if library == "Vrisk"},
                  key=lambda row: (row[0], int(row[1])))
    for operation, size in rows:
        ours, unit = times[(operation, "Vrisk", size)]
        theirs = times.get((operation, "OpenSsl", size))
        ratio = theirs[0] / ours if theirs else None
        goal = GOALS.get((operation, size))
        verdict = ""
        if goal is not None and ratio is not None:
            verdict = f">= {goal}x: {'met' if ratio >= goal else 'missed'}"
        print(f"| {operation} | {size} | {ours:.4g} {unit} | "
              f"{f'{theirs[0]:.4g} {theirs[1]}' if theirs else '-'} | "
              f"{f'{ratio:.2f}' if ratio else '-'} | {verdict} |")


if __name__ == "__main__":
    main(sys.argv[1])
