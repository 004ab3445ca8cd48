"""make bench's table of the programs' times and the updates that each
baretally run lost: bench.md, lost-updates.svg, and a short summary on
standard output."""

import math
import statistics

from .common import Malformed, fmt, inside, pyplot, read_json, save_svg, span, two_groups


def runs(n):
    return f"{n} run" if n == 1 else f"{n} runs"


def read_increments(path):
    """Each counter program's increments, from the build's programs.tsv (a
    program, its path and its increments, or - where it makes none)."""
    increments = {}
    try:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                fields = line.rstrip("\n").split("\t")
                if len(fields) != 3 or not fields[0]:
                    raise Malformed(path, f"line {number} is not a program, its path and its increments")
                if fields[2] == "-":
                    continue
                if not fields[2].isdigit() or not 0 < int(fields[2]) < 2 ** 31:
                    raise Malformed(path, f"line {number}: {fields[2]!r} is not a count of increments")
                increments[fields[0]] = int(fields[2])
    except UnicodeDecodeError:
        raise Malformed(path, "not UTF-8 text") from None
    return increments


def read_times(path):
    """Each command's name and its runs' wall times in seconds, from
    hyperfine's JSON."""
    data = read_json(path)
    results = data.get("results") if isinstance(data, dict) else None
    if not isinstance(results, list) or not results:
        raise Malformed(path, "not hyperfine's JSON: no results")
    times = []
    for i, r in enumerate(results, 1):
        if not isinstance(r, dict) or not isinstance(r.get("command"), str) or not isinstance(r.get("times"), list) \
                or not r["times"]:
            raise Malformed(path, f"result {i} has no command and times")
        for t in r["times"]:
            if not isinstance(t, (int, float)) or isinstance(t, bool) or not math.isfinite(t) or t <= 0:
                raise Malformed(path, f"{r['command']}: a run took {t!r} s, which no run can")
        times.append((r["command"], [float(t) for t in r["times"]]))
    return times


def read_totals(path, made):
    """Each baretally run's total, one a line: a whole number from 0 to the
    increments made."""
    totals = []
    try:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if not line.strip():
                    continue
                if not line.strip().isdigit():
                    raise Malformed(path, f"line {number}: {line.strip()!r} is not a total")
                if int(line) > made:
                    raise Malformed(path, f"line {number}: {int(line):,} is more than the {made:,} increments made")
                totals.append(int(line))
    except UnicodeDecodeError:
        raise Malformed(path, "not UTF-8 text") from None
    if not totals:
        raise Malformed(path, "no totals")
    return totals


def programs(times_json, increments_tsv, out):
    """bench.md's first table, each program's time as a whole process: a
    program whose runs fell into two groups far apart (the slower more than
    twice the faster, each of two runs or more) is given as the two."""
    increments = read_increments(increments_tsv)
    times = read_times(times_json)
    path = inside(out, "bench.md")
    lines = ["| program | runs | wall time, median (min–max) | wall time over its increments, ns (median) |",
             "|---|---:|---:|---:|"]
    summary = []
    for name, taken in times:
        groups = two_groups(taken)
        for i, group in enumerate(groups):
            kind = ""
            if len(groups) == 2:
                kind = ", the faster runs" if i == 0 else ", the slower runs (more than twice as long)"
            med = statistics.median(group)
            per = fmt(med * 1e9 / increments[name]) if name in increments else "–"
            time = span(med * 1e3, min(group) * 1e3, max(group) * 1e3, " ms")
            lines.append(f"| `{name}`{kind} | {len(group)} | {time} | {per} |")
            summary.append(f"{name}{kind}: {time}, {runs(len(group))}")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    for line in summary:
        print(line)


def median_text(values):
    """A median as it is: a whole number, or one and a half."""
    m = statistics.median(values)
    return f"{m:,.0f}" if m == int(m) else f"{m:,.1f}"


def lost_updates(totals_txt, increments_tsv, out):
    """bench.md's second table, the updates each baretally run lost, and
    their histogram."""
    made = read_increments(increments_tsv).get("baretally")
    if made is None:
        raise Malformed(increments_tsv, "no increments for baretally")
    totals = read_totals(totals_txt, made)
    table, picture = inside(out, "bench.md"), inside(out, "lost-updates.svg")
    lost = [made - t for t in totals]
    nothing, whole, _, _ = histogram(lost, made)
    half = made // 2
    lines = ["", f"| baretally runs | lost nothing | lost exactly {half:,} | lost: min | median | max |",
             "|---:|---:|---:|---:|---:|---:|",
             f"| {len(lost)} | {nothing} | {whole} | {min(lost)} | {median_text(lost).replace(',', '')} | "
             f"{max(lost)} |"]
    with open(table, "a", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{runs(len(lost))} of {made:,} increments: {nothing} lost nothing, {whole} lost exactly {half:,} "
          f"(one worker's whole count); lost {min(lost):,} to {max(lost):,}, median {median_text(lost)}")
    save_svg(draw_lost(lost, made), picture)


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


def draw_lost(lost, made):
    """lost-updates.svg: the runs that lost nothing and those that lost
    exactly one worker's whole count each a bar of its own, in a panel of
    its own with no scale of updates, and the rest in bins on a scale of
    updates lost, all against one count of runs."""
    plt = pyplot()
    nothing, whole, width, rows = histogram(lost, made)
    half = made // 2
    fig, (left, middle, right) = plt.subplots(1, 3, figsize=(8, 4.4), sharey=True,
                                              gridspec_kw={"width_ratios": [1, 6, 1], "wspace": 0.08})
    fig.suptitle(f"baretally: the updates lost in each of {runs(len(lost))}, of {made:,} increments made",
                 fontsize=11)
    thousand = 1000.0
    most = max([nothing, whole] + [n for _, _, n in rows])
    for ax, count, colour, name in ((left, nothing, "#2a9d55", "lost\nnothing"),
                                    (right, whole, "#d1495b", f"lost exactly\n{half:,}")):
        ax.bar([0], [count], width=0.6, color=colour)
        ax.set_xlim(-0.6, 0.6)
        ax.set_xticks([0])
        ax.set_xticklabels([name], fontsize=8)
        ax.annotate(runs(count), (0, count), textcoords="offset points", xytext=(0, 3), ha="center", fontsize=7)
        ax.grid(True, axis="y", color="#dddddd")
    if rows:
        middle.bar([(start - 1) / thousand + width / thousand / 2 for start, _, _ in rows], [n for _, _, n in rows],
                   width=width / thousand * 0.95, color="#1b6ca8")
    middle.set_xlim(0, (max(max(lost), half) + width - 1) // width * width / thousand)
    middle.set_xlabel(f"lost some: updates lost in a run, in thousands (bins of {width:,})")
    middle.grid(True, axis="y", color="#dddddd")
    left.set_ylabel("runs")
    left.set_ylim(0, most * 1.15 + 1)
    left.yaxis.get_major_locator().set_params(integer=True)
    fig.subplots_adjust(left=0.09, right=0.98, bottom=0.2, top=0.9)
    return fig
