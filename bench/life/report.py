#!/usr/bin/env python3
"""The tables of the life bench (bench/life/run) from the machines' rows, its limits, a plot.

Rows (bench/life/driver.c): "J MODE KIND FSTYPE" opens a job; then Y (a cycle), S (a sample),
W (an operation's writes) and X (a failure). Exit status 1 when a job failed, a card kept debris,
or a format-free card's pool changed or a ratio of its last cycle exceeds --limit."""
import argparse
import sys

FS = {"vfat": "FAT32", "exfat": "exFAT"}
KIND = {"plain": "plain", "formatfree": "format-free"}
SAMPLE = ("cycle mount ext_mean ext_max free runs largest slots0 slots1 pool0 pool1 bytes0 "
          "bytes1 debris dir_normal dir_sub dir_gps dir_event").split()
WRITES = "op rounds sectors floor flushes fua data fat fat2 boot bitmap folder".split()


class Card:
    def __init__(self, kind, fstype, suffix=""):
        self.kind, self.fstype, self.suffix = kind, fstype, suffix
        self.cycles, self.samples, self.writes, self.failures = {}, [], [], []

    def label(self):
        return f"{KIND[self.kind]} {FS[self.fstype]}{self.suffix}"


def read(path, suffix=""):
    """The cards of one rows file, their labels ending in suffix."""
    cards, card = {}, None
    with open(path) as rows:
        for line in rows:
            words = line.split()
            if not words:
                continue
            if words[0] == "J" and len(words) == 4:
                key = (words[2], words[3])
                card = cards.setdefault(key, Card(words[2], words[3], suffix))
            elif card is None:
                continue
            elif words[0] == "Y":
                c, pairs, pair, delete = map(int, words[1:5])
                card.cycles[c] = (pairs, pair, delete)
            elif words[0] == "S":
                values = [float(w) if "." in w else int(w) for w in words[1:]]
                card.samples.append(dict(zip(SAMPLE, values)))
            elif words[0] == "W":
                values = [words[1].replace("-", " ")] + [int(w) for w in words[2:]]
                card.writes.append(dict(zip(WRITES, values)))
            elif words[0] == "X":
                card.failures.append(" ".join(words[1:]))
    return [cards[k] for k in sorted(cards, key=lambda k: (k[0] != "plain", k[1] != "vfat"))]


def ratio(value, first):
    return value / first if first else float("nan")


def ratios(card, sample):
    """Pair time, cold DCF_Mount and deletion of a sampled cycle against the first cycle."""
    first = next((s for s in card.samples if s["cycle"] == 1), None)
    c, c1 = card.cycles.get(sample["cycle"]), card.cycles.get(1)
    if first is None or c is None or c1 is None:
        return None
    return ratio(c[1], c1[1]), ratio(sample["mount"], first["mount"]), ratio(c[2], c1[2])


def life_table(card):
    print(f"\n{card.label()}: {card.cycles.get(1, (0,))[0]} Normal pairs per cycle\n")
    print("| cycle | pair × | DCF_Mount cold × | deletion × | extents per clip (mean / max) |"
          " free clusters | free runs | largest run | pool A / B (files) | pool MiB A / B |"
          " debris | folders Normal/A, sub, GPSdata, Event/A (clusters) |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for s in card.samples:
        r = ratios(card, s)
        shown = " | ".join(f"{x:.2f}" for x in r) if r else "fill | - | -"
        pool = f"{s['pool0']} / {s['pool1']}" if card.kind == "formatfree" else "-"
        mib = (f"{s['bytes0'] / 2**20:.0f} / {s['bytes1'] / 2**20:.0f}"
               if card.kind == "formatfree" else "-")
        print(f"| {s['cycle']} | {shown} | {s['ext_mean']:.2f} / {s['ext_max']} | {s['free']} |"
              f" {s['runs']} | {s['largest']} | {pool} | {mib} | {s['debris']} |"
              f" {s['dir_normal']}, {s['dir_sub']}, {s['dir_gps']}, {s['dir_event']} |")


def writes_table(cards):
    print("\nWrites per operation (per call for both cameras, over the rounds in which it ran; sectors of 512 bytes "
          "beyond the clips' own data; floor = folder, first-FAT and bitmap sectors whose bytes "
          "the operation changed):\n")
    print("| card | operation | sectors | floor | × floor | flushes | FAT | 2nd FAT | boot/FSInfo |"
          " bitmap | folder | clip data |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for card in cards:
        for w in card.writes:
            n = w["rounds"] or 1
            times = f"{w['sectors'] / w['floor']:.1f}" if w["floor"] else ("-" if not w["sectors"] else "∞")
            print(f"| {card.label()} | {w['op']} | {w['sectors'] / n:.1f} | {w['floor'] / n:.1f} |"
                  f" {times} | {w['flushes'] / n:.1f} | {w['fat'] / n:.1f} | {w['fat2'] / n:.1f} |"
                  f" {w['boot'] / n:.1f} | {w['bitmap'] / n:.1f} | {w['folder'] / n:.1f} |"
                  f" {w['data'] / n:.0f} |")


def summary(cards):
    print("\n| card | cycles | pair × | DCF_Mount cold × | deletion × | extents per clip, first → last"
          " | free runs, first → last | pool kept | debris |")
    print("|---|---:|---:|---:|---:|---:|---:|---|---:|")
    for card in cards:
        if not card.samples:
            continue
        first = next((s for s in card.samples if s["cycle"] == 1), card.samples[0])
        last = card.samples[-1]
        r = ratios(card, last) or (float("nan"),) * 3
        kept = "-"
        if card.kind == "formatfree":
            keys = ("pool0", "pool1", "bytes0", "bytes1")
            kept = "exactly" if all(s[k] == first[k] for s in card.samples[1:] for k in keys) else "no"
        print(f"| {card.label()} | {last['cycle']} | {r[0]:.2f} | {r[1]:.2f} | {r[2]:.2f} |"
              f" {first['ext_mean']:.2f} → {last['ext_mean']:.2f} | {first['runs']} → {last['runs']} |"
              f" {kept} | {max(s['debris'] for s in card.samples)} |")


def check(cards, limit):
    failed = []
    for card in cards:
        failed += [f"{card.label()}: {why}" for why in card.failures]
        if not card.samples:
            failed.append(f"{card.label()}: no samples")
            continue
        if any(s["debris"] for s in card.samples):
            failed.append(f"{card.label()}: files that nothing owns")
        if card.kind != "formatfree":
            continue
        first = next((s for s in card.samples if s["cycle"] == 1), None)
        for s in card.samples[1:]:
            for k in ("pool0", "pool1", "bytes0", "bytes1"):
                if first and s[k] != first[k]:
                    failed.append(f"{card.label()}: cycle {s['cycle']}: {k} {s[k]} != {first[k]}")
        r = ratios(card, card.samples[-1])
        names = ("pair time", "cold DCF_Mount", "deletion")
        for name, x in zip(names, r or ()):
            if x > limit:
                failed.append(f"{card.label()}: {name} {x:.2f} × its first cycle (limit {limit})")
    for why in failed:
        print(f"life: FAILED: {why}", file=sys.stderr)
    return not failed


def plot(cards, path):
    """Two panels over the cycles: extents per Normal clip, and a pair's time against cycle 1."""
    width, height, left, top, gap = 900, 300, 60, 30, 40
    colours = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#17becf", "#ff7f0e"]
    series_ext, series_pair = [], []
    for card in cards:
        series_ext.append([(s["cycle"], s["ext_mean"]) for s in card.samples])
        c1 = card.cycles.get(1, (0, 0, 0))[1]
        series_pair.append([(c, v[1] / c1) for c, v in sorted(card.cycles.items()) if c >= 1 and c1])
    last = max([x for series in series_ext + series_pair for x, _ in series] + [1])
    w = (width - left - gap - 20 - 30) // 2
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height + 90}" '
           'font-family="sans-serif" font-size="12">', f'<rect width="100%" height="100%" fill="white"/>']

    def panel(x0, title, series, floor=0.0):
        top_value = max([v for s in series for _, v in s] + [floor + 1])
        top_value = top_value * 1.1
        bottom = min([v for s in series for _, v in s] + [floor])
        bottom = min(bottom, floor)
        span = top_value - bottom or 1
        h = height - top - 30
        out.append(f'<text x="{x0 + w / 2}" y="18" text-anchor="middle">{title}</text>')
        out.append(f'<rect x="{x0}" y="{top}" width="{w}" height="{h}" fill="none" stroke="#999"/>')
        for i in range(5):
            v = bottom + span * i / 4
            y = top + h - h * i / 4
            out.append(f'<text x="{x0 - 5}" y="{y + 4}" text-anchor="end">{v:.2f}</text>')
            out.append(f'<line x1="{x0}" x2="{x0 + w}" y1="{y}" y2="{y}" stroke="#eee"/>')
        for i in range(0, last + 1, max(1, last // 5)):
            x = x0 + w * i / last
            out.append(f'<text x="{x}" y="{top + h + 15}" text-anchor="middle">{i}</text>')
        out.append(f'<text x="{x0 + w / 2}" y="{top + h + 28}" text-anchor="middle">loop cycle</text>')
        for colour, s in zip(colours, series):
            points = " ".join(f"{x0 + w * x / last:.1f},{top + h - h * (v - bottom) / span:.1f}"
                              for x, v in s)
            out.append(f'<polyline points="{points}" fill="none" stroke="{colour}" stroke-width="2"/>')

    panel(left, "extents per Normal clip (mean)", series_ext)
    panel(left + w + gap + 20, "clip pair's time / its first loop cycle", series_pair, 0.0)
    for i, (colour, card) in enumerate(zip(colours, cards)):
        x, y = left + (i % 3) * 280, height + 20 + (i // 3) * 20
        out.append(f'<rect x="{x}" y="{y}" width="14" height="4" fill="{colour}"/>')
        out.append(f'<text x="{x + 20}" y="{y + 6}">{card.label()}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="+", help="rows files, each PATH or PATH=LABEL SUFFIX")
    parser.add_argument("--limit", type=float, default=1.1)
    parser.add_argument("--plot")
    args = parser.parse_args()
    cards = []
    for spec in args.rows:
        path, _, suffix = spec.partition("=")
        cards += read(path, suffix)
    summary(cards)
    for card in cards:
        life_table(card)
    writes_table(cards)
    if args.plot:
        plot(cards, args.plot)
    return 0 if check(cards, args.limit) else 1


if __name__ == "__main__":
    sys.exit(main())
