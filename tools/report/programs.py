"""make bench's table of the programs' times and the updates that each
baretally run lost: bench.md, lost.dat and lost-updates.gp."""

import json
import math
import os
import statistics

from .common import fmt, gq, span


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


def programs(times_json, increments_tsv, lost_txt, out):
    increments = {}
    with open(increments_tsv) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 3 and fields[2].isdigit():
                increments[fields[0]] = int(fields[2])
    baretally_made = increments.get("baretally")
    with open(times_json) as f:
        results = json.load(f)["results"]
    lines = ["| program | runs | wall time, median (min–max) | ns per increment (median) |",
             "|---|---:|---:|---:|"]
    for r in results:
        name = r["command"]
        groups = split_runs(r["times"])
        for i, group in enumerate(groups):
            what = f"`{name}`"
            if len(groups) == 2:
                what += " (the faster runs)" if i == 0 else " (the slower runs, more than twice as long)"
            med = statistics.median(group)
            per = "–"
            if name in increments:
                per = fmt(med * 1e9 / increments[name])
            lines.append(f"| {what} | {len(group)} | {span(med * 1e3, min(group) * 1e3, max(group) * 1e3, ' ms')} "
                         f"| {per} |")
    with open(lost_txt) as f:
        totals = [int(line) for line in f if line.strip()]
    lost = sorted(baretally_made - t for t in totals)
    lines += ["", "| baretally runs | lost nothing | lost updates: min | median | max |",
              "|---:|---:|---:|---:|---:|",
              f"| {len(lost)} | {sum(1 for x in lost if x == 0)} | {lost[0]} | {statistics.median(lost):.0f} "
              f"| {lost[-1]} |"]
    with open(os.path.join(out, "bench.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))

    # The histogram: a bar of its own for the runs that lost nothing, then
    # bins of a round width from 0 to the most lost, and a mark at half the
    # increments (one worker's whole count).
    most = max(max(lost), baretally_made // 2)
    width = 10 ** math.floor(math.log10(max(most / 20, 1)))
    for step in (1, 2, 5, 10):
        if most / (width * step) <= 25:
            width *= step
            break
    bins = {}
    for x in lost:
        if x > 0:
            b = (x - 1) // width
            bins[b] = bins.get(b, 0) + 1
    with open(os.path.join(out, "lost.dat"), "w") as f:
        f.write(f"# nothing lost: runs\n0 {sum(1 for x in lost if x == 0)}\n\n\n# bin start, bin end, runs\n")
        for b in sorted(bins):
            f.write(f"{b * width + 1} {(b + 1) * width} {bins[b]}\n")
    half = baretally_made // 2
    gp = f"""set terminal svg size 760,440 font "sans,12" background rgb "white" noenhanced
set output {gq(out + "/lost-updates.svg")}
set title "baretally: the updates lost in each of {len(lost)} runs, of {baretally_made:,} made"
set xlabel "updates lost in a run, in thousands (bins {width:,} wide)"
set ylabel "runs"
set style fill solid 0.6 border -1
set grid ytics
set key top center
set ytics {max(1, math.ceil(max([sum(1 for x in lost if x == 0)] + list(bins.values())) / 8))}
set xrange [-{most / 40000.0}:{most * 1.05 / 1000.0}]
set yrange [0:*]
set arrow from {half / 1000.0}, graph 0 to {half / 1000.0}, graph 1 nohead dt 2 lc rgb "#555555"
set label "{half:,}: one worker's whole count" at {half / 1000.0}, graph 0.6 right offset -0.5,0
plot {gq(out + "/lost.dat")} index 0 using ($1/1000.0):2:({width / 2000.0}) with boxes lc rgb "#2ca02c" title "lost nothing", \\
     "" index 1 using (($1 + $2) / 2000.0):3:(($2 - $1) / 1000.0) with boxes lc rgb "#3b6ea8" title "lost some"
"""
    with open(os.path.join(out, "lost-updates.gp"), "w") as f:
        f.write(gp)
