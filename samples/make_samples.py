#!/usr/bin/env python3
"""Writes two versions of a program-like binary, the same bytes every time.

    make_samples.py DIR   ->  DIR/app-v1.bin  DIR/app-v2.bin

The files imitate an executable: a header, a code section of fixed-width
instructions whose branch targets are absolute addresses, a read-only data
section of strings and tables, and a symbol table.  Version 2 is what a
small release does to such a file: a few functions are added in the middle
of the code (so every later address shifts), some constants and strings
change, and the tables grow.
"""
import random
import struct
import sys


def build(version):
    rng = random.Random(20261221)  # the same draws for both versions
    functions = []
    for f in range(1400):
        body = []
        for _ in range(rng.randint(8, 60)):
            op = rng.choice((0x10, 0x11, 0x20, 0x21, 0x30, 0x31, 0x40, 0x50))
            body.append((op, rng.randint(0, 15), rng.randint(0, 15), rng.randint(0, 0xFFFF)))
        functions.append(body)
    strings = [("message %d: %s" % (i, "".join(rng.choice("abcdefghij klmnop") for _ in range(rng.randint(5, 40))))).encode()
               for i in range(3000)]
    if version == 2:
        edit = random.Random(2)
        for at in (300, 301, 900):  # new functions in the middle of the code
            functions.insert(at, [(0x20, edit.randint(0, 15), edit.randint(0, 15), edit.randint(0, 0xFFFF))
                                  for _ in range(edit.randint(20, 50))])
        for _ in range(60):  # changed constants
            f = edit.randrange(len(functions))
            i = edit.randrange(len(functions[f]))
            op, a, b, _ = functions[f][i]
            functions[f][i] = (op, a, b, edit.randint(0, 0xFFFF))
        for _ in range(40):  # reworded messages
            s = edit.randrange(len(strings))
            strings[s] = strings[s].replace(b"a", b"A")
        strings += [("new message %d" % i).encode() for i in range(200)]

    base = 0x10000
    addresses = []
    at = base
    for body in functions:
        addresses.append(at)
        at += 8 * len(body)
    code = bytearray()
    for f, body in enumerate(functions):
        for op, a, b, imm in body:
            if op == 0x40:  # a call: the target's absolute address
                target = addresses[(f + imm) % len(functions)]
                code += struct.pack("<BBBBI", op, a, b, 0, target)
            else:
                code += struct.pack("<BBBBI", op, a, b, 0, imm * 2654435761 & 0xFFFFFFFF)
    rodata = b"\0".join(strings) + b"\0"
    rodata += b"".join(struct.pack("<I", a) for a in addresses)  # a jump table
    symbols = b"".join(struct.pack("<II", i, a) for i, a in enumerate(addresses))
    header = struct.pack("<4sIIIIII", b"\x7fAPP", version, len(code), len(rodata), len(symbols), base, 0)
    pad = lambda blob: blob + b"\0" * (-len(blob) % 4096)
    return pad(header) + pad(bytes(code)) + pad(rodata) + symbols


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_samples.py DIR")
    for version in (1, 2):
        with open("%s/app-v%d.bin" % (sys.argv[1], version), "wb") as out:
            out.write(build(version))


if __name__ == "__main__":
    main()
