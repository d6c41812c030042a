#!/usr/bin/env python3
"""Time ratios of the cipher library's public-key operations to libcrypto's.

Reads the JSON that bench_public_key writes with
  --benchmark_repetitions=N --benchmark_report_aggregates_only=true
  --benchmark_out=FILE --benchmark_out_format=json
and prints a Markdown table of median times and ratios (our time / theirs;
below 1 means faster than the reference).
"""
import sys

from cipher_ratios import medians

GOALS = {  # (operation, size) -> largest time ratio allowed
    ("RsaSign", "2048"): 1.3,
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


def main(path):
    times = medians(path)
    print("| operation | bits | ours | OpenSSL | ours/OpenSSL | goal |")
    print("|---|---|---|---|---|---|")
    for operation in NAMES:
        for (op, library, size), (ours, unit) in sorted(times.items()):
            if op != operation or library != "Vrisk":
                continue
            theirs = times.get((op, "OpenSsl", size))
            ratio = ours / theirs[0] if theirs else None
            goal = GOALS.get((op, size))
            verdict = ""
            if goal is not None and ratio is not None:
                verdict = f"<= {goal}x: {'met' if ratio <= goal else 'missed'}"
            print(f"| {NAMES[op]} | {size} | {ours:.4g} {unit} | "
                  f"{f'{theirs[0]:.4g} {theirs[1]}' if theirs else '-'} | "
                  f"{f'{ratio:.2f}' if ratio else '-'} | {verdict} |")


if __name__ == "__main__":
    main(sys.argv[1])
