"""make bench's guard report: guards.md (the guard benchmark's tables and
the conclusions, each marked as this run bore it out or not), guards-*.dat
and guards.gp."""

import json
import os
import re
import statistics

from .common import fmt, gq, span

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
