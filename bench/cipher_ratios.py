#!/usr/bin/env python3
"""Ratios of the cipher library's big-number timings to GMP and OpenSSL.

Reads the JSON that bench_bignum writes with
  --benchmark_repetitions=N --benchmark_report_aggregates_only=true
  --benchmark_out=FILE --benchmark_out_format=json
and prints a Markdown table of median times and ratios (ours / theirs;
below 1 means faster than the reference).
"""
import json
import sys

GOALS = {  # (operation, size) -> (reference, largest ratio allowed)
    ("ModExpConstTime", "2048"): ("OpenSsl", 1.1),
    ("Mul", "64"): ("Gmp", 1.0),
    ("MulKaratsuba", "64"): ("Gmp", 1.0),
}
REFERENCE_OPERATION = {"MulKaratsuba": "Mul", "SqrKaratsuba": "Sqr",
                       "ModExpConstTimeLimbs": "ModExpConstTime"}


def medians(path):
    with open(path) as source:
        report = json.load(source)
    times = {}
    for run in report["benchmarks"]:
        if run.get("aggregate_name", "median") != "median":
            continue
        name = run["run_name"] if "run_name" in run else run["name"]
        operation_library, size = name[len("BM_"):].split("/")[:2]
        operation, library = operation_library.rsplit("_", 1)
        times[(operation, library, size)] = (run["real_time"], run["time_unit"])
    return times


def print_build(path):
    """The build the benchmark ran on, from the context its program records."""
    with open(path) as source:
        context = json.load(source).get("context", {})
    print(f"Build: {context.get('build_type', 'unknown')}; flags: {context.get('build_flags', 'unknown')}")
    print()


def main(path):
    times = medians(path)
    print_build(path)
    print("| operation | size | ours | GMP | OpenSSL | ours/GMP | ours/OpenSSL | goal |")
    print("|---|---|---|---|---|---|---|---|")
    rows = sorted({(op, size) for op, library, size in times if library == "Vrisk"},
                  key=lambda row: (row[0], int(row[1])))
    for operation, size in rows:
        ours, unit = times[(operation, "Vrisk", size)]
        reference = REFERENCE_OPERATION.get(operation, operation)
        cells, ratios = [], {}
        for library in ("Gmp", "OpenSsl"):
            theirs = times.get((reference, library, size))
            cells.append(f"{theirs[0]:.4g} {theirs[1]}" if theirs else "-")
            ratios[library] = ours / theirs[0] if theirs else None
        goal = ""
        if (operation, size) in GOALS:
            library, limit = GOALS[(operation, size)]
            met = ratios[library] is not None and ratios[library] <= limit
            goal = f"<= {limit}x {library}: {'met' if met else 'NOT met'}"
        ratio_cells = [f"{r:.2f}" if r is not None else "-" for r in ratios.values()]
        print(f"| {operation} | {size} | {ours:.4g} {unit} | {cells[0]} | {cells[1]} | "
              f"{ratio_cells[0]} | {ratio_cells[1]} | {goal} |")


if __name__ == "__main__":
    main(sys.argv[1])
