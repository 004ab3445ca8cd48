"""make bench's table of the programs' times and the updates that each
baretally run lost: bench.md, lost-updates.svg, and a short summary on
standard output."""

import json
import math
import os
import statistics

from .common import Malformed, fmt, pyplot, span


def split_runs(times):
    """Times that fall into two groups far apart (a gap of more than twice
    between one run and the next, sorted): the two groups, else one."""
    times = sorted(times)
    best, at = 1.0, None
    for i in range(1, len(times)):
        ratio = times[i] / times[i - 1] if times[i - 1] > 0 else 1.0
        if ratio > best:
            best, at = ratio, i
    if at is not None and best > 2.0:
        return [times[:at], times[at:]]
    return [times]


def read_increments(path):
    """Each counter program's increments, from the build's programs.tsv."""
    increments = {}
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 3 and fields[2].isdigit():
                increments[fields[0]] = int(fields[2])
    return increments


def read_totals(path):
    totals = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            if not line.strip().isdigit():
                raise Malformed(f"{path}: line {number}: {line.strip()!r} is not a total")
            totals.append(int(line))
    if not totals:
        raise Malformed(f"{path}: no totals")
    return totals


def programs(times_json, increments_tsv, out):
    """bench.md's first table, each program's time as a whole process."""
    increments = read_increments(increments_tsv)
    try:
        with open(times_json) as f:
            results = json.load(f)["results"]
    except (ValueError, KeyError, TypeError) as e:
        raise Malformed(f"{times_json}: not hyperfine's JSON ({e})")
    lines = ["| program | runs | wall time, median (min–max) | wall time over its increments, ns (median) |",
             "|---|---:|---:|---:|"]
    summary = []
    for r in results:
        name = r["command"]
        groups = split_runs(r["times"])
        for i, group in enumerate(groups):
            what = f"`{name}`"
            kind = ""
            if len(groups) == 2:
                kind = " (the faster runs)" if i == 0 else " (the slower runs, more than twice as long)"
            med = statistics.median(group)
            per = "–"
            if name in increments:
                per = fmt(med * 1e9 / increments[name])
            time = span(med * 1e3, min(group) * 1e3, max(group) * 1e3, " ms")
            lines.append(f"| {what}{kind} | {len(group)} | {time} | {per} |")
            summary.append(f"{name}{kind}: {time}, {len(group)} runs")
    with open(os.path.join(out, "bench.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    for line in summary:
        print(line)


def lost_updates(totals_txt, increments_tsv, out):
    """bench.md's second table, the updates each baretally run lost, and
    their histogram."""
    made = read_increments(increments_tsv).get("baretally")
    if made is None:
        raise Malformed(f"{increments_tsv}: no increments for baretally")
    totals = read_totals(totals_txt)
    lost = [made - t for t in totals]
    nothing = sum(1 for x in lost if x == 0)
    half = made // 2
    whole = sum(1 for x in lost if x == half)
    lines = ["", f"| baretally runs | lost nothing | lost exactly {half:,} | lost: min | median | max |",
             "|---:|---:|---:|---:|---:|---:|",
             f"| {len(lost)} | {nothing} | {whole} | {min(lost)} | {statistics.median(lost):.0f} | {max(lost)} |"]
    with open(os.path.join(out, "bench.md"), "a") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{len(lost)} runs of {made:,} increments: {nothing} lost nothing, {whole} lost exactly {half:,} "
          f"(one worker's whole count); lost {min(lost):,} to {max(lost):,}, median {statistics.median(lost):,.0f}")
    draw_lost(lost, made, os.path.join(out, "lost-updates.svg"))


def bin_width(most):
    """A round width (1, 2 or 5 times a power of ten) that splits 1..most
    into at most 25 bins."""
    width = 10 ** math.floor(math.log10(max(most / 20, 1)))
    for step in (1, 2, 5, 10):
        if most / (width * step) <= 25:
            return width * step
    return width * 10


def histogram(lost, made):
    """The runs that lost nothing, those that lost exactly half the
    increments (one worker's whole count), and the rest in bins of a round
    width: bin b holds the losses from b * width + 1 to (b + 1) * width."""
    half = made // 2
    most = max(max(lost), half)
    width = bin_width(most)
    bins = {}
    for x in lost:
        if x > 0 and x != half:
            b = (x - 1) // width
            bins[b] = bins.get(b, 0) + 1
    rows = []
    for b in sorted(bins):
        rows.append((b * width + 1, (b + 1) * width, bins[b]))
    return sum(1 for x in lost if x == 0), sum(1 for x in lost if x == half), width, rows


def draw_lost(lost, made, path):
    plt = pyplot()
    nothing, whole, width, rows = histogram(lost, made)
    half = made // 2
    fig, ax = plt.subplots(figsize=(8, 4.8))
    ax.set_title(f"baretally: the updates lost in each of {len(lost)} runs, of {made:,} made", fontsize=11)
    thousand = 1000.0
    bar = width / thousand
    ax.bar([0], [nothing], width=bar * 0.8, color="#2a9d55", label="lost nothing")
    if rows:
        ax.bar([(start - 1) / thousand + bar / 2 for start, _, _ in rows], [n for _, _, n in rows],
               width=bar * 0.95, color="#1b6ca8", label=f"lost some (bins {width:,} wide)")
    # The runs that lost exactly one worker's whole count, in a bar of their
    # own past the bins, so that no bin hides them.
    end = (max(max(lost), half) + width - 1) // width * width / thousand
    ax.bar([end + bar], [whole], width=bar * 0.8, color="#d1495b",
           label=f"lost exactly {half:,}: one worker's whole count")
    ax.annotate(f"exactly\n{half:,}", (end + bar, whole), textcoords="offset points", xytext=(0, 3),
                ha="center", fontsize=7)
    ax.set_xlabel("updates lost in a run, in thousands")
    ax.set_ylabel("runs")
    ax.set_xlim(-bar, end + 2 * bar)
    ax.yaxis.get_major_locator().set_params(integer=True)
    ax.grid(True, axis="y", color="#dddddd")
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.16), ncol=3, frameon=False)
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
