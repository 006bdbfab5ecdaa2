#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is small and says in its name what it exercises.  Run again after
changing a target's input layout; the files are committed.  Inputs that the
fuzzers found and that once failed are committed beside these, under names
of their own (apply_file/damage-after-the-needed-bytes).
"""
import bz2
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MAGIC = b"QORVANE/BSDIFF43"


def offset(v):
    """A patch integer: sign-magnitude, magnitude little-endian."""
    m = -v if v < 0 else v
    b = bytearray(struct.pack("<Q", m))
    if v < 0:
        b[7] |= 0x80
    return bytes(b)


def record(add, insert, move, add_bytes=b"", insert_bytes=b""):
    return offset(add) + offset(insert) + offset(move) + add_bytes + insert_bytes


def counting(n, first):
    return bytes((first + i) & 0xFF for i in range(n))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    rng = random.Random(5)
    old20 = counting(20, 1)
    example = record(4, 2, 3, b"\x00\x01\x02\x03", b"XY") + record(4, 0, 99, b"\x10" * 4)

    # patch_records: 2 bytes old size, 3 bytes new size, old image, records.
    def pr(old, new_size, stream):
        return struct.pack("<H", len(old)) + struct.pack("<I", new_size)[:3] + old + stream

    write("patch_records", "worked-example", pr(old20, 10, example))
    write("patch_records", "empty-old", pr(b"", 10, example))
    write("patch_records", "zero-size", pr(old20, 0, example))
    write("patch_records", "move-negative", pr(old20, 12, record(2, 0, -5, b"\x01\x01") + record(10, 0, 0, bytes(10))))
    write("patch_records", "move-wraps", pr(old20, 8, record(0, 0, 2**63 - 1) + record(0, 0, 2**63 - 1) + record(8, 0, 0, bytes(8))))
    write("patch_records", "insert-overruns", pr(old20, 10, record(4, 7, 0, bytes(4), bytes(7))))
    write("patch_records", "empty-records", pr(old20, 4, record(0, 0, 1) * 20 + record(0, 4, 0, b"", b"abcd")))
    write("patch_records", "stops-short", pr(old20, 10, record(4, 2, 3, bytes(4), b"XY")))

    # apply_file: 1 byte old size, old image, patch file.
    def af(old, patch):
        return bytes([len(old)]) + old + patch

    good = MAGIC + offset(10) + bz2.compress(example, 9)
    write("apply_file", "good-two-records", af(old20, good))
    write("apply_file", "negative-zero-size", af(old20, MAGIC + b"\x00" * 7 + b"\x80"))
    write("apply_file", "bad-magic", af(old20, b"QORVANE/BSDIFF44" + good[16:]))
    write("apply_file", "short-header", af(old20, good[:23]))
    write("apply_file", "truncated-body", af(old20, good[:40]))
    write("apply_file", "second-stream", af(old20, MAGIC + offset(10) + bz2.compress(example[:30], 9) + bz2.compress(example[30:], 9)))
    write("apply_file", "trailing-garbage", af(old20, good + b"garbage"))
    write("apply_file", "many-empty-records", af(old20, MAGIC + offset(10) + bz2.compress(record(0, 0, 0) * 300 + example, 9)))
    # The records in three blocks of one stream, for the decoder's lanes.
    three = joined_blocks([example[:30], example[30:45], example[45:]])
    write("apply_file", "three-blocks", af(old20, MAGIC + offset(10) + three))

    # diff_round_trip: 2 bytes old size, then old and new.
    base = bytes(rng.randrange(256) for _ in range(600))
    edited = bytearray(base)
    for _ in range(20):
        edited[rng.randrange(len(edited))] ^= 0x41
    # Each pair once for each of the parallel engine's rows.
    pairs = {
        "edited": lambda c: (base, bytes(edited) + c),
        "shifted": lambda c: (base, base[100:] + base[:100] + c),
        "grown": lambda c: (base, base[:300] + b"inserted text" * 5 + base[300:] + c),
        "empty-old": lambda c: (b"", b"hello world" + c),
        "empty-new": lambda c: (b"hello world" + c, b""),
        "identical": lambda c: (base[:200] + c, base[:200] + c),
        "repetitive": lambda c: (b"ab" * 200, b"ab" * 150 + b"ba" * 60 + c),
        "text": lambda c: (b"the quick brown fox jumps over the lazy dog\n" * 8,
                           b"the quick brown cat jumps over the lazy dog\n" * 9 + c),
    }
    for name, pair in pairs.items():
        for row, engine in enumerate(["2-threads", "3-threads", "prefix-lengths"]):
            write("diff_round_trip", name + "-" + engine, for_parallel(row, pair))

    # suffix_sort: the old image itself.
    write("suffix_sort", "empty", b"")
    write("suffix_sort", "one-byte", b"a")
    write("suffix_sort", "banana", b"banana")
    write("suffix_sort", "all-equal", b"\x00" * 300)
    write("suffix_sort", "periodic", for_team(b"abcab" * 60))
    write("suffix_sort", "random", for_team(bytes(rng.randrange(4) for _ in range(500))))
    write("suffix_sort", "fibonacci", fib_word(700))

    # parallel_bz2: threads, block size (1 .. 9), piece size (2 bytes),
    # generated size (64-byte units; 255 for two or three blocks' worth),
    # seed (4 bytes; its top 3 bits 7 for all byte values), damage count
    # and damages (4-byte position, xor), data.
    def pb(threads, piece, units, seed, data, damages=(), level=1):
        head = bytes([threads, level]) + struct.pack("<H", piece) + bytes([units])
        head += struct.pack("<I", seed)
        head += bytes([len(damages)]) + b"".join(struct.pack("<I", p) + bytes([x]) for p, x in damages)
        return head + data

    write("parallel_bz2", "empty", pb(0, 100, 0, 1, b""))
    write("parallel_bz2", "small-text", pb(2, 7, 0, 1, b"the quick brown fox jumps over the lazy dog\n" * 4))
    write("parallel_bz2", "small-text-size-9", pb(2, 9, 0, 1, b"the quick brown fox\n" * 8, level=9))
    write("parallel_bz2", "runs-4-255-256", pb(3, 300, 0, 1, b"a" * 4 + b"b" * 255 + b"c" * 256 + b"d" * 3))
    write("parallel_bz2", "blocks", for_blocks(pb(7, 65535, 255, 0xE0000006, b"x")))
    write("parallel_bz2", "blocks-damaged", for_blocks(pb(3, 4000, 255, 0x60000008, b"y", [(700, 0x10)])))
    write("parallel_bz2", "read-past-end", pb(1, 10, 40, 0xE0000001, b"z" * 50))
    write("parallel_bz2", "header-damaged", pb(4, 33, 20, 11, b"w", [(3, 0x01)]))
    write("parallel_bz2", "header-size-9-to-8", pb(1, 33, 20, 11, b"w", [(3, 0x01)], level=9))
    # Block size 9, as the streaming reader takes it, on eight threads with
    # lanes for blocks of any length (seed bit 1), whole and damaged.
    write("parallel_bz2", "blocks-size-9-lanes", for_blocks(pb(7, 65535, 255, 0xE0000006, b"v", level=9)))
    write("parallel_bz2", "blocks-size-9-damaged", for_blocks(pb(3, 4000, 255, 0x60000002, b"u", [(70000, 0x08)], level=9)))

    # bz2_decode: mode 0 and a raw stream, or an odd mode (block size
    # 1 + mode / 2 % 9), threads, damage count and damages (2-byte position,
    # xor), and the data to compress.
    def bd(level, data, threads=2, damages=()):
        head = bytes([1 | ((level - 1) << 1), threads, len(damages)])
        head += b"".join(struct.pack("<H", p) + bytes([x]) for p, x in damages)
        return head + data

    text = b"the quick brown fox jumps over the lazy dog\n" * 8
    runs = b"a" * 4 + b"b" * 5 + b"c" * 254 + b"d" * 255 + b"e" * 256 + b"f" * 3 + b"g" * 600
    write("bz2_decode", "raw-text-stream", b"\x00" + bz2.compress(text, 9))
    write("bz2_decode", "raw-two-streams", b"\x00" + bz2.compress(text, 9) + bz2.compress(runs, 3))
    write("bz2_decode", "raw-empty-stream", b"\x00" + bz2.compress(b"", 9))
    write("bz2_decode", "raw-truncated", b"\x00" + bz2.compress(text, 9)[:-7])
    write("bz2_decode", "level-1-runs", bd(1, runs))
    write("bz2_decode", "level-5-text", bd(5, text, threads=3))
    write("bz2_decode", "level-9-random", bd(9, bytes(random.Random(5).randrange(256) for _ in range(1500))))
    write("bz2_decode", "level-9-damaged", bd(9, text, damages=[(40, 0x08)]))
    write("bz2_decode", "level-2-crc-damaged", bd(2, runs, threads=1, damages=[(12, 0x01)]))


BLOCK_MAGIC = 0x314159265359
END_MAGIC = 0x177245385090


def joined_blocks(parts):
    """One bzip2 stream (block size 9) whose blocks are those of each part
    compressed on its own, with the combined CRC of them all."""
    blocks, combined = "", 0
    for part in parts:
        bits = "".join(format(b, "08b") for b in bz2.compress(part, 9))
        ends = [p for p in range(len(bits) - 87, len(bits) - 79) if int(bits[p:p + 48], 2) == END_MAGIC]
        assert len(ends) == 1 and int(bits[32:80], 2) == BLOCK_MAGIC
        blocks += bits[32:ends[0]]
        combined = (((combined << 1) | (combined >> 31)) & 0xFFFFFFFF) ^ int(bits[80:112], 2)
    bits = format(END_MAGIC, "048b") + format(combined, "032b")
    bits = format(int.from_bytes(b"BZh9", "big"), "032b") + blocks + bits
    bits += "0" * (-len(bits) % 8)
    return int(bits, 2).to_bytes(len(bits) // 8, "big")


def for_team(text):
    """text with one letter more, the first that makes the suffix_sort target
    give it to the parallel sort too (one input in eight, by FNV-1a hash)."""
    for c in b"abcdefghijklmnopqrstuvwxyz":
        if fnv1a(text + bytes([c])) % 8 == 0:
            return text + bytes([c])
    raise ValueError("no letter gives the parallel sort this text")


def for_parallel(row, pair):
    """The diff_round_trip input of pair(c), old and new with one byte c more
    where the seed can take it, for the first c that makes the target give
    it to the given row of its parallel engines (one input in four, the row
    by the hash's higher bits, by FNV-1a hash)."""
    for c in range(256):
        old, new = pair(bytes([c]))
        data = struct.pack("<H", len(old)) + old + new
        h = fnv1a(data)
        if h % 4 == 0 and (h >> 2) % 3 == row:
            return data
    raise ValueError("no byte gives this pair to that parallel engine")


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def for_blocks(seed):
    """seed with one byte more, the first that makes the parallel_bz2
    target generate its several blocks (one input in 128, by FNV-1a hash)."""
    for c in range(256):
        if fnv1a(seed + bytes([c])) % 128 == 0:
            return seed + bytes([c])
    raise ValueError("no letter makes this seed span blocks")


def fib_word(n):
    a, b = b"a", b"ab"
    while len(b) < n:
        a, b = b, b + a
    return b[:n]


if __name__ == "__main__":
    main()
