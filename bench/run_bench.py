#!/usr/bin/env python3
"""Whole-process benchmark of packdiff against its peers and its floors.

    bench/run_bench.py [--build DIR] [--corpus DIR] [--runs N] [--out DIR]
                       [--only corpus,scaling,pathological] [--pairs a,b]

For every corpus pair (fetched by bench/fetch_corpus.sh when missing) each
command runs N times (packdiff with -T 1 unless --threads says otherwise) (default 3) under /usr/bin/time -v; the table shows the
median wall time and the median peak RSS:

  packdiff diff / apply      the CLI of the build directory;
  reference diff                 the independent reference engine (packdiff_reference_diff),
                             whose patch must be byte-identical to ours;
  xdelta3 -9 -S lzma -B <old size> -e -s OLD NEW OUT   /  xdelta3 -d -s OLD PATCH OUT
  zstd --ultra -19 --long=31 --single-thread --patch-from=OLD NEW -o OUT
                                                     /  zstd -d --long=31 --patch-from=OLD PATCH -o OUT
  floor of diff              bzip2 -9 of the decompressed record stream;
  floor of apply             bzip2 -d of the patch body, plus reading the old
                             file and writing the new one.

Every rebuilt file is compared with the new file.  The scaling run cuts old
and new pairs of 1, 4, 16 and 64 MiB from biome-linux-x64; the pathological
run builds inputs made of long runs, periodic patterns and repeated random
blocks, each command under a timeout; with --path-threads 1,2,8,0 it times
the diff alone at each -T in turns and marks with (!) a -T > 1 slower than
1.1 x the -T 1 time + 0.05 s.  The threads section runs diff and apply on 1, 2, 4 and 8 threads
(--thread-counts) against xdelta3 -9 and the one-thread floors, and --plot
draws it.  The sort section times the suffix sort alone on every old file
(bench/sort_bench): one thread, the thread counts, and libdivsufsort when
the build found libdivsufsort-dev; with --huge-pages every sort works in
memory advised for huge pages, as the CLI's suffix array is.  The apply
section times apply alone (-T 1 and -T 0, and those of the --before build)
against zstd -d --patch-from, xdelta3 -d and bzip2 -d of the same body, on
every pair and on a generated near-identical 104 MiB pair; the diff section
times diff alone (-T 0 and -T 8, and those of the --before build) against
xdelta3 -9 on the same pairs, with the load average of each pair's rounds,
and checks that every build and -T wrote the same patch.  Prints markdown tables and writes them as JSON to OUT/results.json.
Python standard library only (matplotlib for --plot).
"""

import argparse
import json
import math
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 1 << 20
HEADER = 24  # magic and new size in front of the bzip2 body


class Timeout(Exception):
    pass


def measure(argv, timeout=None, stdout=None):
    """Runs argv once under /usr/bin/time -v; returns (seconds, peak RSS bytes)."""
    report = os.path.join(OUT, ".time")
    cmd = ["/usr/bin/time", "-v", "-o", report] + argv
    out = open(stdout, "wb") if stdout else subprocess.DEVNULL
    try:
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.PIPE, start_new_session=True)
        try:
            _, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.communicate()
            raise Timeout()
    finally:
        if stdout:
            out.close()
    text = open(report).read()
    if proc.returncode != 0:
        sys.exit("command failed (%d): %s\n%s" % (proc.returncode, " ".join(argv), err.decode(errors="replace")))
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", text)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) * 1024
    return seconds, rss


def median_of(argv, runs, timeout=None, stdout=None):
    """Median seconds and median peak RSS over runs; None when a run timed out."""
    times, peaks = [], []
    for _ in range(runs):
        try:
            t, m = measure(argv, timeout, stdout)
        except Timeout:
            return None
        times.append(t)
        peaks.append(m)
    return {"seconds": statistics.median(times), "rss": statistics.median(peaks), "runs": times}


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def size(path):
    return os.path.getsize(path)


def split_body(patch, records, body):
    """Writes the patch's bzip2 body and its decompressed record stream."""
    with open(patch, "rb") as f:
        f.seek(HEADER)
        data = f.read()
    with open(body, "wb") as f:
        f.write(data)
    with open(records, "wb") as f:
        subprocess.run(["bzip2", "-d", "-c", body], stdout=f, check=True)


def bench_pair(name, old, new, args, tools, with_peers=True, with_reference=True, timeout=None):
    work = os.path.join(OUT, name)
    os.makedirs(work, exist_ok=True)
    p = lambda leaf: os.path.join(work, leaf)
    old_size, new_size = size(old), size(new)
    row = {"pair": name, "old_bytes": old_size, "new_bytes": new_size}
    runs = args.runs

    us = [tools["packdiff"]]
    row["diff"] = median_of(us + ["diff", "-f", "-T", str(args.threads), old, new, p("us.patch")], runs,
                            timeout)
    if row["diff"] is None:
        row["timeout"] = timeout
        return row
    row["patch_bytes"] = size(p("us.patch"))
    row["apply"] = median_of(us + ["apply", "-f", "-T", str(args.threads), old, p("us.new"), p("us.patch")],
                             runs, timeout)
    row["rebuilt_ok"] = same_file(p("us.new"), new)
    split_body(p("us.patch"), p("records"), p("body.bz2"))
    row["records_bytes"] = size(p("records"))
    row["floor_diff"] = median_of(["bzip2", "-9", "-c", p("records")], runs, timeout)
    row["floor_apply"] = median_of(
        ["sh", "-c", 'bzip2 -d -c "$1" >/dev/null && cat "$2" >/dev/null && cat "$3" >"$4"', "sh",
         p("body.bz2"), old, new, p("floor.new")], runs, timeout)
    row["bzip2_new"] = median_of(["bzip2", "-9", "-c", new], 1 if with_peers else runs, timeout)
    if with_reference:
        reference = median_of([tools["reference"], old, new, p("reference.patch")], args.reference_runs, timeout)
        row["reference_diff"] = reference
        row["identical_to_reference"] = None if reference is None else same_file(p("reference.patch"), p("us.patch"))
    if with_peers:
        row["xdelta3_diff"] = median_of(
            ["xdelta3", "-9", "-S", "lzma", "-B", str(max(old_size, 1 << 14)), "-e", "-f", "-s", old, new,
             p("x.patch")], runs, timeout)
        row["xdelta3_bytes"] = size(p("x.patch"))
        row["xdelta3_apply"] = median_of(["xdelta3", "-d", "-f", "-s", old, p("x.patch"), p("x.new")], runs, timeout)
        row["xdelta3_ok"] = same_file(p("x.new"), new)
        row["zstd_diff"] = median_of(
            ["zstd", "-q", "-f", "--ultra", "-19", "--long=31", "--single-thread", "--patch-from=" + old, new,
             "-o", p("z.patch")], runs, timeout)
        row["zstd_bytes"] = size(p("z.patch"))
        row["zstd_apply"] = median_of(
            ["zstd", "-q", "-f", "-d", "--long=31", "--patch-from=" + old, p("z.patch"), "-o", p("z.new")],
            runs, timeout)
        row["zstd_ok"] = same_file(p("z.new"), new)
    row["diff_rss_bound"] = 9 * old_size + 2 * new_size + 16 * MIB
    row["apply_rss_bound"] = old_size + new_size + 8 * MIB
    for leaf in ("records", "body.bz2", "us.new", "x.new", "z.new", "floor.new"):
        if os.path.exists(p(leaf)):
            os.remove(p(leaf))
    return row


def sec(m):
    return "timeout" if m is None else "%.2f" % m["seconds"]


def mib(m):
    return "-" if m is None else "%.0f" % (m["rss"] / MIB)


def ratio(a, b):
    if a is None or b is None or b["seconds"] <= 0:
        return "-"
    return "%.2f" % (a["seconds"] / b["seconds"])


def corpus_table(rows):
    head = ("| pair | old → new MiB | patch bytes: packdiff / xdelta3 / zstd | diff s: packdiff / reference / "
            "xdelta3 / zstd / floor | diff ÷ reference | diff ÷ floor | apply s: packdiff / xdelta3 / zstd / floor "
            "| apply ÷ floor | diff RSS MiB: packdiff (bound) / reference / xdelta3 / zstd | apply RSS MiB: packdiff "
            "(bound) / xdelta3 / zstd | same bytes as reference | rebuilt |")
    lines = [head, "|" + "---|" * head.count(" | ") + "---|"]
    for r in rows:
        lines.append("| %s | %.1f → %.1f | %s / %s / %s | %s / %s / %s / %s / %s | %s | %s | %s / %s / %s / %s | %s "
                     "| %s (%.0f) / %s / %s / %s | %s (%.0f) / %s / %s | %s | %s |" % (
                         r["pair"], r["old_bytes"] / MIB, r["new_bytes"] / MIB,
                         "{:,}".format(r["patch_bytes"]), "{:,}".format(r["xdelta3_bytes"]),
                         "{:,}".format(r["zstd_bytes"]),
                         sec(r["diff"]), sec(r.get("reference_diff")), sec(r["xdelta3_diff"]), sec(r["zstd_diff"]),
                         sec(r["floor_diff"]), ratio(r["diff"], r.get("reference_diff")),
                         ratio(r["diff"], r["floor_diff"]),
                         sec(r["apply"]), sec(r["xdelta3_apply"]), sec(r["zstd_apply"]), sec(r["floor_apply"]),
                         ratio(r["apply"], r["floor_apply"]),
                         mib(r["diff"]), r["diff_rss_bound"] / MIB, mib(r.get("reference_diff")),
                         mib(r["xdelta3_diff"]), mib(r["zstd_diff"]),
                         mib(r["apply"]), r["apply_rss_bound"] / MIB, mib(r["xdelta3_apply"]), mib(r["zstd_apply"]),
                         {True: "yes", False: "NO", None: "-"}[r.get("identical_to_reference")],
                         "yes" if r["rebuilt_ok"] and r["xdelta3_ok"] and r["zstd_ok"] else "NO"))
    return "\n".join(lines)


def scaling_run(args, tools, corpus):
    src = os.path.join(corpus, "biome-linux-x64")
    rows = []
    for n in (1, 4, 16, 64):
        work = os.path.join(OUT, "scale-%d" % n)
        os.makedirs(work, exist_ok=True)
        for leaf in ("old", "new"):
            with open(os.path.join(src, leaf), "rb") as f, open(os.path.join(work, leaf), "wb") as g:
                g.write(f.read(n * MIB))
        row = bench_pair("scale-%dMiB" % n, os.path.join(work, "old"), os.path.join(work, "new"), args, tools,
                         with_peers=False, with_reference=args.reference_scaling)
        row["mib"] = n
        rows.append(row)
    base = rows[0]
    lines = ["| size | diff s | reference diff s | diff RSS MiB | RSS ÷ old | s ÷ (n log2 n), relative to 1 MiB |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        n = r["old_bytes"]
        n0 = base["old_bytes"]
        rel = (r["diff"]["seconds"] / (n * math.log2(n))) / (base["diff"]["seconds"] / (n0 * math.log2(n0)))
        r["nlogn_relative"] = rel
        reference = "-" if "reference_diff" not in r else sec(r["reference_diff"])
        lines.append("| %d MiB | %s | %s | %s | %.1f | %.2f |" % (
            r["mib"], sec(r["diff"]), reference, mib(r["diff"]), r["diff"]["rss"] / n, rel))
    return rows, "\n".join(lines)


def write_inputs(work, corpus):
    """The pathological inputs: (name, old path, new path)."""
    os.makedirs(work, exist_ok=True)
    rng = random.Random(7)
    n = 16 * MIB
    cases = []

    def put(leaf, data):
        path = os.path.join(work, leaf)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def edited(data, count):
        data = bytearray(data)
        for _ in range(count):
            data[rng.randrange(len(data))] ^= 0x5A
        return bytes(data)

    zeros = put("zeros", bytes(n))
    cases.append(("zeros-16MiB-vs-itself", zeros, zeros))
    cases.append(("zeros-16MiB-vs-8-changed", zeros, put("zeros-edited", edited(bytes(n), 8))))
    base = os.path.join(corpus, "esbuild-linux-x64")
    with open(os.path.join(base, "old"), "rb") as f:
        old = f.read()
    with open(os.path.join(base, "new"), "rb") as f:
        new = f.read()

    def padded(data, shift):
        # A 4 MiB zero section and a 4 MiB 0xFF section inserted into the binary.
        a, b = len(data) // 3 + shift, 2 * len(data) // 3 + shift
        return data[:a] + bytes(4 * MIB) + data[a:b] + b"\xff" * (4 * MIB) + data[b:]

    cases.append(("esbuild-x64-padded", put("padded-old", padded(old, 0)), put("padded-new", padded(new, 4096))))
    for period, unit in ((2, b"\x12\x34"), (7, b"ABCDEFG")):
        data = (unit * (n // len(unit) + 1))[:n]
        path = put("period%d" % period, data)
        cases.append(("period%d-16MiB-vs-itself" % period, path, path))
        cases.append(("period%d-16MiB-vs-8-changed" % period, path, put("period%d-edited" % period, edited(data, 8))))
    # A block of random bytes repeated: periods that no 8-byte word shows.
    for period in (16, 200, 1000, 10000):
        unit = bytes(rng.randrange(256) for _ in range(period))
        data = (unit * (n // period + 1))[:n]
        path = put("block%d" % period, data)
        cases.append(("block%d-16MiB-vs-itself" % period, path, path))
        cases.append(("block%d-16MiB-vs-8-changed" % period, path, put("block%d-edited" % period, edited(data, 8))))
    # The same in 4 MiB, with a byte changed every 100 KiB or so in the old:
    # more stretches of the period than a search keeps, and a search at
    # nearly every position of the new.
    m = 4 * MIB
    for period in (1000, 20000, 70000):
        unit = bytes(rng.randrange(256) for _ in range(period))
        data = (unit * (m // period + 1))[:m]
        cases.append(("block%d-4MiB-sparse-changes-vs-unchanged" % period,
                      put("block%d-sparse" % period, edited(data, m // (100 * 1024))),
                      put("block%d-4MiB" % period, data)))
    # 20-byte pieces of a 1 MiB random old image, from anywhere in it: a
    # record every 20 bytes of the new image.
    piece_old = bytes(rng.randrange(256) for _ in range(MIB))
    pieces = bytearray()
    while len(pieces) < n:
        at = rng.randrange(MIB - 20)
        pieces += piece_old[at:at + 20]
    cases.append(("pieces20-16MiB-of-1MiB", put("pieces-old", piece_old), put("pieces-new", bytes(pieces[:n]))))
    # 64 MiB of random bytes against one byte: the new image is one insert
    # section, and the memory bound leaves little beside it and its copy.
    cases.append(("random-64MiB-against-1-byte", put("one-byte", b"x"),
                  put("random64", random.Random(11).randbytes(64 * MIB))))
    # A Fibonacci word: repeats of every Fibonacci period, none of them for
    # long, and long matches everywhere (the scan jumps from one to the next).
    shorter, word = b"b", b"a"
    while len(word) < n:
        shorter, word = word, word + shorter
    path = put("fibonacci", word[:n])
    cases.append(("fibonacci-16MiB-vs-itself", path, path))
    # Where the searches cost most.  Fibonacci and Thue-Morse words of 4 MiB
    # with one byte changed: long matches that the scan probes at many
    # positions.
    cases.append(("fibonacci-4MiB-vs-1-changed", put("fibonacci4", word[:m]),
                  put("fibonacci4-edited", edited(word[:m], 1))))
    thue = bytes(bin(i).count("1") & 1 for i in range(m))
    cases.append(("thue-morse-4MiB-vs-1-changed", put("thue-morse", thue),
                  put("thue-morse-edited", edited(thue, 1))))
    # Two and three nearly equal copies in the old image (1 MiB each, 3 bytes
    # changed in each copy but one), the new one copy: the scan steps
    # through the match position by position, each search as long as what is
    # left of it.
    copy = random.Random(13).randbytes(MIB)
    c1, c2 = edited(copy, 3), edited(copy, 3)
    one_copy = put("copy", copy)
    cases.append(("two-near-copies-edited-first", put("copies-a", c1 + copy), one_copy))
    cases.append(("two-near-copies-edited-last", put("copies-b", copy + c1), one_copy))
    cases.append(("three-near-copies", put("copies-c", c1 + c2 + copy),
                  put("copy-edited", edited(copy, 2))))
    # Runs in the new image only: 2 MiB of random bytes with 1 MiB of zeros,
    # 8 MiB of zeros or 1 MiB of a period-3 pattern inserted.
    rand2 = random.Random(17).randbytes(2 * MIB)
    rand2_path = put("random2", rand2)
    half = MIB
    cases.append(("random-2MiB-vs-1MiB-zeros-inserted", rand2_path,
                  put("random2-zeros1", rand2[:half] + bytes(MIB) + rand2[half:])))
    cases.append(("random-2MiB-vs-8MiB-zeros-inserted", rand2_path,
                  put("random2-zeros8", rand2[:half] + bytes(8 * MIB) + rand2[half:])))
    cases.append(("random-2MiB-vs-period3-inserted", rand2_path,
                  put("random2-period3", rand2[:half] + b"abc" * (MIB // 3) + rand2[half:])))
    # The same run in the old image only.
    cases.append(("1MiB-zeros-in-old-vs-random-2MiB",
                  put("random2-zeros-old", rand2[:half] + bytes(MIB) + rand2[half:]), rand2_path))
    # Periods of 10 to 14 bytes over 200 KB against the same with a phase
    # shift, and a period of 255 over 6 MiB with 30 bytes changed.
    for period in (10, 12, 14):
        unit = bytes(rng.randrange(256) for _ in range(period))
        data = (unit * (200000 // period + 2))
        cases.append(("period%d-200KB-phase-shift" % period, put("period%d-200k" % period, data[:200000]),
                      put("period%d-200k-shifted" % period, data[5:200005])))
    unit = bytes(rng.randrange(256) for _ in range(255))
    data = (unit * (6 * MIB // 255 + 1))[:6 * MIB]
    cases.append(("period255-6MiB-vs-30-changed", put("period255", data), put("period255-edited", edited(data, 30))))
    cases.append(("random-2MiB-vs-sparse-edits", rand2_path, put("random2-edited", edited(rand2, 20))))
    # The same families at the set's largest size where the issue's list
    # names them: one byte against 16 MiB, periods 3 and 300, 16 MiB of
    # random bytes with sparse edits, and two near copies of 4 MiB each (the
    # largest old image on which the searches' prefix lengths are built).
    rand16 = random.Random(19).randbytes(n)
    rand16_path = put("random16", rand16)
    cases.append(("random-16MiB-against-1-byte", put("one-byte", b"x"), rand16_path))
    cases.append(("random-16MiB-vs-sparse-edits", rand16_path, put("random16-edited", edited(rand16, 64))))
    for period in (3, 300):
        unit = bytes(rng.randrange(256) for _ in range(period))
        data = (unit * (n // period + 1))[:n]
        cases.append(("period%d-16MiB-vs-8-changed" % period, put("period%d-16" % period, data),
                      put("period%d-16-edited" % period, edited(data, 8))))
    copy4 = random.Random(23).randbytes(4 * MIB)
    cases.append(("two-near-copies-4MiB", put("copies-4", edited(copy4, 3) + copy4), put("copy4", copy4)))
    return cases


def pathological_run(args, tools, corpus):
    if args.path_threads:
        return pathological_thread_run(args, tools, corpus)
    rows = []
    for name, old, new in write_inputs(os.path.join(OUT, "pathological-inputs"), corpus):
        row = bench_pair(name, old, new, args, tools, with_peers=False, with_reference=args.reference_pathological,
                         timeout=args.timeout)
        rows.append(row)
    lines = ["| input | diff s | bzip2 -9 of new s | diff ÷ bzip2 | reference diff s | apply s | diff RSS MiB | same bytes as reference |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if r["diff"] is None:
            lines.append("| %s | > %d (timeout) | - | - | - | - | - | - |" % (r["pair"], r["timeout"]))
            continue
        reference = r.get("reference_diff")
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["pair"], sec(r["diff"]), sec(r["bzip2_new"]), ratio(r["diff"], r["bzip2_new"]),
            "-" if "reference_diff" not in r else ("> %d (timeout)" % args.timeout if reference is None else sec(reference)),
            sec(r["apply"]), mib(r["diff"]),
            {True: "yes", False: "NO", None: "-"}[r.get("identical_to_reference")]))
    return rows, "\n".join(lines)


def pathological_thread_run(args, tools, corpus):
    """Every pathological input at each -T of --path-threads, the counts taking turns within each of --runs
    rounds (least time of the rounds), beside bzip2 -9 of the new file and the reference engine: the rule
    that -T > 1 stays within 1.1 x the -T 1 time + 0.05 s, every -T within 20 x bzip2 -9, and the same
    patch bytes at every -T."""
    counts = [int(x) for x in args.path_threads.split(",")]
    rows = []
    for name, old, new in write_inputs(os.path.join(OUT, "pathological-inputs"), corpus):
        if args.cases and not any(c in name for c in args.cases.split(",")):
            continue
        work = os.path.join(OUT, name)
        os.makedirs(work, exist_ok=True)
        p = lambda leaf: os.path.join(work, leaf)
        row = {"pair": name, "old_bytes": size(old), "new_bytes": size(new), "diff": {}, "bound":
               10 * size(old) + 2 * size(new) + 64 * MIB}
        best = {t: None for t in counts}
        for _ in range(args.runs):
            for t in counts:
                if best[t] == "timeout":
                    continue
                try:
                    s, m = measure([tools["packdiff"], "diff", "-q", "-f", "-T", str(t), old, new,
                                    p("T%d.patch" % t)], args.timeout)
                except Timeout:
                    best[t] = "timeout"
                    continue
                if best[t] is None or s < best[t]["seconds"]:
                    best[t] = {"seconds": s, "rss": m}
        row["diff"] = {t: (None if best[t] == "timeout" else best[t]) for t in counts}
        done = [t for t in counts if row["diff"][t] is not None]
        row["same_bytes"] = all(same_file(p("T%d.patch" % done[0]), p("T%d.patch" % t)) for t in done[1:])
        row["bzip2_new"] = median_of(["bzip2", "-9", "-c", new], 1, args.timeout)
        if args.reference_pathological:
            reference = median_of([tools["reference"], old, new, p("reference.patch")], 1, args.timeout)
            row["reference_diff"] = reference
            row["identical_to_reference"] = None if reference is None or not done else same_file(
                p("reference.patch"), p("T%d.patch" % done[0]))
        for t in counts:
            if os.path.exists(p("T%d.patch" % t)):
                os.remove(p("T%d.patch" % t))
        rows.append(row)
        print(json.dumps({"pair": name, "diff": {str(t): row["diff"][t] for t in counts}}), file=sys.stderr,
              flush=True)

    def rule(r, t):
        one, d = r["diff"].get(1), r["diff"][t]
        if t == 1 or one is None or d is None:
            return ""
        return "" if d["seconds"] <= 1.1 * one["seconds"] + 0.05 else " (!)"

    head = ("| input | old → new MiB | bzip2 -9 of new s | diff s at " + " / ".join("T%d" % t for t in counts) +
            " | ÷ bzip2 at " + " / ".join("T%d" % t for t in counts) + " | RSS MiB at " +
            " / ".join("T%d" % t for t in counts) + " (bound) | reference s | same bytes |")
    lines = [head, "|" + "---|" * head.count(" | ") + "---|"]
    for r in rows:
        bz = r["bzip2_new"]
        reference = r.get("reference_diff")
        lines.append("| %s | %.1f → %.1f | %s | %s | %s | %s (%.0f) | %s | %s |" % (
            r["pair"], r["old_bytes"] / MIB, r["new_bytes"] / MIB, sec(bz),
            " / ".join(("> %d" % args.timeout if r["diff"][t] is None else sec(r["diff"][t])) + rule(r, t)
                       for t in counts),
            " / ".join(ratio(r["diff"][t], bz) for t in counts),
            " / ".join(mib(r["diff"][t]) for t in counts), r["bound"] / MIB,
            "-" if "reference_diff" not in r else ("> %d" % args.timeout if reference is None else sec(reference)),
            ("yes" if r["same_bytes"] else "NO") + {True: ", = reference", False: ", NOT reference", None: ""}[
                r.get("identical_to_reference")]))
    return rows, "\n".join(lines)


def thread_run(args, tools, pairs):
    """Per corpus pair: diff and apply on 1, 2, 4 and 8 threads (time, speed-up, peak RSS, bytes equal to
    one thread's), against xdelta3 -9 on one core and the single-threaded floors."""
    counts = [int(x) for x in args.thread_counts.split(",")]
    rows = []
    for name in pairs:
        old, new = os.path.join(args.corpus, name, "old"), os.path.join(args.corpus, name, "new")
        work = os.path.join(OUT, "threads-" + name)
        os.makedirs(work, exist_ok=True)
        p = lambda leaf: os.path.join(work, leaf)
        row = {"pair": name, "old_bytes": size(old), "new_bytes": size(new), "diff": {}, "apply": {}, "same": {}}
        for t in counts:
            row["diff"][t] = median_of([tools["packdiff"], "diff", "-f", "-T", str(t), old, new, p("t%d.patch" % t)],
                                       args.runs)
            row["same"][t] = same_file(p("t%d.patch" % t), p("t%d.patch" % counts[0]))
            row["apply"][t] = median_of([tools["packdiff"], "apply", "-f", "-T", str(t), old, p("t.new"),
                                         p("t%d.patch" % counts[0])], args.runs)
            row["same"][t] = row["same"][t] and same_file(p("t.new"), new)
        split_body(p("t%d.patch" % counts[0]), p("records"), p("body.bz2"))
        row["body_bytes"] = size(p("body.bz2"))
        row["records_bytes"] = size(p("records"))
        row["floor_diff"] = median_of(["bzip2", "-9", "-c", p("records")], args.runs)
        row["floor_apply"] = median_of(
            ["sh", "-c", 'bzip2 -d -c "$1" >/dev/null && cat "$2" >/dev/null && cat "$3" >"$4"', "sh",
             p("body.bz2"), old, new, p("floor.new")], args.runs)
        row["xdelta3_diff"] = median_of(
            ["xdelta3", "-9", "-S", "lzma", "-B", str(max(size(old), 1 << 14)), "-e", "-f", "-s", old, new,
             p("x.patch")], args.runs)
        row["rss_bound"] = 10 * size(old) + 2 * size(new) + 64 * MIB
        for leaf in ("records", "body.bz2", "t.new", "floor.new"):
            if os.path.exists(p(leaf)):
                os.remove(p(leaf))
        rows.append(row)
    lines = ["| pair | old → new MiB | diff s at " + " / ".join("T%d" % t for t in counts) +
             " | speed-up at T%d | diff ÷ xdelta3 -9 at T%d | diff RSS MiB at " % (counts[-1], counts[-1]) +
             " / ".join("T%d" % t for t in counts) + " (bound) | apply s at " + " / ".join("T%d" % t for t in counts) +
             " | apply ÷ one-thread floor at " + " / ".join("T%d" % t for t in counts) + " | same bytes |",
             "|---" * 9 + "|"]
    for r in rows:
        d, a = r["diff"], r["apply"]
        lines.append("| %s | %.1f → %.1f | %s | %s | %s | %s (%.0f) | %s | %s | %s |" % (
            r["pair"], r["old_bytes"] / MIB, r["new_bytes"] / MIB, " / ".join(sec(d[t]) for t in counts),
            ratio(d[counts[0]], d[counts[-1]]), ratio(d[counts[-1]], r["xdelta3_diff"]),
            " / ".join(mib(d[t]) for t in counts), r["rss_bound"] / MIB, " / ".join(sec(a[t]) for t in counts),
            " / ".join(ratio(a[t], r["floor_apply"]) for t in counts),
            "yes" if all(r["same"].values()) else "NO"))
    return rows, "\n".join(lines)


def sort_run(args, tools, pairs):
    """Per corpus old file: the suffix sort alone (bench/sort_bench, best of --runs in one process): the
    library's induced sort on one thread, the parallel engine's sort on the thread counts, and
    libdivsufsort as a yardstick when the build found it; every array checked against the first."""
    counts = [int(x) for x in args.thread_counts.split(",") if int(x) > 1]
    rows = []
    for name in pairs:
        old = os.path.join(args.corpus, name, "old")
        out = subprocess.run([tools["sort_bench"]] + (["-H"] if args.huge_pages else []) +
                             ["-t", ",".join(map(str, counts)), "-r", str(args.runs), old],
                             check=True, capture_output=True, text=True).stdout
        row = {"pair": name, "old_bytes": size(old), "parallel": {}, "same": True}
        for line in out.splitlines():
            _, _, sort, threads, seconds, same = line.split("\t")[:6]
            row["same"] = row["same"] and same == "yes"
            if sort == "induced_sort":
                row["induced"] = float(seconds)
            elif sort == "parallel_sort":
                row["parallel"][int(threads)] = float(seconds)
            elif sort == "divsufsort":
                row["divsufsort"] = float(seconds)
        rows.append(row)
    has_ds = all("divsufsort" in r for r in rows)
    lines = ["| old file | MiB | induced sort s (T1) | parallel sort s at " + " / ".join("T%d" % t for t in counts) +
             " | speed-up at T%d |" % counts[-1] + (" libdivsufsort s | T1 ÷ libdivsufsort |" if has_ds else "") +
             " same array |",
             "|---" * (6 + (2 if has_ds else 0)) + "|"]
    for r in rows:
        lines.append("| %s | %.1f | %.3f | %s | %s |%s %s |" % (
            r["pair"], r["old_bytes"] / MIB, r["induced"], " / ".join("%.3f" % r["parallel"][t] for t in counts),
            "%.2f" % (r["induced"] / r["parallel"][counts[-1]]),
            (" %.3f | %.2f |" % (r["divsufsort"], r["induced"] / r["divsufsort"])) if has_ds else "",
            "yes" if r["same"] else "NO"))
    return rows, "\n".join(lines)


def near_identical_pair(corpus, work):
    """A ~100 MiB old file (biome's old executable, then esbuild's) and the same file with 300
    scattered 4-byte changes: the commonest kind of update, whose record stream is almost all zeros."""
    old, new = os.path.join(work, "old"), os.path.join(work, "new")
    if not os.path.exists(new):
        data = bytearray()
        for pair in ("biome-linux-x64", "esbuild-linux-x64", "typescript-js"):
            with open(os.path.join(corpus, pair, "old"), "rb") as f:
                data += f.read()
        data = data[:104 * MIB]
        with open(old, "wb") as f:
            f.write(data)
        rng = random.Random(104)
        for _ in range(300):
            at = rng.randrange(len(data) - 4)
            data[at:at + 4] = bytes(rng.randrange(256) for _ in range(4))
        with open(new, "wb") as f:
            f.write(data)
    return old, new


def peer_items(args, tools, pairs, kind):
    """The items of a run against the peers, (name, old, new, work folder): every pair and the
    generated near-identical pair (made once in the apply folder); and the builds it times."""
    work_root = os.path.join(OUT, kind)
    os.makedirs(work_root, exist_ok=True)
    items = [(x, os.path.join(args.corpus, x, "old"), os.path.join(args.corpus, x, "new")) for x in pairs]
    near = os.path.join(OUT, "apply", "near-identical-104MiB")
    os.makedirs(near, exist_ok=True)
    items.append(("near-identical-104MiB",) + near_identical_pair(args.corpus, near))
    builds = [("after", tools["packdiff"])]
    if args.before:
        builds.insert(0, ("before", os.path.join(args.before, "cli", "packdiff")))
    folders = []
    for name, old, new in items:
        work = os.path.join(work_root, name)
        os.makedirs(work, exist_ok=True)
        folders.append((name, old, new, work))
    return folders, builds


def apply_run(args, tools, pairs):
    """apply alone: packdiff -T 1 and -T 0 of this build (and of --before's build) against zstd -d
    --patch-from, xdelta3 -d and bzip2 -d of the same body, taking turns within each round."""
    items, builds = peer_items(args, tools, pairs, "apply")
    rows = []
    for name, old, new, work in items:
        p = lambda leaf: os.path.join(work, leaf)
        subprocess.run([tools["packdiff"], "diff", "-q", "-f", "-T", "0", old, new, p("us.patch")], check=True)
        with open(p("us.patch"), "rb") as f:
            f.seek(HEADER)
            body = f.read()
        with open(p("body.bz2"), "wb") as f:
            f.write(body)
        subprocess.run(["xdelta3", "-9", "-S", "lzma", "-B", str(max(size(old), 1 << 14)), "-e", "-f", "-s", old,
                        new, p("x.patch")], check=True)
        subprocess.run(["zstd", "-q", "-f", "-19", "-T8", "--long=31", "--patch-from=" + old, new, "-o",
                        p("z.patch")], check=True)
        commands = {}
        for label, binary in builds:
            for t in ("1", "0"):
                commands["%s -T %s" % (label, t)] = ([binary, "apply", "-q", "-f", "-T", t, old, p("us.new"),
                                                      p("us.patch")], "us.new")
        commands["zstd -d"] = (["zstd", "-q", "-f", "-d", "--long=31", "--patch-from=" + old, p("z.patch"), "-o",
                                p("z.new")], "z.new")
        commands["xdelta3 -d"] = (["xdelta3", "-d", "-f", "-s", old, p("x.patch"), p("x.new")], "x.new")
        commands["bzip2 -d body"] = (["bzip2", "-d", "-c", p("body.bz2")], None)
        times = {k: [] for k in commands}
        ok = True
        for _ in range(args.runs):
            for k, (argv, out) in commands.items():
                # /usr/bin/time reports hundredths: these runs are timed here.
                with open(os.devnull, "wb") as sink:
                    start = time.perf_counter()
                    subprocess.run(argv, stdout=sink, check=True)
                    times[k].append(time.perf_counter() - start)
                if out:
                    ok = ok and same_file(p(out), new)
        row = {"pair": name, "body_bytes": len(body), "ok": ok,
               "seconds": {k: statistics.median(v) for k, v in times.items()}}
        rows.append(row)
        for leaf in ("us.new", "x.new", "z.new"):
            if os.path.exists(p(leaf)):
                os.remove(p(leaf))
        print("apply %s: %s" % (name, " ".join("%s %.3f" % (k, v) for k, v in row["seconds"].items())),
              file=sys.stderr, flush=True)
    keys = list(rows[0]["seconds"].keys()) if rows else []
    lines = ["apply alone, median of %d rounds, commands taking turns within each round (wall seconds)" % args.runs,
             "",
             "| pair | body KiB | " + " | ".join(keys) + " | after -T 0 / zstd | after -T 0 / xdelta3 |"
             " after -T 1 / bzip2 -d | same |",
             "|---" * (len(keys) + 6) + "|"]
    for r in rows:
        sec_ = r["seconds"]
        lines.append("| %s | %.0f | %s | %.2f | %.2f | %.2f | %s |" % (
            r["pair"], r["body_bytes"] / 1024, " | ".join("%.3f" % sec_[k] for k in keys),
            sec_["after -T 0"] / sec_["zstd -d"], sec_["after -T 0"] / sec_["xdelta3 -d"],
            sec_["after -T 1"] / sec_["bzip2 -d body"], "yes" if r["ok"] else "NO"))
    return rows, "\n".join(lines)


def diff_run(args, tools, pairs):
    """diff alone: packdiff -T 0 and -T 8 of this build (and of --before's build) against xdelta3 -9,
    taking turns within each round, on every pair and on the generated near-identical 104 MiB pair."""
    items, builds = peer_items(args, tools, pairs, "diff")
    rows = []
    for name, old, new, work in items:
        p = lambda leaf: os.path.join(work, leaf)
        commands = {}
        for label, binary in builds:
            for t in ("0", "8"):
                key = "%s -T %s" % (label, t)
                commands[key] = ([binary, "diff", "-q", "-f", "-T", t, old, new, p(key.replace(" ", "_"))], key)
        commands["xdelta3 -9"] = (["xdelta3", "-9", "-S", "lzma", "-B", str(max(size(old), 1 << 14)), "-e", "-f",
                                   "-s", old, new, p("x.patch")], None)
        times = {k: [] for k in commands}
        loads = []
        for _ in range(args.runs):
            for k, (argv, _) in commands.items():
                start = time.perf_counter()
                subprocess.run(argv, check=True)
                times[k].append(time.perf_counter() - start)
            loads.append(os.getloadavg()[0])
        patches = [p(key.replace(" ", "_")) for _, (_, key) in commands.items() if key]
        same = all(same_file(x, patches[0]) for x in patches[1:])
        row = {"pair": name, "same": same, "load": [min(loads), max(loads)],
               "seconds": {k: statistics.median(v) for k, v in times.items()},
               "range": {k: [min(v), max(v)] for k, v in times.items()}}
        rows.append(row)
        print("diff %s: %s" % (name, " ".join("%s %.3f" % (k, v) for k, v in row["seconds"].items())),
              file=sys.stderr, flush=True)
    keys = list(rows[0]["seconds"].keys()) if rows else []
    lines = ["diff alone, median of %d rounds, commands taking turns within each round (wall seconds)" % args.runs,
             "",
             "| pair | load | " + " | ".join(keys) + " | after -T 0 / xdelta3 | after -T 8 / xdelta3 | same |",
             "|---" * (len(keys) + 5) + "|"]
    for r in rows:
        sec_ = r["seconds"]
        lines.append("| %s | %.0f-%.0f | %s | %.2f | %.2f | %s |" % (
            r["pair"], r["load"][0], r["load"][1], " | ".join("%.3f" % sec_[k] for k in keys),
            sec_["after -T 0"] / sec_["xdelta3 -9"], sec_["after -T 8"] / sec_["xdelta3 -9"],
            "yes" if r["same"] else "NO"))
    return rows, "\n".join(lines)


def main():
    global OUT
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                    help="build directory holding cli/packdiff and bench/packdiff_reference_diff")
    ap.add_argument("--corpus", default=os.path.join(HERE, "corpus"))
    ap.add_argument("--out", default=os.path.join(HERE, "out"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--reference-runs", type=int, default=3, help="runs of the reference engine")
    ap.add_argument("--only", default="corpus,scaling,pathological",
                    help="sections: corpus, scaling, pathological, threads, sort, apply, diff")
    ap.add_argument("--before", default="",
                    help="apply section: a build directory of an earlier commit to time beside this one")
    ap.add_argument("--threads", type=int, default=1,
                    help="-T for packdiff in the corpus, scaling and pathological sections (default 1)")
    ap.add_argument("--thread-counts", default="1,2,4,8", help="thread counts of the threads section")
    ap.add_argument("--plot", action="store_true", help="draw the threads section as OUT/threads.png")
    ap.add_argument("--huge-pages", action="store_true",
                    help="sort section: every buffer advised for huge pages")
    ap.add_argument("--pairs", default="", help="comma-separated subset of the corpus pairs")
    ap.add_argument("--timeout", type=int, default=300, help="seconds per pathological command")
    ap.add_argument("--reference-scaling", action="store_true", help="also time the reference engine in the scaling run")
    ap.add_argument("--path-threads", default="",
                    help="pathological section: time diff alone at each of these -T (e.g. 1,2,8,0), in turns")
    ap.add_argument("--cases", default="", help="pathological section: only inputs whose names hold one of these")
    ap.add_argument("--reference-pathological", action="store_true",
                    help="also run the reference engine on the pathological inputs (under the timeout)")
    args = ap.parse_args()
    if args.runs < 3:
        print("note: fewer than 3 runs; medians are less reliable", file=sys.stderr)
    OUT = os.path.abspath(args.out)
    os.makedirs(OUT, exist_ok=True)
    tools = {"packdiff": os.path.join(args.build, "cli", "packdiff"),
             "reference": os.path.join(args.build, "bench", "packdiff_reference_diff"),
             "sort_bench": os.path.join(args.build, "bench", "sort_bench")}
    for t in list(tools.values()) + ["xdelta3", "zstd", "bzip2"]:
        if shutil.which(t) is None:
            sys.exit("missing %s (build with -DPACKDIFF_BUILD_BENCH=ON; apt-get install xdelta3 zstd bzip2 time)" % t)
    if not os.path.exists(os.path.join(args.corpus, "pairs.tsv")):
        subprocess.run([os.path.join(HERE, "fetch_corpus.sh"), args.corpus], check=True)
    with open(os.path.join(args.corpus, "pairs.tsv")) as f:
        pairs = [line.split("\t")[0] for line in f.read().splitlines()[1:] if line]
    if args.pairs:
        pairs = [x for x in pairs if x in args.pairs.split(",")]

    cpu = "unknown"
    if os.path.exists("/proc/cpuinfo"):
        m = re.search(r"model name\s*: (.*)", open("/proc/cpuinfo").read())
        cpu = m.group(1) if m else cpu
    result = {"date": time.strftime("%Y-%m-%d %H:%M %Z"), "machine": "%s, %d cores, %s" % (
        cpu, os.cpu_count(), platform.platform()), "runs": args.runs, "build": args.build}
    only = args.only.split(",")
    if "corpus" in only:
        rows = [bench_pair(x, os.path.join(args.corpus, x, "old"), os.path.join(args.corpus, x, "new"), args, tools)
                for x in pairs]
        result["corpus"] = rows
        result["corpus_table"] = corpus_table(rows)
        print(result["corpus_table"] + "\n", flush=True)
    if "scaling" in only:
        result["scaling"], result["scaling_table"] = scaling_run(args, tools, args.corpus)
        print(result["scaling_table"] + "\n", flush=True)
    if "pathological" in only:
        result["pathological"], result["pathological_table"] = pathological_run(args, tools, args.corpus)
        print(result["pathological_table"] + "\n", flush=True)
    if "threads" in only:
        result["threads"], result["threads_table"] = thread_run(args, tools, pairs)
        print(result["threads_table"] + "\n", flush=True)
    if "sort" in only:
        result["sort"], result["sort_table"] = sort_run(args, tools, pairs)
        print(result["sort_table"] + "\n", flush=True)
    if "apply" in only:
        result["apply"], result["apply_table"] = apply_run(args, tools, pairs)
        print(result["apply_table"] + "\n", flush=True)
    if "diff" in only:
        result["diff"], result["diff_table"] = diff_run(args, tools, pairs)
        print(result["diff_table"] + "\n", flush=True)
    with open(os.path.join(OUT, "results.json"), "w") as f:
        json.dump(result, f, indent=1)
    print("written %s" % os.path.join(OUT, "results.json"))
    if args.plot and "threads" in only:
        # matplotlib is Debian's python3-matplotlib, for the system's python3.
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "plot_threads.py"),
                        os.path.join(OUT, "results.json"), os.path.join(OUT, "threads.png")])


OUT = None
if __name__ == "__main__":
    main()
