#!/usr/bin/env python3
"""Peak memory and time of `packdiff apply` on the corpus pairs, beside
xdelta3 -d and zstd -d --patch-from, and beside another build's apply.

Peak anonymous memory: RssAnon of /proc/PID/status sampled every 0.5 ms
while the command runs (heap and stacks; the mapped old file and the page
cache are file-backed and not counted).  Peak RSS: ru_maxrss of the child, as
/usr/bin/time gives it.  Time: the median of --runs runs, the builds taking
turns in each round, so that their ratio comes from one run.

    bench/apply_memory.py --tool build/bench/cli/packdiff \
        [--before OTHER/packdiff] [--corpus /work/corpus] [--runs 3]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time


def measure(cmd):
    """(seconds, peak RssAnon KiB, peak RSS KiB, status) of one run."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak_anon = 0
    status_path = "/proc/%d/status" % proc.pid
    while True:
        try:
            with open(status_path) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        peak_anon = max(peak_anon, int(line.split()[1]))
                        break
        except OSError:
            pass
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            return time.monotonic() - start, peak_anon, usage.ru_maxrss, status
        time.sleep(0.0005)


def pairs(corpus):
    with open(os.path.join(corpus, "pairs.tsv")) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            yield row["id"], os.path.join(corpus, row["id"], "old"), os.path.join(corpus, row["id"], "new")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--before")
    ap.add_argument("--corpus", default="/work/corpus")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", default="1,8")
    args = ap.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    work = tempfile.mkdtemp(prefix="apply-memory-")
    print("| pair | new MiB | " + " | ".join("T%d anon / RSS MiB" % t for t in counts) +
          " | xdelta3 -d anon / RSS | zstd -d anon / RSS | " +
          " | ".join("T%d s: now / before (ratio)" % t for t in counts) + " |")
    print("|---" * (2 + 2 * len(counts) + 2) + "|")
    for name, old, new in pairs(args.corpus):
        p = lambda leaf: os.path.join(work, leaf)
        subprocess.run([args.tool, "diff", "-q", "-f", "-T", "8", old, new, p("us.patch")], check=True)
        subprocess.run(["xdelta3", "-e", "-f", "-s", old, new, p("x.patch")], check=True)
        subprocess.run(["zstd", "-q", "-f", "-19", "--long=31", "--patch-from=" + old, new, "-o",
                        p("z.patch")], check=True)
        new_mib = os.path.getsize(new) / 2**20
        cells, times = [], []
        for t in counts:
            now_cmd = [args.tool, "apply", "-q", "-f", "-T", str(t), old, p("us.new"), p("us.patch")]
            runs_now, runs_before, anon, rss = [], [], 0, 0
            for _ in range(args.runs):
                s, a, r, st = measure(now_cmd)
                assert st == 0, now_cmd
                assert subprocess.run(["cmp", "-s", p("us.new"), new]).returncode == 0, name
                runs_now.append(s)
                anon, rss = max(anon, a), max(rss, r)
                if args.before:
                    before_cmd = [args.before] + now_cmd[1:]
                    runs_before.append(measure(before_cmd)[0])
            cells.append("%.1f / %.1f" % (anon / 1024, rss / 1024))
            now_s = statistics.median(runs_now)
            if args.before:
                before_s = statistics.median(runs_before)
                times.append("%.3f / %.3f (%.2f)" % (now_s, before_s, now_s / before_s))
            else:
                times.append("%.3f" % now_s)
        peers = []
        for cmd in (["xdelta3", "-d", "-f", "-s", old, p("x.patch"), p("x.new")],
                    ["zstd", "-q", "-d", "-f", "--long=31", "--patch-from=" + old, p("z.patch"), "-o",
                     p("z.new")]):
            _, a, r, st = measure(cmd)
            assert st == 0, cmd
            peers.append("%.1f / %.1f" % (a / 1024, r / 1024))
        print("| %s | %.1f | %s | %s | %s |" % (name, new_mib, " | ".join(cells), " | ".join(peers),
                                                 " | ".join(times)), flush=True)
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
