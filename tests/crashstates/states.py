#!/usr/bin/env python3
"""The crash states of the logged card operations, and the report of their checks.

  states.py build LOG WORK --card-sectors N [--subset K] [--all-below N] [--cap N]
      Reads the dm-log-writes log LOG of the recording machine and writes into WORK the base
      image of every operation (bases.img, one card image after another), the sectors of every
      crash state (pack.bin), the machine's plan (plan: label, id, mode, pack offset, base,
      expectations) and what makes each state (states.tsv).
  states.py report WORK RESULTS... [--expected FILE]
      Classes the checked states (the "S"/"F"/"C" lines of the checking machines) by operation,
      prints the figures, and exits 1 when a state has a class that FILE does not allow for its
      operation, or a planted fault (a label LABEL:FAULT) was not caught: no state of it lost a
      clip or lacked what the library had reported done.

A crash state is the card after a power cut during the operation. The card keeps every write
that it completed; a flush in the log is a point at which every write issued before it has
completed (the file system's own flushes, and the driver's sync points). So the card after a
cut holds every write up to some flush and any subset of the writes logged after it, up to the
next flush. The states built: the card at each flush (the prefixes), and, per stretch between
two flushes, every subset of at most K of its writes (every subset, when the stretch has fewer
than --all-below writes). A logged write is one unit: a write cut in the middle of a sector, or
a multi-sector write kept in part, is not built. States that leave the same sectors are built
once. With --cap, at most N states per operation: the prefixes, then subsets spread evenly over
the rest.
"""
import argparse
import collections
import hashlib
import itertools
import os
import re
import struct
import sys

SECTOR = 512
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
MAGIC = 0x6A736677736872


def read_log(path):
    """The entries of a dm-log-writes log, in log order: (kind, sector, data or mark text)."""
    with open(path, "rb") as log:
        magic, version, count, sectorsize = struct.unpack("<QQQI", log.read(28))
        if magic != MAGIC or version != 1 or sectorsize != SECTOR:
            sys.exit(f"{path}: not a dm-log-writes log of 512-byte sectors")
        position = sectorsize
        for _ in range(count):
            log.seek(position)
            header = log.read(sectorsize)
            sector, sectors, flags, length = struct.unpack("<QQQQ", header[:32])
            position += sectorsize
            if flags & MARK:
                yield "mark", 0, header[32:32 + length].decode()
                continue
            if flags & DISCARD:
                yield "write", sector, bytes(sectors * SECTOR)
                continue
            data = log.read(sectors * SECTOR) if sectors else b""
            position += sectors * SECTOR
            if flags & FLUSH:
                yield "flush", sector, b""
            if data:
                yield "write", sector, data


class Operation:
    """One operation's stretch of the log: its base image, its writes, flushes and marks."""

    def __init__(self, label, mode, base, base_index):
        self.label, self.mode, self.base, self.base_index = label, mode, base, base_index
        self.entries = []  # (position, kind, sector, data)
        self.expectations = []  # (position, dict of the expectations from then on)


def split_log(entries, card_bytes):
    """The operations of the log, each with the card image at its "begin" mark as its base."""
    image = bytearray(card_bytes)
    operations = []
    label = mode = None
    current = None
    expectations = collections.OrderedDict()
    for position, (kind, sector, data) in enumerate(entries):
        if kind == "write":
            image[sector * SECTOR:sector * SECTOR + len(data)] = data
            if current is not None:
                current.entries.append((position, kind, sector, data))
            continue
        if kind == "flush":
            if current is not None:
                current.entries.append((position, kind, sector, data))
            continue
        words = data.split(",")
        if words[0] == "op":
            label, mode, current = words[1], None, None
            expectations = collections.OrderedDict()
        elif words[0] == "mode":
            mode = words[1]
        elif words[0] == "crash" and words[2] == "begin":
            current = Operation(label, mode, bytes(image), len(operations))
            current.expectations.append((position, dict(expectations)))
            operations.append(current)
        elif words[0] == "crash" and words[2] == "end":
            current = None
        elif words[0] == "expect":
            expect(expectations, words[1], words[2:])
            if current is not None:
                current.expectations.append((position, dict(expectations)))
    return operations


# The kinds of expectation: whether a file is there, and its protection. A new expectation of a
# path replaces the one of its group; "drop" and "any-mode" only take it back.
GROUPS = {"have": "there", "kept": "there", "either": "there", "moved": "there", "gone": "there",
          "drop": "there",
          "protected": "mode", "writable": "mode", "any-mode": "mode"}


def expect(expectations, kind, paths):
    """Adds the expectation "kind paths" to expectations, keyed by group and path."""
    group = GROUPS[kind]
    for path in paths:
        expectations.pop((group, path), None)
    if kind not in ("drop", "any-mode"):
        expectations[group, paths[0]] = ":".join([kind] + paths)


def stretches(operation):
    """The writes between the flushes of an operation: a list of (flush position, writes)."""
    result = [(None, [])]
    for position, kind, sector, data in operation.entries:
        if kind == "flush":
            result.append((position, []))
        else:
            result[-1][1].append((position, sector, data))
    return result


def subsets(count, most, all_below):
    """The index sets of the subsets of count writes to build: not empty and not all of them."""
    largest = count - 1 if count < all_below else min(most, count - 1)
    for size in range(1, largest + 1):
        yield from itertools.combinations(range(count), size)


def region_namer(base):
    """Names the region of a sector of the card's file system: boot, FAT, or data cluster."""
    if base[3:11] == b"EXFAT   ":
        fat, fat_length, heap, shift = struct.unpack_from("<III", base, 80) + (base[109],)
        boot, data = 24, heap
        fats = [(fat, fat + fat_length)]
        per_cluster = 1 << shift
    else:
        per_cluster, reserved, nfats = base[13], struct.unpack_from("<H", base, 14)[0], base[16]
        fat_length = struct.unpack_from("<I", base, 36)[0]
        boot = reserved
        fats = [(reserved + i * fat_length, reserved + (i + 1) * fat_length) for i in range(nfats)]
        data = reserved + nfats * fat_length

    def name(sector):
        if sector < boot:
            return f"boot sector {sector}"
        for i, (first, last) in enumerate(fats):
            if first <= sector < last:
                return f"FAT{i + 1} sector {sector - first}"
        if sector >= data and per_cluster:
            return f"cluster {(sector - data) // per_cluster + 2}"
        return f"sector {sector}"

    return name


class Builder:
    """Writes the bases, the pack and the plan of the states of every operation."""

    def __init__(self, work, card_bytes, args):
        self.work, self.card_bytes, self.args = work, card_bytes, args
        self.pack = open(os.path.join(work, "pack.bin"), "wb")
        self.bases = open(os.path.join(work, "bases.img"), "wb")
        self.plan = open(os.path.join(work, "plan"), "w")
        self.index = open(os.path.join(work, "states.tsv"), "w")

    def write_base(self, operation):
        """The base image at its place in bases.img, sparse."""
        chunk = 65536
        offset = operation.base_index * self.card_bytes
        zero = bytes(chunk)
        for start in range(0, self.card_bytes, chunk):
            piece = operation.base[start:start + chunk]
            if piece != zero:
                self.bases.seek(offset + start)
                self.bases.write(piece)
        self.bases.truncate(offset + self.card_bytes)

    def build(self, operation):
        """Every state of the operation; returns how many were built."""
        self.write_base(operation)
        name = region_namer(operation.base)
        candidates = []  # (last position, writes, description)
        durable = []
        for number, (flush, writes) in enumerate(stretches(operation)):
            if flush is not None or number == 0:
                where = "the start" if flush is None else f"flush {number}"
                candidates.append((flush if flush is not None else -1, list(durable),
                                   f"at {where}, {len(durable)} writes"))
            for chosen in subsets(len(writes), self.args.subset, self.args.all_below):
                picked = [writes[i] for i in chosen]
                what = ", ".join(f"#{i + 1} ({name(writes[i][1])})" for i in chosen)
                candidates.append((picked[-1][0], durable + picked,
                                   f"after {'the start' if number == 0 else f'flush {number}'},"
                                   f" {len(chosen)} of the {len(writes)} writes that follow:"
                                   f" {what}"))
            durable += writes
        if durable:
            candidates.append((operation.entries[-1][0], list(durable), "all writes"))
        chosen = self.limit(candidates)
        seen = set()
        built = 0
        for last, writes, description in chosen:
            sectors = self.delta(operation.base, writes)
            key = hashlib.sha1(b"".join(struct.pack("<Q", s) + d for s, d in sectors)).digest()
            if key in seen:
                continue
            seen.add(key)
            built += 1
            offset = self.pack.tell()
            runs = self.runs(sectors)
            self.pack.write(struct.pack("<I", len(runs)))
            for first, data in runs:
                self.pack.write(struct.pack("<QI", first, len(data) // SECTOR) + data)
            # The state at the start holds what was promised when the operation began.
            promised = [e for p, e in operation.expectations if p < last]
            expectations = promised[-1] if promised else operation.expectations[0][1]
            self.plan.write(f"{operation.label} {built} {operation.mode} {offset} "
                            f"{operation.base_index} {' '.join(expectations.values())}\n")
            self.index.write(f"{operation.label}\t{built}\t{description}\n")
        return built

    def limit(self, candidates):
        """The prefixes and, with a cap, subsets spread evenly over the rest."""
        cap = self.args.cap
        if not cap or len(candidates) <= cap:
            return candidates
        prefixes = [c for c in candidates if not c[2].startswith("after")]
        rest = [c for c in candidates if c[2].startswith("after")]
        room = max(cap - len(prefixes), 0)
        step = len(rest) / room if room else 0
        picked = [rest[int(i * step)] for i in range(room)]
        return sorted(prefixes + picked, key=lambda c: c[0])

    @staticmethod
    def delta(base, writes):
        """The sectors that the writes leave different from the base, in sector order."""
        sectors = {}
        for _, sector, data in writes:
            for i in range(len(data) // SECTOR):
                sectors[sector + i] = data[i * SECTOR:(i + 1) * SECTOR]
        return sorted((s, d) for s, d in sectors.items()
                      if base[s * SECTOR:(s + 1) * SECTOR] != d)

    @staticmethod
    def runs(sectors):
        """Consecutive sectors joined into runs of at most 1 MiB."""
        runs = []
        for sector, data in sectors:
            if runs and runs[-1][0] + len(runs[-1][1]) // SECTOR == sector and \
                    len(runs[-1][1]) < (1 << 20):
                runs[-1][1] += data
            else:
                runs.append([sector, bytearray(data)])
        return [(s, bytes(d)) for s, d in runs]


def build(args):
    card_bytes = args.card_sectors * SECTOR
    operations = split_log(list(read_log(args.log)), card_bytes)
    builder = Builder(args.work, card_bytes, args)
    for operation in operations:
        count = builder.build(operation)
        writes = sum(1 for e in operation.entries if e[1] == "write")
        flushes = sum(1 for e in operation.entries if e[1] == "flush")
        print(f"{operation.label}: {writes} writes, {flushes} flushes, {count} states")


# ---- the report ----

CLASSES = ["clean", "lost", "track-lost", "torn-or-doubled", "unowned", "unkept", "cannot-record"]


# Lines of the checkers that say nothing about damage: banners, counts, the dirty flag that every
# cut leaves, the missing code page tables of the machine, the backup boot sector that the dirty
# flag makes differ; and the paths that the checker names.
HARMLESS = re.compile(
    r"^(fsck\.(fat|exfat) |exfatprogs version|Cannot initialize conversion|Using internal CP850|"
    r"There are differences between boot sector|This is mostly harmless|  65:01/00|"
    r"\s*Not automatically fixing|Dirty bit is set|\s*Automatically removing dirty bit|"
    r"Leaving filesystem unchanged|/|\s*and\s*$|\s*$)")


def checker_message(line):
    """A checker line with its numbers and names left out, or None when it is harmless."""
    if HARMLESS.match(line):
        return None
    return re.sub(r'"[^"]*"', '"NAME"', re.sub(r"\d+", "N", line.strip()))


def classes_of(fields):
    """The classes of one checked state from its "R" fields."""
    found = []
    if fields.get("record", "ok") != "ok" or fields.get("boot") in ("unmountable", "unbuilt"):
        found.append("cannot-record")
    if int(fields.get("lost", 0)):
        found.append("lost")
    if int(fields.get("tracks", 0)):
        found.append("track-lost")
    if int(fields.get("doubled", 0)) or int(fields.get("torn", 0)):
        found.append("torn-or-doubled")
    if int(fields.get("unowned", 0)):
        found.append("unowned")
    if int(fields.get("unkept", 0)):
        found.append("unkept")
    return found or ["clean"]


def report(args):
    descriptions = {}
    with open(os.path.join(args.work, "states.tsv")) as index:
        for line in index:
            label, number, what = line.rstrip("\n").split("\t")
            descriptions[label, number] = what
    states = {}
    findings = collections.defaultdict(list)
    fsck_lines = collections.defaultdict(collections.Counter)
    for path in args.results:
        with open(path, errors="replace") as results:
            for line in results:
                words = line.rstrip("\r\n").split(" ", 3)
                if len(words) < 3:
                    continue
                if words[0] == "S":
                    fields = dict(w.split("=", 1) for w in line.split()[3:] if "=" in w)
                    states[words[1], words[2]] = fields
                elif words[0] == "F" and len(words) == 4:
                    findings[words[1], words[2]].append(words[3])
                elif words[0] == "C" and len(words) == 4:
                    message = checker_message(words[3])
                    if message:
                        fsck_lines[words[1], words[2]][message] += 1
    allowed = collections.defaultdict(set)
    if args.expected:
        with open(args.expected) as expected:
            for line in expected:
                words = line.split("#")[0].split()
                if len(words) >= 3 and words[1] in (args.fs, "any"):
                    allowed[words[0]].update(words[2:])
    planned = collections.Counter(label for label, _ in descriptions)
    labels = list(dict.fromkeys(label for label, _ in descriptions))
    status = 0
    print(f"--- {args.fs}: crash states per operation (a state may fall in several classes)")
    print(f"  {'operation':<24}{'states':>7}{'checked':>8}" +
          "".join(f"{c:>16}" for c in CLASSES) + f"{'fsck':>6}")
    examples = []
    for label in labels:
        counts = collections.Counter()
        checked = fsck_bad = 0
        first = {}
        for (state_label, number), fields in states.items():
            if state_label != label:
                continue
            checked += 1
            fsck_bad += bool(fsck_lines[label, number])
            for c in classes_of(fields):
                counts[c] += 1
                first.setdefault(c, number)
                if c != "clean" and int(number) < int(first[c]):
                    first[c] = number
        print(f"  {label:<24}{planned[label]:>7}{checked:>8}" +
              "".join(f"{counts[c]:>16}" for c in CLASSES) + f"{fsck_bad:>6}")
        fault = ":" in label
        if fault and not counts["lost"] + counts["unkept"]:
            examples.append(f"  {label}: the planted fault was NOT caught (nothing lost or unkept)")
            status = 1
        if checked < planned[label]:
            examples.append(f"  {label}: only {checked} of {planned[label]} states were checked")
            status = 1
        for c in CLASSES[1:]:
            if not counts[c]:
                continue
            number = first[c]
            verdict = "expected" if fault or c in allowed[label] else "FAILS"
            if verdict == "FAILS":
                status = 1
            shown = "; ".join(findings[label, number][:3]) or states[label, number].get("record")
            extra = ""
            if c == "cannot-record":
                fields = states[label, number]
                extra = f" ({fields.get('boot')}, {fields.get('record')})"
            examples.append(f"  {label} {c} [{verdict}] in {counts[c]} states, first #{number}: "
                            f"{descriptions.get((label, number))}{extra}; {shown}")
    if examples:
        print("--- the first state of each bad class: the writes that make it, what it showed")
        print("\n".join(examples))
    messages = collections.Counter()
    for (label, _), lines in list(fsck_lines.items()):
        for text in lines:
            messages[label, text] += 1
    if messages:
        print(f"--- {args.fs} checker: what it found, by operation (states that showed each)")
        for (label, text), count in sorted(messages.items()):
            print(f"  {label}: {count} x {text}")
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    b = commands.add_parser("build")
    b.add_argument("log")
    b.add_argument("work")
    b.add_argument("--card-sectors", type=int, required=True)
    b.add_argument("--subset", type=int, default=2)
    b.add_argument("--all-below", type=int, default=8)
    b.add_argument("--cap", type=int, default=0)
    r = commands.add_parser("report")
    r.add_argument("work")
    r.add_argument("results", nargs="+")
    r.add_argument("--expected")
    r.add_argument("--fs", default="fat32")
    args = parser.parse_args()
    if args.command == "build":
        build(args)
        return 0
    return report(args)


if __name__ == "__main__":
    sys.exit(main())
