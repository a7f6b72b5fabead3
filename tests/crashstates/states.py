#!/usr/bin/env python3
"""The crash states of the logged card operations, and the report of their checks.

  states.py ended LOG
      Exits 0 when the log holds its end mark, 1 when it ends before it.
  states.py build WORK LOG... --card-sectors N [--subset K] [--all-below N] [--cap N]
                [--cap-for PATTERN=N]...
      Reads the dm-log-writes logs of the recording machines (one recording of every operation
      each) and writes into WORK the base image of every recording of every operation (bases.img, one card image after another),
      the sectors of every crash state (pack.bin), the machine's plan (plan: label, id, mode,
      pack offset, base, expectations) and what makes each state (states.tsv).
  states.py report WORK RESULTS... [--fs FS] [--boot B] [--expected FILE]
      Classes the checked states (the "S"/"F"/"C" lines of the checking machines) by operation
      and prints the counts. Exits 1 when a check died or a state went unchecked, when a planted
      fault (a label LABEL:FAULT) was not caught, or, with FILE, when a class of an operation
      has more states than FILE allows for the file system FS and the boot B.

A crash state is the card after a power cut during the operation. The card keeps every write
that it completed; a flush in the log is a point at which every write issued before it has
completed (the file system's own flushes, and the driver's sync points). So the card after a
cut holds every write up to some flush and any subset of the writes logged after it, up to the
next flush. The states built: the card at each flush (the prefixes), judged by the promises in
force at the flush and by each set of promises marked after it before the next write; per
stretch between two flushes, every subset of at most K of its writes (every subset, when the
stretch has fewer than --all-below writes; from there on also its in-order prefixes and the
subsets that leave out one or two writes), judged by the promises marked before its last write.
A logged write is one unit: a write cut in the middle of a sector, or a multi-sector write kept
in part, is not built. A state is its sectors and its promises: candidates that leave the same
sectors of the same base under the same promises are one state. With --cap, at most N distinct
states per operation over all its recordings: those judged by promises marked after a flush,
then the other prefixes, then the subsets, each kind spread evenly.
"""
import argparse
import collections
import fnmatch
import hashlib
import itertools
import os
import re
import struct
import sys

SECTOR = 512
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
MAGIC = 0x6A736677736872


class LogEnded(Exception):
    """A log that ends before its end mark."""


def read_log(path):
    """The entries of a dm-log-writes log, in log order: (kind, sector, data or mark text), up
    to its "log,end" mark. The superblock's count is not relied on: the machine may power off
    before the target rewrites it after its last entries."""
    with open(path, "rb") as log:
        magic, version, count, sectorsize = struct.unpack("<QQQI", log.read(28))
        if magic != MAGIC or version != 1 or sectorsize != SECTOR:
            sys.exit(f"{path}: not a dm-log-writes log of 512-byte sectors")
        position = sectorsize
        while True:
            log.seek(position)
            header = log.read(sectorsize)
            if len(header) < sectorsize or not any(header):
                raise LogEnded(f"{path}: the log ends before its end mark ({count} entries counted)")
            sector, sectors, flags, length = struct.unpack("<QQQQ", header[:32])
            position += sectorsize
            if flags & MARK:
                text = header[32:32 + length].decode()
                if text == "log,end":
                    return
                yield "mark", 0, text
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

    def __init__(self, label, mode, base_index):
        self.label, self.mode, self.base_index = label, mode, base_index
        self.base_sectors = {}  # what the base holds in each sector that the operation writes
        self.base_digest = self.namer = None
        self.entries = []  # (position, kind, sector, data)
        self.expectations = []  # (position, dict of the expectations from then on)


def split_log(entries, card_bytes, finish, first_index=0):
    """The recorded operations of the log, each with the card image at its "begin" mark as its
    base, handed to finish(operation, base) at its "end" mark. An "op" mark starts a recording
    on a card that the recording machine cleared (the discard that follows it zeroes the image
    here too)."""
    image = bytearray(card_bytes)
    operations = []
    label = mode = None
    current = base = None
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
            current = Operation(label, mode, first_index + len(operations))
            base = bytes(image)
            current.expectations.append((position, dict(expectations)))
            operations.append(current)
        elif words[0] == "crash" and words[2] == "end":
            finish(current, base)
            current = base = None
        elif words[0] == "expect":
            expect(expectations, words[1], words[2:])
            if current is not None:
                current.expectations.append((position, dict(expectations)))
    return operations


# The kinds of expectation: whether a file is there, its protection, and whether the card can
# record. A new expectation of a path replaces the one of its group; "drop" and "any-mode" only
# take it back. A word "=SIZE,HASH" after the paths is the content that the file must hold.
GROUPS = {"have": "there", "kept": "there", "either": "there", "moved": "there", "gone": "there",
          "drop": "there",
          "protected": "mode", "writable": "mode", "any-mode": "mode",
          "recordable": "card"}


def expect(expectations, kind, words):
    """Adds the expectation "kind words" to expectations, keyed by group and first path."""
    group = GROUPS[kind]
    expectations.pop((group, words[0]), None)
    if kind not in ("drop", "any-mode"):
        expectations[group, words[0]] = ":".join([kind] + words)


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
    """The index sets of the subsets of count writes to build, none empty and none whole: every
    one below all_below writes; from there on those of at most `most` writes, the in-order
    prefixes, and those that leave out one or two writes."""
    if count < all_below:
        for size in range(1, count):
            yield from itertools.combinations(range(count), size)
        return
    seen = set()
    every = range(count)
    chosen = [c for size in range(1, min(most, count - 1) + 1)
              for c in itertools.combinations(every, size)]
    chosen += [tuple(range(size)) for size in range(1, count)]
    chosen += [tuple(i for i in every if i not in left)
               for size in (1, 2) for left in itertools.combinations(every, size)]
    for c in chosen:
        if c and len(c) < count and c not in seen:
            seen.add(c)
            yield c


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


# How a candidate state ranks under a cap: the card at a flush judged by what was promised
# after it (the operation's closing promises), then the other flushes, then the subsets.
PROMISED, PREFIX, SUBSET = 0, 1, 2


class Candidate:
    """One crash state of one recording: its writes, the promises in force, and its identity."""

    def __init__(self, operation, last, writes, promised, tier, description):
        self.operation, self.last, self.writes = operation, last, writes
        self.promised, self.tier, self.description = promised, tier, description
        self.key = None


class Builder:
    """Writes the bases, the pack and the plan of the states of every operation."""

    def __init__(self, work, card_bytes, args):
        self.work, self.card_bytes, self.args = work, card_bytes, args
        self.pack = open(os.path.join(work, "pack.bin"), "wb")
        self.bases = open(os.path.join(work, "bases.img"), "wb")
        self.plan = open(os.path.join(work, "plan"), "w")
        self.index = open(os.path.join(work, "states.tsv"), "w")

    def take_base(self, operation, base):
        """Writes the base image at its place in bases.img, sparse, and keeps of it what the
        states of the operation need: its digest, its regions, the sectors that it writes."""
        operation.base_digest = hashlib.sha1(base).digest()
        operation.namer = region_namer(base)
        for _, kind, sector, data in operation.entries:
            for s in range(sector, sector + len(data) // SECTOR):
                operation.base_sectors[s] = base[s * SECTOR:(s + 1) * SECTOR]
        chunk = 65536
        offset = operation.base_index * self.card_bytes
        zero = bytes(chunk)
        for start in range(0, self.card_bytes, chunk):
            piece = base[start:start + chunk]
            if piece != zero:
                self.bases.seek(offset + start)
                self.bases.write(piece)
        self.bases.truncate(offset + self.card_bytes)

    @staticmethod
    def promises_at(operation, position):
        """The expectations in force for a state whose last write is at position."""
        promised = [e for p, e in operation.expectations if p < position]
        return promised[-1] if promised else operation.expectations[0][1]

    @staticmethod
    def promises_after(operation, flush, following):
        """Each set of expectations in force between a flush and the write that follows it:
        the card at the flush is the card when each of those marks was logged."""
        sets = [Builder.promises_at(operation, flush)]
        for p, e in operation.expectations:
            if flush < p < following and e != sets[-1]:
                sets.append(e)
        return sets

    def candidates(self, operation):
        """Every crash state of one recording, before the merge of states that are the same."""
        name = operation.namer
        found = []
        durable = []
        parts = stretches(operation)
        for number, (flush, writes) in enumerate(parts):
            if flush is not None or number == 0:
                at = flush if flush is not None else -1
                following = writes[0][0] if writes else (
                    parts[number + 1][0] if number + 1 < len(parts) else 1 << 62)
                where = "the start" if flush is None else f"flush {number}"
                sets = self.promises_after(operation, at, following)
                for i, promised in enumerate(sets):
                    tier = PROMISED if i else PREFIX
                    found.append(Candidate(operation, at, list(durable), promised, tier,
                                           f"at {where}, {len(durable)} writes" +
                                           (", the marks after it logged" if i else "")))
            for chosen in subsets(len(writes), self.args.subset, self.args.all_below):
                picked = [writes[i] for i in chosen]
                what = ", ".join(f"#{i + 1} ({name(writes[i][1])})" for i in chosen)
                found.append(Candidate(
                    operation, picked[-1][0], durable + picked,
                    self.promises_at(operation, picked[-1][0]), SUBSET,
                    f"after {'the start' if number == 0 else f'flush {number}'},"
                    f" {len(chosen)} of the {len(writes)} writes that follow: {what}"))
            durable += writes
        if durable:
            last = operation.entries[-1][0]
            found.append(Candidate(operation, last, list(durable),
                                   self.promises_at(operation, last + 1), PREFIX, "all writes"))
        return found

    def identify(self, candidate, hashes):
        """Sets the candidate's key: its sectors (as they differ from its base) and promises."""
        sectors = {}
        for position, sector, data in candidate.writes:
            for i, digest in enumerate(hashes(position, data)):
                sectors[sector + i] = digest
        digest = hashlib.sha1(candidate.operation.base_digest)
        for sector in sorted(sectors):
            block = sectors[sector]
            if block != candidate.operation.base_blocks[sector]:
                digest.update(struct.pack("<Q", sector) + block)
        digest.update(" ".join(candidate.promised.values()).encode())
        candidate.key = digest.digest()

    def build(self, label, operations):
        """The distinct states of every recording of one operation, at most cap of them;
        returns how many were built and how many there were."""
        cache = {}

        def hashes(position, data):
            if position not in cache:
                cache[position] = [hashlib.sha1(data[i:i + SECTOR]).digest()[:12]
                                   for i in range(0, len(data), SECTOR)]
            return cache[position]

        distinct = {}
        for operation in operations:
            operation.base_blocks = {s: hashlib.sha1(b).digest()[:12]
                                     for s, b in operation.base_sectors.items()}
            for candidate in self.candidates(operation):
                self.identify(candidate, hashes)
                distinct.setdefault(candidate.key, candidate)
            cache.clear()
        chosen = self.limit(label, list(distinct.values()))
        for number, candidate in enumerate(chosen, 1):
            operation = candidate.operation
            sectors = self.delta(operation.base_sectors, candidate.writes)
            offset = self.pack.tell()
            runs = self.runs(sectors)
            self.pack.write(struct.pack("<I", len(runs)))
            for first, data in runs:
                self.pack.write(struct.pack("<QI", first, len(data) // SECTOR) + data)
            self.plan.write(f"{label} {number} {operation.mode} {offset} "
                            f"{operation.base_index} {' '.join(candidate.promised.values())}\n")
            self.index.write(f"{label}\t{number}\trecording {operation.recording}, "
                             f"{candidate.description}\n")
        return len(chosen), len(distinct)

    def limit(self, label, candidates):
        """At most the operation's cap of distinct states: those judged by the promises marked
        after a flush first, then the others spread evenly over the log."""
        cap = self.args.cap
        for pattern, most in self.args.cap_for:
            if fnmatch.fnmatchcase(label, pattern):
                cap = most
        picked = candidates
        if cap and len(candidates) > cap:
            picked = []
            for kinds in ((PROMISED,), (PREFIX, SUBSET)):
                kind = [c for c in candidates if c.tier in kinds]
                room = min(cap - len(picked), len(kind))
                if room <= 0:
                    continue
                step = len(kind) / room
                picked += [kind[int(i * step)] for i in range(room)]
        return sorted(picked, key=lambda c: (c.operation.base_index, c.last, c.tier))

    @staticmethod
    def delta(base_sectors, writes):
        """The sectors that the writes leave different from the base, in sector order."""
        sectors = {}
        for _, sector, data in writes:
            for i in range(len(data) // SECTOR):
                sectors[sector + i] = data[i * SECTOR:(i + 1) * SECTOR]
        return sorted((s, d) for s, d in sectors.items() if base_sectors[s] != d)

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
    builder = Builder(args.work, card_bytes, args)
    by_label = collections.OrderedDict()

    def finish(operation, base):
        recordings = by_label.setdefault(operation.label, [])
        operation.recording = len(recordings) + 1
        recordings.append(operation)
        builder.take_base(operation, base)

    first = 0
    for log in args.logs:
        first += len(split_log(read_log(log), card_bytes, finish, first))
    for label, recordings in by_label.items():
        count, distinct = builder.build(label, recordings)
        writes = [sum(1 for e in o.entries if e[1] == "write") for o in recordings]
        flushes = [sum(1 for e in o.entries if e[1] == "flush") for o in recordings]
        print(f"{label}: {len(recordings)} recordings, writes {'/'.join(map(str, writes))}, "
              f"flushes {'/'.join(map(str, flushes))}, {distinct} distinct states, "
              f"{count} built")


# ---- the report ----

CLASSES = ["clean", "lost", "track-lost", "nameless", "torn-or-doubled", "entangled", "unowned",
           "unkept", "cannot-record", "check-died"]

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
    """The classes of one checked state from its "R" fields; a check that died or gave no
    verdict is check-died, whatever else it printed."""
    if fields.get("boot") in (None, "died", "unbuilt"):
        return ["check-died"]
    found = []
    if fields.get("record", "ok") != "ok" or fields.get("boot") == "unmountable":
        found.append("cannot-record")
    if int(fields.get("lost", 0)):
        found.append("lost")
    if int(fields.get("tracks", 0)):
        found.append("track-lost")
    if int(fields.get("nameless", 0)):
        found.append("nameless")
    if int(fields.get("doubled", 0)) or int(fields.get("torn", 0)):
        found.append("torn-or-doubled")
    if int(fields.get("flux", 0)) > 1:
        found.append("entangled")
    if int(fields.get("unowned", 0)):
        found.append("unowned")
    if int(fields.get("unkept", 0)):
        found.append("unkept")
    return found or ["clean"]


def width(name):
    """The width of a class's column in the report."""
    return max(len(name) + 2, 8)


def read_limits(path, fs, boot):
    """The limits of FILE for one file system and boot: {(operation, class): most states}.
    A line: OPERATION FS|any BOOT|any CLASS <= N; a class not listed allows no state."""
    limits = {}
    with open(path) as expected:
        for number, line in enumerate(expected, 1):
            words = line.split("#")[0].split()
            if not words:
                continue
            if len(words) != 6 or words[4] != "<=" or words[3] not in CLASSES[1:]:
                sys.exit(f"{path}:{number}: not OPERATION FS BOOT CLASS <= N")
            if words[1] in (fs, "any") and words[2] in (boot, "any"):
                limits[words[0], words[3]] = max(limits.get((words[0], words[3]), 0),
                                                 int(words[5]))
    return limits


def read_results(paths):
    """The states, the driver's findings and the checker's lines of the checking machines."""
    states = {}
    findings = collections.defaultdict(list)
    fsck_lines = collections.defaultdict(collections.Counter)
    for path in paths:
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
    return states, findings, fsck_lines


def report(args):
    descriptions = {}
    with open(os.path.join(args.work, "states.tsv")) as index:
        for line in index:
            label, number, what = line.rstrip("\n").split("\t")
            descriptions[label, number] = what
    states, findings, fsck_lines = read_results(args.results)
    limits = read_limits(args.expected, args.fs, args.boot) if args.expected else None
    planned = collections.Counter(label for label, _ in descriptions)
    labels = list(dict.fromkeys(label for label, _ in descriptions))
    status = 0
    print(f"--- {args.fs}, boot check {args.boot}: crash states per operation (a state may fall"
          f" in several classes)")
    print(f"  {'operation':<26}{'states':>7}{'checked':>8}" +
          "".join(f"{c:>{width(c)}}" for c in CLASSES) + f"{'fsck':>6}")
    counts, first, examples = {}, {}, []
    for label in labels:
        counted = counts[label] = collections.Counter()
        firsts = first[label] = {}
        fsck_bad = 0
        for (state_label, number), fields in sorted(states.items(), key=lambda s: int(s[0][1])):
            if state_label != label:
                continue
            counted["checked"] += 1
            fsck_bad += bool(fsck_lines[label, number])
            for c in classes_of(fields):
                counted[c] += 1
                firsts.setdefault(c, number)
        print(f"  {label:<26}{planned[label]:>7}{counted['checked']:>8}" +
              "".join(f"{counted[c]:>{width(c)}}" for c in CLASSES) + f"{fsck_bad:>6}")
    for label in labels:
        counted = counts[label]
        operation, _, fault = label.partition(":")
        if counted["checked"] < planned[label]:
            examples.append(f"  {label}: only {counted['checked']} of {planned[label]} states "
                            f"were checked")
            status = 1
        if fault:
            caught = caught_by(counted, counts.get(operation), operation, limits)
            if not caught:
                examples.append(f"  {label}: the planted fault was NOT caught")
                status = 1
            else:
                examples.append(f"  {label}: caught by {', '.join(caught)}")
        for c in CLASSES[1:]:
            if not counted[c]:
                continue
            number = first[label][c]
            if fault:
                verdict = "planted"
            elif c == "check-died":
                verdict = "FAILS"
            elif limits is None:
                verdict = "counted"
            else:
                most = limits.get((operation, c), 0)
                verdict = f"<= {most}" if counted[c] <= most else f"FAILS, more than {most}"
            if verdict.startswith("FAILS"):
                status = 1
            fields = states[label, number]
            shown = "; ".join(findings[label, number][:3]) or fields.get("record")
            extra = ""
            if c in ("cannot-record", "check-died"):
                extra = f" ({fields.get('boot')}, {fields.get('record')})"
            examples.append(f"  {label} {c} [{verdict}] in {counted[c]} states, first #{number}: "
                            f"{descriptions.get((label, number))}{extra}; {shown}")
    if examples:
        print("--- the verdicts, and the first state of each bad class: the writes that make it,"
              " what it showed")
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


def caught_by(planted, plain, operation, limits):
    """The classes in which a planted fault shows: with limits, those in which it has more
    states than its operation may; without (full mode), those that hold a larger share of its
    states than of the operation's own in the same run."""
    found = []
    for c in CLASSES[1:-1]:
        if limits is not None:
            if planted[c] > limits.get((operation, c), 0):
                found.append(f"{c} {planted[c]} > {limits.get((operation, c), 0)}")
        elif plain and plain["checked"] and planted["checked"]:
            if planted[c] / planted["checked"] > plain[c] / plain["checked"]:
                found.append(f"{c} {planted[c]} of {planted['checked']}")
        elif planted[c]:
            found.append(f"{c} {planted[c]}")
    return found


def cap_for(text):
    """A --cap-for argument: (label pattern, cap)."""
    pattern, _, most = text.rpartition("=")
    return pattern, int(most)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    e = commands.add_parser("ended")
    e.add_argument("log")
    b = commands.add_parser("build")
    b.add_argument("work")
    b.add_argument("logs", nargs="+")
    b.add_argument("--card-sectors", type=int, required=True)
    b.add_argument("--subset", type=int, default=2)
    b.add_argument("--all-below", type=int, default=8)
    b.add_argument("--cap", type=int, default=0)
    b.add_argument("--cap-for", action="append", default=[], type=cap_for,
                   help="PATTERN=N: at most N states for the operations that match PATTERN")
    r = commands.add_parser("report")
    r.add_argument("work")
    r.add_argument("results", nargs="+")
    r.add_argument("--expected")
    r.add_argument("--fs", default="fat32")
    r.add_argument("--boot", default="repair")
    args = parser.parse_args()
    if args.command == "ended":
        try:
            for _ in read_log(args.log):
                pass
        except LogEnded as ended:
            print(ended, file=sys.stderr)
            return 1
        return 0
    if args.command == "build":
        try:
            build(args)
        except LogEnded as ended:
            sys.exit(str(ended))
        return 0
    return report(args)


if __name__ == "__main__":
    sys.exit(main())
