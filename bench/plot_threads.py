#!/usr/bin/python3
"""Draws the threads section of run_bench.py's results.json: diff time against
threads (one line per pair) and against the old file's size (one line per
thread count).

    bench/plot_threads.py RESULTS.json OUT.png     (needs python3-matplotlib)
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

MIB = 1 << 20


def main():
    rows = json.load(open(sys.argv[1]))["threads"]
    counts = sorted(int(t) for t in rows[0]["diff"])
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    for r in rows:
        left.plot(counts, [r["diff"][str(t)]["seconds"] for t in counts], marker="o", label=r["pair"])
    left.set_xscale("log", base=2)
    left.set_yscale("log")
    left.set_xticks(counts, [str(t) for t in counts])
    left.set_xlabel("threads")
    left.set_ylabel("packdiff diff, seconds")
    left.legend(fontsize=7)
    ordered = sorted(rows, key=lambda r: r["old_bytes"])
    for t in counts:
        right.plot([r["old_bytes"] / MIB for r in ordered], [r["diff"][str(t)]["seconds"] for r in ordered],
                   marker="o", linestyle="none", label="-T %d" % t)
    right.set_xscale("log")
    right.set_yscale("log")
    right.set_xlabel("old file, MiB")
    right.set_ylabel("packdiff diff, seconds")
    right.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
