#!/usr/bin/env python3
"""The reports of make bench and make timeline, from the files their runs
write: tables in Markdown, data and scripts for gnuplot, the trace JSON and
the summaries.  Python's standard library only.

    report.py programs TIMES.json INCREMENTS.tsv LOST.txt OUT_DIR
        bench.md (each program's time as a whole process, the updates lost
        by each baretally run), lost.dat and lost-updates.gp
    report.py guards GUARDS.json [FUTEX.tsv] OUT_DIR
        guards.md (the guard benchmark's tables and the conclusions, each
        marked as this run bore it out or not), guards-*.dat and guards.gp
    report.py timeline TIMELINE.tsv OUT_DIR
        the summary on standard output, timeline.json (Trace Event Format),
        timeline-*.dat and timeline.gp
    report.py stepthrough BARE.txt BARE.out INCREMENTS PLAIN_SECONDS
              WATCHED_SECONDS OUT_DIR
        from perf's records of every access to baretally's counter:
        stepthrough.txt, accesses.tsv, stepthrough.dat and stepthrough.gp;
        exits with 1 when the records disagree
    report.py contrast NAMED.txt NAMED.out OUT_DIR
        namedtally's records of the same kind, added to stepthrough.txt
"""

import collections
import gc
import itertools
import json
import math
import operator
import os
import re
import statistics
import sys

# The futex operations that wait and those that wake (linux/futex.h), each
# also with FUTEX_PRIVATE_FLAG, FUTEX_CLOCK_REALTIME or both.
FUTEX_WAITS = {"FUTEX_WAIT": 0, "FUTEX_WAIT_BITSET": 9}
FUTEX_WAKES = {"FUTEX_WAKE": 1, "FUTEX_WAKE_BITSET": 10}
FUTEX_FLAGS = {"FUTEX_PRIVATE_FLAG": 128, "FUTEX_CLOCK_REALTIME": 256}


def futex_filter(ops):
    """A perf filter that matches these futex operations, with any flags."""
    flags = list(FUTEX_FLAGS.values())
    codes = sorted({op | extra for op in ops.values() for extra in (0, flags[0], flags[1], flags[0] | flags[1])})
    return " || ".join(f"op == {c}" for c in codes)


def gq(path):
    """A path as a gnuplot string, whatever characters it holds."""
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def fmt(x):
    """A number with three significant digits, as a reader wants it."""
    if x == 0:
        return "0"
    if abs(x) >= 100:
        return f"{x:.0f}"
    return f"{x:.3g}"


def span(median, low, high, unit=""):
    if low == high:
        return f"{fmt(median)}{unit}"
    return f"{fmt(median)}{unit} ({fmt(low)}–{fmt(high)})"


# programs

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


# guards

NAME = re.compile(r"^(?P<guard>[a-z_]+)(?:/threads:(?P<threads>\d+))?(?:/iterations:\d+)?/(?:manual|real)_time$")
COUNTERS = ("ns_per_increment", "lost", "overlap", "vcsw", "ivcsw")


def read_guards(path):
    """Each case's median, min and max of every counter, as the library
    computed them, with the guards and thread counts in the order run."""
    with open(path) as f:
        data = json.load(f)
    cases, guards, threads, described = {}, [], set(), {}
    for key, value in data["context"].items():
        if key.startswith("guard."):
            described[key[len("guard."):]] = value
    # The cases in the order the benchmark has them, where it says so; else
    # in the order of their descriptions.
    order = data["context"].get("cases", "").split() or [g for g in described if g != "syscall"] + ["syscall"]
    for b in data["benchmarks"]:
        m = NAME.match(b["run_name"])
        if not m:
            continue
        guard, n = m["guard"], int(m["threads"] or 1)
        kind = b.get("aggregate_name", "iteration") if b.get("run_type") == "aggregate" else "iteration"
        if kind not in ("median", "min", "max", "iteration"):
            continue
        case = cases.setdefault((guard, n), {})
        if guard not in guards:
            guards.append(guard)
        threads.add(n)
        values = {c: b[c] for c in COUNTERS if c in b}
        if guard == "syscall":
            values["ns_per_increment"] = b["real_time"]
        for c, v in values.items():
            v = float("nan") if v is None else float(v)
            if kind == "iteration":
                case.setdefault(c, {}).setdefault("runs", []).append(v)
            else:
                case.setdefault(c, {})[kind] = v
    guards.sort(key=lambda g: order.index(g) if g in order else len(order))
    for case in cases.values():
        for c in case.values():
            runs = c.pop("runs", [])
            if runs and "median" not in c:
                c.update(median=statistics.median(runs), min=min(runs), max=max(runs))
    return data["context"], cases, guards, sorted(threads), described


def claims(cases, guards, threads):
    """The conclusions that the docs draw, each with whether this run bears
    it out, from the medians (lost: from every repetition's)."""
    def med(g, n, c="ns_per_increment"):
        return cases.get((g, n), {}).get(c, {}).get("median", float("nan"))

    def most_lost(g):
        return max(cases[(g, n)]["lost"]["max"] for n in threads if (g, n) in cases)

    guarded = [g for g in guards if g not in ("none", "syscall")]
    many = [n for n in threads if n >= 4]
    semaphores = [g for g in ("named", "named_apart", "unnamed", "dispatch") if g in guards]
    result = [
        ("every guard keeps every update, around the fetch-and-add and around the plain load and store",
         all(most_lost(g) == 0 for g in guarded)),
        ("with no guard, two or more threads lose updates (the median share lost is above 0)",
         all(med("none", n, "lost") > 0 for n in threads if n >= 2)),
    ]
    if "atomic" in guards and "none" in guards:
        result.append(("one thread's fetch-and-add costs more than its plain load and store",
                       med("atomic", 1) > med("none", 1)))
    if "local" in guards and "local_memory" in guards:
        result.append(("counting in a register costs less than counting in memory",
                       all(med("local", n) < med("local_memory", n) for n in threads)))
    if "named" in guards and "named_apart" in guards:
        result.append(("at 4 threads and up, the named semaphore costs more with its handle in the counter's "
                       "cache line than in a line of its own",
                       all(med("named", n) > med("named_apart", n) for n in many)))
    if 8 in threads and "mutex" in guards:
        result.append(("at 8 threads, each semaphore costs more than 3 times the mutex",
                       all(med(g, 8) > 3 * med("mutex", 8) for g in semaphores)))
    return result


def guards_report(path, futex_path, out):
    context, cases, guards, threads, described = read_guards(path)
    futex = {}
    if futex_path:
        with open(futex_path) as f:
            header = f.readline().split()
            for line in f:
                row = dict(zip(header, line.split()))
                futex[(row["guard"], int(row["threads"]))] = (float(row["waits"]), float(row["wakes"]))
    cases_shown = [g for g in guards if g != "syscall"]
    processors = context.get("processors", "?")
    window = float(context.get("window_seconds", "nan"))

    def table(title, cell):
        rows = [f"\n{title}\n", "| guard | " + " | ".join(f"{n} thread{'s' if n > 1 else ''}" for n in threads) + " |",
                "|---|" + "---:|" * len(threads)]
        for g in cases_shown:
            rows.append(f"| `{g}` | " + " | ".join(cell(g, n) if (g, n) in cases else "–" for n in threads) + " |")
        return rows

    def counter(c, unit="", scale=1.0, mark=False):
        def cell(g, n):
            v = cases[(g, n)][c]
            text = span(v["median"] * scale, v["min"] * scale, v["max"] * scale, unit)
            if mark and cases[(g, n)]["overlap"]["min"] < 0.95:
                text += " *"
            return text
        return cell

    lines = [f"On {processors} processors, each repetition one window of {window:g} s in which every thread "
             "increments; each cell the median of the repetitions, with their range."]
    lines += ["", "| case | what it does |", "|---|---|"]
    lines += [f"| `{g}` | {described.get(g, '')} |" for g in guards]
    lines += table("Wall time per increment, ns (the window over all threads' increments; * where in some "
                   "repetition the threads were all in their loops for less than 95% of the window):",
                   counter("ns_per_increment", mark=True))
    lines += table("Share of the window in which every thread was in its loop:", counter("overlap"))
    lines += table("Increments lost:", counter("lost", "%", 100.0))
    lines += table("Context switches per increment, voluntary / involuntary:",
                   lambda g, n: f"{fmt(cases[(g, n)]['vcsw']['median'])} / {fmt(cases[(g, n)]['ivcsw']['median'])}")
    if futex:
        lines += table("futex waits / wakes per increment (perf, one window of each case):",
                       lambda g, n: "–" if (g, n) not in futex else f"{fmt(futex[(g, n)][0])} / {fmt(futex[(g, n)][1])}")
        lines.append("\n(A few of the calls in every case are the benchmark's own, starting and stopping its threads.)")
    if ("syscall", 1) in cases:
        v = cases[("syscall", 1)]["ns_per_increment"]
        lines.append(f"\nOne system call (getppid) takes {span(v['median'], v['min'], v['max'], ' ns')}.")
    lines.append("\nThe conclusions, as this run bears them out:\n")
    for text, held in claims(cases, guards, threads):
        lines.append(f"- {'held' if held else 'NOT HELD'}: {text}")
    with open(os.path.join(out, "guards.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))

    # The picture: a line for each case, the median with the range as bars.
    styles = {"none": ("#777777", 1), "atomic": ("#000000", 1), "local": ("#2ca02c", 1),
              "local_memory": ("#2ca02c", 2), "local_adjacent": ("#8c564b", 1), "named": ("#d62728", 1),
              "named_apart": ("#d62728", 3), "unnamed": ("#ff7f0e", 1), "dispatch": ("#1f77b4", 1),
              "mutex": ("#9467bd", 1)}
    plots = []
    for i, g in enumerate(cases_shown):
        with open(os.path.join(out, f"guards-{g}.dat"), "w") as f:
            for n in threads:
                if (g, n) in cases:
                    v = cases[(g, n)]["ns_per_increment"]
                    f.write(f"{n} {v['median']} {v['min']} {v['max']}\n")
        colour, dash = styles.get(g.removesuffix("_plain"), ("#444444", 1))
        if g.endswith("_plain"):
            dash = 2
        title = described.get(g, g).replace('"', "'")
        data = gq(f"{out}/guards-{g}.dat")
        plots.append(f'{data} using 1:2:3:4 with yerrorbars lw 1 pt {i % 13 + 1} lc rgb "{colour}" notitle, '
                     f'{data} using 1:2 with linespoints lw 2 pt {i % 13 + 1} dt {dash} lc rgb "{colour}" '
                     f'title "{title}"')
    xtics = ", ".join(f'"{n}" {n}' for n in threads)
    gp = f"""set terminal svg size 1100,640 font "sans,11" background rgb "white" noenhanced
set output {gq(out + "/guards.svg")}
set title "The wall time of one increment of a shared counter, by guard and number of threads\\n(median of the repetitions, their range as bars; {processors} processors)"
set xlabel "threads incrementing at once"
set ylabel "nanoseconds per increment (log scale)"
set logscale x 2
set logscale y 10
set xtics ({xtics})
set xrange [{threads[0] * 0.85}:{threads[-1] * 1.15}]
set grid xtics ytics mytics
set key outside right top spacing 1.1 width -20
plot {", ".join(plots)}
"""
    with open(os.path.join(out, "guards.gp"), "w") as f:
        f.write(gp)


# timeline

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


# stepthrough

# perf script's lines (tid, time, instruction, ax) of the accesses made in
# user space; the kernel's own, loading the program, are at addresses too
# long to match.
ACCESS = re.compile(rb"^ *(\d+) +(\d+)\.(\d{9}): +([0-9a-f]{1,12}) .*?AX:0x([0-9a-f]+)", re.M)


def read_accesses(path):
    """perf script's accesses as per-thread lists (times in ns,
    instructions, values), each access recorded twice (same time,
    instruction and value) kept once.  Millions of lines: done a whole
    list at a time."""
    with open(path, "rb") as f:
        rows = ACCESS.findall(f.read())
    if not rows:
        return {}
    tids, seconds, fractions, ips, axes = zip(*rows)
    del rows
    times = list(map(int, map(bytes.__add__, seconds, fractions)))
    values = list(map(int, axes, itertools.repeat(16)))
    if max(values) >= 1 << 31:
        values = [(v & 0xFFFFFFFF) - (1 << 32) if v & 0x80000000 else v & 0xFFFFFFFF for v in values]
    threads = {}
    for tid in set(tids):
        mine = list(map(tid.__eq__, tids))
        t, i, v = (list(itertools.compress(c, mine)) for c in (times, ips, values))
        twice = [k for k in itertools.compress(range(1, len(t)), map(operator.eq, t[1:], t))
                 if i[k] == i[k - 1] and v[k] == v[k - 1]]
        for k in reversed(twice):
            del t[k], i[k], v[k]
        threads[int(tid)] = (t, i, v)
    return threads


def order_accesses(workers):
    """The two workers' accesses, each (times, instructions, values), in one
    order that the values bear out: each load reads the latest store before
    it.  Each worker's accesses are a load, then a store of the load plus
    one, and so on.  Returns the order as (worker, kind, value, time), how
    many accesses it shows after one with a later time, and the largest
    such difference in ns.  Each processor stamps its records with its own
    clock, and can be held up between an access and its record, so time
    alone gives no such order."""
    try:
        chosen = order_by_reads(workers)
    except ValueError:
        chosen = order_by_search(workers)

    def column(c):
        its = [iter(workers[0][c]), iter(workers[1][c])]
        return list(map(next, map(its.__getitem__, chosen)))

    kinds = [itertools.cycle(("load", "store")), itertools.cycle(("load", "store"))]
    times = column(0)
    order = list(zip(map((1, 2).__getitem__, chosen), map(next, map(kinds.__getitem__, chosen)),
                     column(2), times))
    latest = list(itertools.accumulate(times, max))
    late = list(map(operator.sub, latest, times))
    return order, sum(map(bool, late)), max(late)


def order_by_reads(workers):
    """An order found from what each load read, in three passes; raises
    ValueError where the stores it takes the loads to have read fit no
    order.  A load that can't have read its own worker's latest store read
    one of the other worker's stores of its value: the one nearest to it in
    time.  That store then falls between the load's worker's stores either
    side of the load, which bounds where each of the second worker's stores
    falls among the first's; within those bounds, where time puts it.  Then
    each load goes after a store of its value between its own worker's
    stores either side of it, the latest one before it in time.  Returns
    the worker (0 or 1) of each access in the order."""
    loads = [values[0::2] for _, _, values in workers]
    load_t = [times[0::2] for times, _, _ in workers]
    store_t = [times[1::2] for times, _, _ in workers]
    n0, n1 = len(loads[0]), len(loads[1])
    # At least and at most how many of worker 0's stores come before each
    # of worker 1's: bounds that only grow tighter, low never falling and
    # high never rising from one store to the next.
    low, high = [0] * n1, [n0] * n1

    def at_least(j, k):
        while j < n1 and low[j] < k:
            low[j] = k
            j += 1

    def at_most(j, k):
        while j >= 0 and high[j] > k:
            high[j] = k
            j -= 1

    def fits(w, k, j):
        """Whether load k of worker w can have read the other's store j."""
        if w == 0:
            return low[j] <= k <= high[j]
        return (k == 0 or low[k - 1] <= j) and high[k] > j

    def read(w, k, j):
        """Load k of worker w read the other's store j: that store comes
        after the worker's store k - 1 and before its store k."""
        if w == 0:
            at_least(j, k)
            at_most(j, k)
        else:
            if k > 0:
                at_most(k - 1, j)
            at_least(k, j + 1)

    # A load that can't have read its own worker's latest store read the
    # other's store of its value: where there is one such store, that one,
    # and the bounds it sets are set first.
    several = []
    for w in (0, 1):
        stores_of = {}
        for j, v in enumerate(loads[1 - w]):
            if v + 1 in stores_of:
                stores_of[v + 1].append(j)
            else:
                stores_of[v + 1] = [j]
        own = 0
        for k, v in enumerate(loads[w]):
            if v != own:
                stores = stores_of.get(v)
                if stores is None:
                    raise ValueError(f"worker {w + 1} loaded {v}, which no store wrote")
                if len(stores) > 1:
                    several.append((w, k, stores))
                elif w == 0:
                    j = stores[0]
                    low[j], high[j] = max(low[j], k), min(high[j], k)
                else:
                    j = stores[0]
                    if k > 0:
                        high[k - 1] = min(high[k - 1], j)
                    low[k] = max(low[k], j + 1)
            own = v + 1
    low[:] = itertools.accumulate(low, max)
    high[:] = list(itertools.accumulate(reversed(high), min))[::-1]
    # Where there are several, the one nearest in time of those that fit.
    for w, k, stores in several:
        t, theirs = load_t[w][k], store_t[1 - w]
        fitting = [j for j in stores if fits(w, k, j)]
        if not fitting:
            raise ValueError(f"worker {w + 1}'s load {k} of {loads[w][k]} fits none of the stores of it")
        read(w, k, min(fitting, key=lambda j: abs(theirs[j] - t)))
    # The stores in order, as the worker of each; before[j] is how many of
    # worker 0's come before worker 1's store j.
    before, by_time, stamps = [0] * n1, 0, store_t[0]
    for j, t in enumerate(store_t[1]):
        if low[j] > high[j]:
            raise ValueError(f"worker 2's store {j} has no place among worker 1's")
        while by_time < n0 and stamps[by_time] < t:
            by_time += 1
        before[j] = min(max(by_time, low[j]), high[j])
    # Each store's position in that order, from 1, and its worker; 0 is
    # the start, before any store.
    total = n0 + n1
    position = [None, list(map(operator.add, before, range(1, n1 + 1)))]
    stores = bytearray(total)
    for q in position[1]:
        stores[q - 1] = 1
    position[0] = list(itertools.compress(range(1, total + 1), map((0).__eq__, stores)))
    stored = [iter(list(map((1).__add__, loads[0]))), iter(list(map((1).__add__, loads[1])))]
    value_at = [0] + list(map(next, map(stored.__getitem__, stores)))
    stamped = [iter(store_t[0]), iter(store_t[1])]
    time_at = [0] + list(map(next, map(stamped.__getitem__, stores)))
    # Each load after a store of its value between its own stores: the
    # latest one before it in time, or else the first.  At most one load of
    # each worker follows a store: the first and second, by time, are kept
    # as their workers (255 for none).
    first, second, first_t = bytearray(b"\xff") * (total + 1), bytearray(b"\xff") * (total + 1), [0] * (total + 1)
    for w in (0, 1):
        previous = 0
        for k, (v, t, last) in enumerate(zip(loads[w], load_t[w], position[w])):
            best = previous if value_at[previous] == v else None
            for q in range(previous + 1, last):
                if value_at[q] == v and (best is None or time_at[q] <= t):
                    best = q
            if best is None:
                raise ValueError(f"worker {w + 1}'s load {k} of {v} has no store of it to follow")
            if first[best] == 255:
                first[best], first_t[best] = w, t
            elif first_t[best] <= t:
                second[best] = w
            else:
                second[best], first[best], first_t[best] = first[best], w, t
            previous = last
    # Each store, then the loads that follow it.
    order = bytearray(3 * (total + 1))
    order[0::3] = b"\xff" + stores
    order[1::3] = first
    order[2::3] = second
    return order.replace(b"\xff", b"")


def order_by_search(workers):
    """An order found by a search, where the order by reads finds none.
    Taken by time where time and values agree, the other worker's access
    first where they don't.  Where that ends with neither able to go, the
    choice is made again at the latest point where the other worker's
    access could have gone first; a state that led nowhere is never
    entered again, so that the search ends, with an order if there is one.
    Returns the worker (0 or 1) of each access in the order."""
    import array
    kinds = [bytes(i & 1 for i in range(len(ts))) for ts, _, _ in workers]
    values = [array.array("q", vs) for _, _, vs in workers]
    times = [array.array("q", ts) for ts, _, _ in workers]
    n0, n1 = len(kinds[0]), len(kinds[1])
    total = n0 + n1
    chosen = bytearray(total)
    counter_before = array.array("q", bytes(8 * total))
    a0 = a1 = counter = step = 0
    choices, forced = [], {}
    # States (the accesses taken of each worker, the counter) from which no
    # order goes on to the end: each is given up once, never entered again.
    dead = set()

    def after(w, i0, i1, c):
        """The state after worker w's next access, or None when it can't go."""
        i = i0 if w == 0 else i1
        if i >= (n0 if w == 0 else n1):
            return None
        if kinds[w][i] == 1:
            c = values[w][i]
        elif values[w][i] != c:
            return None
        state = (i0 + 1, i1, c) if w == 0 else (i0, i1 + 1, c)
        return None if state in dead else state

    while step < total:
        s0 = after(0, a0, a1, counter)
        s1 = after(1, a0, a1, counter)
        if step in forced:
            w = forced.pop(step)
            if (s0 if w == 0 else s1) is None:
                w = -1
        elif s0 is not None and s1 is not None:
            w = 0 if times[0][a0] <= times[1][a1] else 1
            choices.append(step)
        elif s0 is not None or s1 is not None:
            w = 0 if s0 is not None else 1
        else:
            w = -1
        if w == -1:
            # Nowhere to go: back to the latest choice, to take the other
            # worker there; every state given up on the way is dead.
            dead.add((a0, a1, counter))
            if not choices:
                raise ValueError(f"no order of the accesses agrees with their values (at {step} of {total})")
            back = choices.pop()
            for s_ in range(step - 1, back - 1, -1):
                if chosen[s_] == 0:
                    a0 -= 1
                else:
                    a1 -= 1
                counter = counter_before[s_]
                if s_ > back:
                    dead.add((a0, a1, counter))
            forced[back] = 1 - chosen[back]
            step = back
            continue
        counter_before[step] = counter
        chosen[step] = w
        a0, a1, counter = s0 if w == 0 else s1
        step += 1
    return chosen


def workers_of(threads):
    """The worker threads, in the order they began: every thread but the
    main one, whose thread ID is the process ID and so the lowest (it reads
    the counter once, at the end)."""
    main = min(threads)
    return sorted((t for t in threads if t != main), key=lambda t: threads[t][0][0])


def stepthrough(bare_script, bare_out, made_text, plain_seconds, watched_seconds, out):
    # Millions of records are held at once, none of them in a cycle: the
    # collector would only walk them over and over.
    gc.disable()
    made = int(made_text)
    with open(bare_out) as f:
        printed = int(f.read().rsplit(":", 1)[1])
    threads = read_accesses(bare_script)
    # Each worker's first access is a load, and its instruction is the
    # load's.
    workers = [threads[t] for t in workers_of(threads)]
    problems = [] if len(workers) == 2 else [f"the records show {len(workers)} workers, not 2"]
    for n, (_, ips, values) in enumerate(workers, 1):
        load_ip = ips[0]
        loads = ips.count(load_ip)
        stores = len(ips) - loads
        if loads != made // 2 or stores != made // 2:
            problems.append(f"worker {n} made {loads} loads and {stores} stores, not {made // 2} of each")
        if ips[0::2].count(load_ip) != len(ips[0::2]) or load_ip in ips[1::2]:
            problems.append(f"worker {n}'s loads and stores do not alternate")
        elif not all(map(operator.eq, values[1::2], map((1).__add__, values[0::2]))):
            problems.append(f"worker {n} stored a value other than what it loaded plus one")
    if not problems:
        try:
            order, moved, largest = order_accesses(workers)
        except ValueError as e:
            problems.append(str(e))
    if problems:
        # Records that are not of two workers' loads and stores, each its
        # load plus one, have no step-through to show.
        text = "".join(f"PROBLEM: {p}\n" for p in problems)
        with open(os.path.join(out, "stepthrough.txt"), "w") as f:
            f.write(text)
        print(text, end="")
        return 1
    t0 = order[0][3]
    # Done with whole lists at a time, as the records are: each store's
    # value, the counter before it, and what it erased.
    ws, kinds, values, times = zip(*order)
    is_store = list(map("store".__eq__, kinds))
    stored = list(itertools.compress(values, is_store))
    at = list(itertools.compress(range(len(order)), is_store))
    counter_after = [0] * at[0]
    counter_after.extend(itertools.chain.from_iterable(
        map(itertools.repeat, stored, map(operator.sub, at[1:] + [len(order)], at))))
    erased = list(map(operator.sub, [0] + stored[:-1], map((-1).__add__, stored)))
    # Each store's load is its worker's access before it.
    load_of = {}
    for w in (1, 2):
        mine = list(itertools.compress(range(len(order)), map((w).__eq__, ws)))
        load_of.update(zip(mine[1::2], mine[0::2]))
    erasures = [(e, i, load_of[i]) for e, i in itertools.compress(zip(erased, at), erased)]
    counter = stored[-1]
    derived = counter
    lost = made - printed
    erased_sum = sum(e for e, _, _ in erasures)
    if derived != printed:
        problems.append(f"the last store was {derived}, the program printed {printed}")
    if erased_sum != lost:
        problems.append(f"the stale stores erased {erased_sum} increments, {made} less the total is {lost}")

    def us(t):
        return (t - t0) / 1000.0

    gave_back = [e for e, _, _ in erasures if e < 0]
    sizes = collections.Counter(e for e, _, _ in erasures)
    lines = [f"baretally printed {printed}; the last store recorded is {derived}; "
             f"{made:,} increments were made, so {lost:,} were lost.",
             f"{len(erasures):,} stale stores erased {erased_sum:,} increments in all: "
             + ", ".join(f"{sum(n for e, n in sizes.items() if lo <= e <= hi):,} erased {label}"
                         for lo, hi, label in ((1, 1, "1"), (2, 9, "2 to 9"), (10, 99, "10 to 99"),
                                               (100, 1 << 62, "100 or more"))) + "."
             + (f"  ({len(gave_back):,} of them wrote a value above the counter, which another stale store had "
                f"set back, and so gave back {-sum(gave_back):,}.)" if gave_back else ""),
             f"In the order that the values bear out, {moved:,} access{'es come' if moved != 1 else ' comes'} "
             f"after one recorded at a later time, by {largest / 1000.0:.1f} µs at the most: each processor "
             "stamps its records with its own clock, when it takes the trap."]

    def counter_before(i):
        return counter_after[i - 1] if i > 0 else 0

    def show(erased, stale, load):
        w, other = order[stale][0], 3 - order[stale][0]
        text = [f"  {us(a[3]):10.1f} µs  worker {a[0]}  {a[1]:5}  {a[2]}" for a in order[max(0, load - 1):load + 1]]
        between = order[load + 1:stale]
        theirs = [a for a in between if a[0] == other and a[1] == "store"]
        if len(between) <= 3:
            text += [f"  {us(a[3]):10.1f} µs  worker {a[0]}  {a[1]:5}  {a[2]}" for a in between]
        else:
            a = between[0]
            text.append(f"  {us(a[3]):10.1f} µs  worker {a[0]}  {a[1]:5}  {a[2]}")
            text.append(f"                 ... worker {other} goes on to {theirs[-1][2]}: {len(theirs)} stores in "
                        f"{(theirs[-1][3] - theirs[0][3]) / 1e6:.1f} ms, while worker {w} sits between its load "
                        "and its store")
            a = between[-1]
            text.append(f"  {us(a[3]):10.1f} µs  worker {a[0]}  {a[1]:5}  {a[2]}")
        a = order[stale]
        text.append(f"  {us(a[3]):10.1f} µs  worker {a[0]}  {a[1]:5}  {a[2]}   <- written over "
                    f"{counter_before(stale)}: erases {erased} increment{'s' if erased != 1 else ''}")
        if stale + 1 < len(order):
            a = order[stale + 1]
            text.append(f"  {us(a[3]):10.1f} µs  worker {a[0]}  {a[1]:5}  {a[2]}")
        return text

    if erasures:
        biggest = max(erasures)
        lines += ["", f"The largest erase, {biggest[0]:,} increment{'s' if biggest[0] != 1 else ''}:"] + show(*biggest)
        single = next((e for e in erasures if e[0] == 1), None)
        if single:
            lines += ["", "A typical one: both workers load the same value, and both store the next:"]
            lines += show(*single)
    lines += ["", f"The watch: the recorded run took {float(watched_seconds):.1f} s, an unwatched run "
              f"{float(plain_seconds) * 1000:.1f} ms.  Each access stops the processor for the record, which "
              "changes how often the workers meet; the records are still a real run's."]
    for p in problems:
        lines.append("PROBLEM: " + p)
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "stepthrough.txt"), "w") as f:
        f.write(text)
    print(text, end="")

    with open(os.path.join(out, "accesses.tsv"), "w") as f:
        f.write("time_us\tworker\taccess\tvalue\tcounter_after\n")
        since = map(operator.truediv, map(operator.sub, times, itertools.repeat(t0)), itertools.repeat(1000.0))
        f.writelines(map("{:.3f}\t{}\t{}\t{}\t{}\n".format, since, ws, kinds, values, counter_after))

    # The picture: the counter's value in a window around the largest erase.
    if erasures:
        _, stale, load = max(erasures)
        lo, hi = max(0, load - 40), min(len(order), stale + 40)
        with open(os.path.join(out, "stepthrough.dat"), "w") as f:
            for w in (1, 2):
                for kind in ("load", "store"):
                    f.write(f"# worker {w} {kind}\n")
                    for a in order[lo:hi]:
                        if a[0] == w and a[1] == kind:
                            f.write(f"{us(a[3]) / 1000.0} {a[2]}\n")
                    f.write("\n\n")
            f.write("# the counter after each access\n")
            counter = order[lo - 1][2] if lo > 0 and order[lo - 1][1] == "store" else order[lo][2]
            for a in order[lo:hi]:
                if a[1] == "store":
                    counter = a[2]
                f.write(f"{us(a[3]) / 1000.0} {counter}\n")
        a_load, a_stale = order[load], order[stale]
        gp = f"""set terminal svg size 1000,560 font "sans,12" background rgb "white" noenhanced
set output {gq(out + "/stepthrough.svg")}
set title "One real lost update in baretally: every access to the counter around the largest erase\\n(worker {a_stale[0]} loads {a_load[2]}, sits, then stores {a_stale[2]} over the other worker's increments)"
set xlabel "milliseconds from the first access"
set ylabel "the counter's value"
set key outside right top
set grid
set arrow from {us(a_stale[3]) / 1000.0}, graph 0 to {us(a_stale[3]) / 1000.0}, graph 1 nohead dt 2 lc rgb "#b03030"
set label "the stale store: erases {max(erasures)[0]} increments" at {us(a_stale[3]) / 1000.0}, graph 0.92 right offset -0.5,0
plot {gq(out + "/stepthrough.dat")} index 4 using 1:2 with steps lc rgb "#999999" title "the counter", \\
     "" index 0 using 1:2 with points pt 6 ps 1.0 lc rgb "#3b6ea8" title "worker 1 loads", \\
     "" index 1 using 1:2 with points pt 7 ps 0.8 lc rgb "#3b6ea8" title "worker 1 stores", \\
     "" index 2 using 1:2 with points pt 4 ps 1.0 lc rgb "#d0812b" title "worker 2 loads", \\
     "" index 3 using 1:2 with points pt 5 ps 0.8 lc rgb "#d0812b" title "worker 2 stores"
"""
        with open(os.path.join(out, "stepthrough.gp"), "w") as f:
            f.write(gp)
    return 1 if problems else 0


def contrast(named_script, named_out, out):
    """namedtally's records, added to the step-through: its accesses, one
    per increment, each at one indivisible instruction."""
    named = read_accesses(named_script)
    with open(named_out) as f:
        named_total = int(f.read().rsplit(":", 1)[1])
    named_workers = workers_of(named) if named else []
    accesses = sum(len(named[t][0]) for t in named_workers)
    ips = set().union(*(named[t][1] for t in named_workers))
    text = (f"\nnamedtally printed {named_total}: its workers made {accesses:,} accesses to its counter, one per "
            f"increment, at {len(ips)} instruction{'s' if len(ips) != 1 else ''}: each increment a single "
            "indivisible instruction, with no load and store for another worker's store to fall between.\n")
    with open(os.path.join(out, "stepthrough.txt"), "a") as f:
        f.write(text)
    print(text, end="")


def main(argv):
    if len(argv) >= 2 and argv[1] == "futex-filter" and len(argv) == 3:
        print(futex_filter(FUTEX_WAITS if argv[2] == "waits" else FUTEX_WAKES))
    elif len(argv) == 6 and argv[1] == "programs":
        programs(*argv[2:])
    elif len(argv) in (4, 5) and argv[1] == "guards":
        guards_report(argv[2], argv[3] if len(argv) == 5 else None, argv[-1])
    elif len(argv) == 4 and argv[1] == "timeline":
        timeline(argv[2], argv[3])
    elif len(argv) == 8 and argv[1] == "stepthrough":
        status = stepthrough(*argv[2:])
        # Millions of records need no freeing one by one: the process ends.
        sys.stdout.flush()
        os._exit(status)
    elif len(argv) == 5 and argv[1] == "contrast":
        contrast(*argv[2:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
