"""make timeline's report: the summary on standard output, timeline.json
(Trace Event Format), timeline-*.dat and timeline.gp."""

import json
import os

from .common import gq


def timeline(path, out):
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        runs = [dict(zip(header, map(lambda v: v if not v.lstrip("-").isdigit() else int(v),
                                       line.rstrip("\n").split("\t")))) for line in f]
    for r in runs:
        r["overlap"] = max(0, min(r["end1"], r["end2"]) - max(r["begin1"], r["begin2"]))
        r["one_processor"] = len({r["cpu_begin1"], r["cpu_end1"], r["cpu_begin2"], r["cpu_end2"]}) == 1
        r["parallel"] = 0 if r["one_processor"] else r["overlap"]
        r["length"] = max(r["end1"], r["end2"])
        for w in (1, 2):
            r[f"preempted{w}"] = (r[f"end{w}"] - r[f"begin{w}"]) > 1.25 * r[f"cputime{w}"]
    affinities = list(dict.fromkeys(r["affinity"] for r in runs))
    names = {"all": "every processor", "one": "one processor (taskset -c 0)"}
    half = max(r["lost"] + r["total"] for r in runs) // 2 if runs else 0

    # The summary.
    for a in affinities:
        rs = [r for r in runs if r["affinity"] == a]
        zero = [r for r in rs if r["lost"] == 0]
        apart = sum(1 for r in zero if r["overlap"] == 0)
        shared = sum(1 for r in zero if r["overlap"] > 0 and r["one_processor"])
        line = f"{names.get(a, a)}: {len(rs)} runs, {len(zero)} lost nothing"
        if zero:
            line += (f" (of those, {apart} had spans that did not overlap at all, {shared} overlapped on one "
                     f"processor, {len(zero) - apart - shared} on two)")
        line += (f", {sum(1 for r in rs if r['lost'] >= half)} lost {half} or more; "
                 f"at most {max(r['lost'] for r in rs)} lost in one run")
        print(line)
        bad = sum(1 for r in rs if r["lost"] > 0 and r["overlap"] == 0)
        if bad:
            print(f"  {bad} runs whose spans did not overlap lost updates, which should not happen")

    # The Trace Event Format: a process per run, a thread per worker.
    events = []
    for pid, r in enumerate(runs, 1):
        label = f"{names.get(r['affinity'], r['affinity'])}, run {r['run']}: total {r['total']}, lost {r['lost']}"
        events += [{"name": "process_name", "ph": "M", "pid": pid, "args": {"name": label}},
                   {"name": "process_sort_index", "ph": "M", "pid": pid, "args": {"sort_index": pid}}]
        for w in (1, 2):
            events.append({"name": f"worker {w}", "ph": "X", "pid": pid, "tid": w, "ts": r[f"begin{w}"],
                           "dur": r[f"end{w}"] - r[f"begin{w}"],
                           "args": {"cpu_begin": r[f"cpu_begin{w}"], "cpu_end": r[f"cpu_end{w}"],
                                    "cputime_us": r[f"cputime{w}"]}})
    with open(os.path.join(out, "timeline.json"), "w") as f:
        json.dump({"displayTimeUnit": "ms", "traceEvents": events}, f, indent=0)

    # The picture: for each affinity a sample of runs that holds the
    # extremes (the largest loss, a run that lost nothing, the smallest loss
    # above nothing) and runs spread between, each drawn over its own
    # length (0 to 100%), with its loss beside it; then the time both
    # workers can have run at once against the updates lost.
    sample = 12
    panels = []
    for a in affinities:
        rs = sorted((r for r in runs if r["affinity"] == a), key=lambda r: (r["lost"], r["run"]))
        picks = {0, len(rs) - 1}
        lossy = [i for i, r in enumerate(rs) if r["lost"] > 0]
        if lossy:
            picks.add(lossy[0])
        for k in range(sample):
            if len(picks) >= min(sample, len(rs)):
                break
            picks.add(round(k * (len(rs) - 1) / max(sample - 1, 1)))
        shown = [rs[i] for i in sorted(picks)]
        with open(os.path.join(out, f"timeline-{a}.dat"), "w") as f:
            for row, r in enumerate(shown, 1):
                for w in (1, 2):
                    b, e = 100.0 * r[f"begin{w}"] / r["length"], 100.0 * r[f"end{w}"] / r["length"]
                    f.write(f"{(b + e) / 2} {row + (-0.18 if w == 1 else 0.18)} {(e - b) / 2} 0.16 {w} "
                            f"{int(r[f'preempted{w}'])}\n")
        panels.append((a, shown))
    with open(os.path.join(out, "timeline-scatter.dat"), "w") as f:
        for a in affinities:
            f.write(f"# {a}\n")
            for r in runs:
                if r["affinity"] == a:
                    f.write(f"{r['parallel'] / 1000.0} {r['lost'] / 1000.0}\n")
            f.write("\n\n")
    gp = [f"set terminal svg size 1000,{360 * (len(panels) + 1)} font 'sans,11' background rgb 'white' noenhanced",
          f"set output {gq(out + '/timeline.svg')}",
          f"set multiplot layout {len(panels) + 1},1 title 'When the two workers of baretally ran, and what they "
          f"lost: {len(runs) // max(len(affinities), 1)} runs on each affinity, under the watch library'",
          "set style fill solid 0.7 border -1", "set key below horizontal"]
    for a, shown in panels:
        gp += [f"set title 'On {names.get(a, a)}: {len(shown)} of its runs, from the fewest updates lost (top) to "
               "the most, each over its own length'",
               "set xlabel 'share of the run, from the start of the process to the end of its last worker (%)'",
               "unset ylabel", f"set yrange [{len(shown) + 0.6}:0.4]", "set xrange [0:100]",
               "set ytics (" + ", ".join(f"'run {r['run']}: {r['length'] / 1000.0:.1f} ms, lost {r['lost']:,}' {i}"
                                         for i, r in enumerate(shown, 1)) + ")",
               f"plot {gq(f'{out}/timeline-{a}.dat')} using ($5 == 1 ? $1 : 1/0):2:3:4 with boxxyerror lc rgb '#3b6ea8' "
               "title 'worker 1 (started first)', \\",
               "     '' using ($5 == 2 ? $1 : 1/0):2:3:4 with boxxyerror lc rgb '#d0812b' title 'worker 2', \\",
               "     '' using ($6 == 1 ? $1 : 1/0):2:3:4 with boxxyerror fs transparent pattern 4 border "
               "lc rgb '#222222' title 'preempted: its span a quarter longer than its processor time'",
               "set ytics auto"]
    gp += ["set title 'The time both workers can have run at once (0 where they shared one processor) against the "
           "updates lost, every run'",
           "set xlabel 'milliseconds in which both workers ran at once, each on its own processor'",
           "set ylabel 'updates lost, in thousands'",
           "set offsets graph 0.02, graph 0.02, graph 0.05, graph 0.02", "set xrange [*:*]", "set yrange [*:*]"]
    series = []
    for i, a in enumerate(affinities):
        point = "pt 7 ps 0.5 lc rgb '#3b6ea8'" if a == "all" else "pt 6 ps 1.2 lw 2 lc rgb '#b03030'"
        series.append(f"{gq(out + '/timeline-scatter.dat')} index {i} using 1:2 with points {point} "
                      f"title 'on {names.get(a, a)}'")
    gp.append("plot " + ", ".join(series))
    gp.append("unset multiplot")
    with open(os.path.join(out, "timeline.gp"), "w") as f:
        f.write("\n".join(gp) + "\n")
