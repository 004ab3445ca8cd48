"""make bench's guard report: guards.md (the guard benchmark's tables and
the conclusions, each marked as this run bore it out or not), guards.svg,
and a short summary on standard output."""

import json
import math
import os
import re
import statistics

from .common import Malformed, fmt, pyplot, span

NAME = re.compile(r"^(?P<guard>[a-z_]+)(?:/threads:(?P<threads>\d+))?(?:/iterations:\d+)?/(?:manual|real)_time$")
COUNTERS = ("ns_per_increment", "thread_ns_per_increment", "lost", "on_cpu", "processors_busy", "vcsw", "ivcsw",
            "futex_waits", "futex_wakes")
# A cell is marked when, in some repetition, a thread of it was on a
# processor for less than this share of the window.
ON_CPU = 0.95
SEMAPHORES = ("named", "named_apart", "unnamed", "dispatch")


def read_runs(path):
    """The benchmark's results: its context, and for each case (guard,
    threads) every repetition's value of each counter, in the order run;
    the guards in the benchmark's order and the numbers of threads."""
    try:
        with open(path) as f:
            data = json.load(f)
        context = data["context"]
        benchmarks = data["benchmarks"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise Malformed(f"{path}: not the benchmark's JSON ({e})")
    cases = {}
    threads = set()
    for b in benchmarks:
        if not isinstance(b, dict) or b.get("run_type") != "iteration":
            continue
        m = NAME.match(str(b.get("run_name", "")))
        if not m:
            continue
        guard = m["guard"]
        n = int(m["threads"] or 1)
        threads.add(n)
        case = cases.setdefault((guard, n), {})
        values = {}
        for c in COUNTERS:
            if c in b:
                values[c] = b[c]
        if guard == "syscall":
            values["ns_per_increment"] = b.get("real_time")
        for c, v in values.items():
            if not isinstance(v, (int, float)):
                raise Malformed(f"{path}: {b['run_name']}: {c} is {v!r}, not a number")
            case.setdefault(c, []).append(float(v))
    if not cases:
        raise Malformed(f"{path}: no repetitions of any case (was it run with --benchmark_report_aggregates_only?)")
    order = str(context.get("cases", "")).split()
    guards = []
    for g in order:
        if any(key[0] == g for key in cases):
            guards.append(g)
    for guard, _ in cases:
        if guard not in guards:
            guards.append(guard)
    return context, cases, guards, sorted(threads)


def median(values):
    return statistics.median(values) if values else float("nan")


def claims(cases, guards, threads, futex):
    """The conclusions that the docs draw, each as (text, mark, where it
    failed): every part of each checked, at every number of threads that it
    names, and "lost" in every repetition."""
    def med(g, n, c="ns_per_increment"):
        return median(cases.get((g, n), {}).get(c, []))

    def have(*gs):
        return all(g in guards for g in gs)

    result = []

    guarded = [g for g in guards if g not in ("none", "syscall")]
    failed = []
    for g in guarded:
        for n in threads:
            for i, lost in enumerate(cases.get((g, n), {}).get("lost", [])):
                if lost != 0:
                    failed.append(f"{g} at {n} threads lost {fmt(lost * 100)}% in repetition {i + 1}")
    result.append(("every guard keeps every update, around the fetch-and-add and around the plain load and "
                   "store, at every number of threads, in every repetition", failed))

    if have("none"):
        failed = []
        for n in threads:
            if n >= 2 and not med("none", n, "lost") > 0:
                failed.append(f"at {n} threads the median repetition lost nothing")
        result.append(("with no guard, at every number of threads from 2, the median repetition lost updates",
                       failed))

    if have("atomic", "none"):
        failed = []
        if not med("atomic", 1) > med("none", 1):
            failed.append(f"atomic {fmt(med('atomic', 1))} ns, none {fmt(med('none', 1))} ns")
        result.append(("one thread's fetch-and-add costs more than its plain load and store", failed))

    if have("local", "local_memory"):
        failed = []
        for n in threads:
            if not med("local", n) < med("local_memory", n):
                failed.append(f"at {n} threads, local {fmt(med('local', n))} ns, "
                              f"local_memory {fmt(med('local_memory', n))} ns")
        result.append(("counting in a register costs less than counting in memory, at every number of threads",
                       failed))

    if have("named", "named_apart"):
        failed = []
        for n in threads:
            if n >= 4 and not med("named", n) > med("named_apart", n):
                failed.append(f"at {n} threads, named {fmt(med('named', n))} ns, "
                              f"named_apart {fmt(med('named_apart', n))} ns")
        if 8 not in threads:
            failed.append("no run at 8 threads")
        elif not futex:
            failed.append("the futex calls were not counted")
        else:
            named = futex.get(("named", 8), {}).get("futex_waits", [float("nan")])[0]
            apart = futex.get(("named_apart", 8), {}).get("futex_waits", [float("nan")])[0]
            if not named >= 2 * apart:
                failed.append(f"at 8 threads, named waits {fmt(named)}, named_apart {fmt(apart)} per increment")
        result.append(("at 4 threads and up, the named semaphore costs more with its handle in the counter's "
                       "cache line than in a line of its own, and at 8 threads it waits on a futex at least "
                       "twice as often per increment", failed))

    semaphores = [g for g in SEMAPHORES if g in guards]
    if have("mutex") and 8 in threads and semaphores:
        failed = []
        for g in semaphores:
            if not med(g, 8) > 3 * med("mutex", 8):
                failed.append(f"{g} {fmt(med(g, 8))} ns, the mutex {fmt(med('mutex', 8))} ns")
        result.append(("at 8 threads, each semaphore costs more than 3 times the mutex", failed))

    if have("mutex") and 8 in threads and semaphores:
        failed = []
        mutex_rise = med("mutex", 8) / med("mutex", 1)
        for g in semaphores:
            rise = med(g, 8) / med(g, 1)
            if not rise > mutex_rise:
                failed.append(f"{g} {fmt(rise)} times, the mutex {fmt(mutex_rise)} times")
        result.append(("from 1 thread to 8, each semaphore's cost per increment climbs more than the mutex's",
                       failed))

    beyond = [n for n in threads if n > 8]
    if 8 in threads and beyond:
        failed = []
        for g in guarded:
            for n in beyond:
                if not med(g, n) < 2 * med(g, 8):
                    failed.append(f"{g} at {n} threads {fmt(med(g, n))} ns, at 8 {fmt(med(g, 8))} ns")
        result.append((f"past 8 threads, up to {beyond[-1]}, no guard costs twice what it costs at 8", failed))
    return result


def marked(case):
    """Whether a thread of the case was on a processor for less than ON_CPU
    of the window in some repetition."""
    return min(case.get("on_cpu", [1.0])) < ON_CPU


def guards_report(path, futex_path, out):
    context, cases, guards, threads = read_runs(path)
    futex = {}
    futex_context = {}
    if futex_path:
        futex_context, futex, _, _ = read_runs(futex_path)
    shown = [g for g in guards if g != "syscall"]
    processors = context.get("processors", "?")
    window = float(context.get("window_seconds", "nan"))

    def heading(n):
        return f"{n} thread" if n == 1 else f"{n} threads"

    def table(title, cell):
        rows = ["", title, "", "| guard | " + " | ".join(heading(n) for n in threads) + " |",
                "|---|" + "---:|" * len(threads)]
        for g in shown:
            cells = []
            for n in threads:
                cells.append(cell(g, n) if (g, n) in cases else "–")
            rows.append(f"| `{g}` | " + " | ".join(cells) + " |")
        return rows

    def counter(c, unit="", scale=1.0, mark=False):
        def cell(g, n):
            values = cases[(g, n)].get(c)
            if not values:
                return "–"
            text = span(median(values) * scale, min(values) * scale, max(values) * scale, unit)
            if mark and marked(cases[(g, n)]):
                text += " *"
            return text
        return cell

    def switches(g, n):
        case = cases[(g, n)]
        return f"{fmt(median(case.get('vcsw', [])))} / {fmt(median(case.get('ivcsw', [])))}"

    repetitions = max(len(case.get("ns_per_increment", [])) for case in cases.values())
    lines = [f"On {processors} processors, {repetitions} repetitions of each case, each one window of {window:g} s "
             "in which every thread increments; each cell the median of the repetitions, with their range.",
             "", "| case | what it does |", "|---|---|"]
    for g in guards:
        lines.append(f"| `{g}` | {context.get('guard.' + g, '')} |")
    lines += table("ns per increment: the window over all threads' increments, an inverse throughput "
                   f"(* where, in some repetition, a thread was on a processor for less than {ON_CPU:.0%} "
                   "of the window):", counter("ns_per_increment", mark=True))
    lines += table("ns per increment of one thread: the window over one thread's increments, on average "
                   "(the figure above times the threads):", counter("thread_ns_per_increment", mark=True))
    lines += table("The least share of the window that any thread spent on a processor (its own "
                   "processor time):", counter("on_cpu"))
    lines += table("Processors kept busy: all threads' processor time over the window:",
                   counter("processors_busy"))
    lines += table("Increments lost:", counter("lost", "%", 100.0))
    lines += table("Context switches per increment, each thread's own, voluntary / involuntary:", switches)
    if futex:
        def calls(g, n):
            if (g, n) not in futex:
                return "–"
            return (f"{fmt(futex[(g, n)].get('futex_waits', [math.nan])[0])} / "
                    f"{fmt(futex[(g, n)].get('futex_wakes', [math.nan])[0])}")
        lines += table("futex waits / wakes per increment, each thread's own calls in one more window of "
                       "each case, counted by the kernel's perf events:", calls)
        lines += ["", f"(The counters, tried first on known calls: {futex_context.get('futex_check', '?')}.)"]
    if ("syscall", 1) in cases:
        values = cases[("syscall", 1)]["ns_per_increment"]
        lines += ["", f"One system call (getppid) takes {span(median(values), min(values), max(values), ' ns')}."]
    lines += ["", "The conclusions, as this run bears them out:", ""]
    results = claims(cases, guards, threads, futex)
    summary = []
    for text, failed in results:
        mark = "held" if not failed else "NOT HELD"
        line = f"- {mark}: {text}"
        if failed:
            line += " (not so: " + "; ".join(failed) + ")"
        lines.append(line)
        summary.append(f"{mark}: {text}")
    with open(os.path.join(out, "guards.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    draw(cases, shown, threads, context, os.path.join(out, "guards.svg"))

    count = sum(1 for g in shown for n in threads if (g, n) in cases)
    starred = sum(1 for g in shown for n in threads if (g, n) in cases and marked(cases[(g, n)]))
    print(f"{count} cells, {repetitions} repetitions each; {starred} marked * (a thread on a processor "
          f"less than {ON_CPU:.0%} of the window)")
    held = sum(1 for _, failed in results if not failed)
    print(f"conclusions: {held} of {len(results)} held on this run")
    return summary


# The picture: small panels by family, on one scale.
FAMILIES = [
    ("no guard, and each thread counting alone", ["none", "local", "local_memory", "local_adjacent"]),
    ("the atomic fetch-and-add", ["atomic"]),
    ("the semaphores", ["named", "named_apart", "unnamed", "dispatch"]),
    ("the mutex", ["mutex"]),
    ("each guard around the plain load and store", ["named_plain", "unnamed_plain", "dispatch_plain",
                                                     "mutex_plain"]),
]
COLOURS = ["#1b6ca8", "#d1495b", "#2a9d55", "#8d6a9f"]


def draw(cases, shown, threads, context, path):
    plt = pyplot()
    families = []
    for title, members in FAMILIES:
        present = [g for g in members if g in shown]
        if present:
            families.append((title, present))
    others = [g for g in shown if not any(g in members for _, members in FAMILIES)]
    if others:
        families.append(("the others", others))
    values = []
    for (g, n), case in cases.items():
        if g != "syscall":
            values += [v for v in case.get("ns_per_increment", []) if v > 0]
    low = min(values) / 1.5 if values else 0.01
    high = max(values) * 1.5 if values else 1000
    columns = 3
    rows = (len(families) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(12, 3.6 * rows), sharey=True, squeeze=False)
    fig.suptitle("ns per increment (the window over all threads' increments), by guard and number of threads: "
                 f"median and range of the repetitions, {context.get('processors', '?')} processors",
                 fontsize=11)
    syscall = cases.get(("syscall", 1), {}).get("ns_per_increment")
    for i, (title, members) in enumerate(families):
        ax = axes[i // columns][i % columns]
        ax.set_title(title, fontsize=10)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_ylim(low, high)
        ax.set_xticks(threads)
        ax.set_xticklabels([str(n) for n in threads])
        ax.set_xlabel("threads")
        ax.grid(True, which="major", color="#dddddd")
        if i % columns == 0:
            ax.set_ylabel("ns per increment")
        if syscall:
            ax.axhline(median(syscall), color="#999999", linestyle=":", linewidth=1)
            ax.text(threads[-1], median(syscall) * 1.15, "one getppid call", fontsize=7, color="#777777",
                    ha="right")
        for j, g in enumerate(members):
            colour = COLOURS[j % len(COLOURS)]
            xs, mids, below, above, open_x, open_y = [], [], [], [], [], []
            for n in threads:
                v = cases.get((g, n), {}).get("ns_per_increment")
                if not v:
                    continue
                m = median(v)
                xs.append(n)
                mids.append(m)
                below.append(m - min(v))
                above.append(max(v) - m)
                if marked(cases[(g, n)]):
                    open_x.append(n)
                    open_y.append(m)
            ax.errorbar(xs, mids, yerr=[below, above], color=colour, marker="o", markersize=4, capsize=2,
                        linewidth=1.5, label=g)
            if open_x:
                ax.plot(open_x, open_y, linestyle="none", marker="o", markersize=8, markerfacecolor="white",
                        markeredgecolor=colour, zorder=3)
            # The cases that lose updates, each point with its loss.
            for n, m in zip(xs, mids):
                lost = median(cases[(g, n)].get("lost", [0.0]))
                if lost > 0:
                    ax.annotate(f"loses {lost:.0%}", (n, m), textcoords="offset points", xytext=(0, 6),
                                ha="center", fontsize=7, color=colour)
        ax.legend(fontsize=8, loc="best")
    for i in range(len(families), rows * columns):
        ax = axes[i // columns][i % columns]
        ax.axis("off")
        if i == len(families):
            ax.text(0.0, 0.6, "An open circle: in some repetition a thread was\n"
                    f"on a processor for less than {ON_CPU:.0%} of the window.\n"
                    "Dotted: one system call, for comparison.\n"
                    "Each thread's own increment takes the threads\ntimes as long.",
                    fontsize=9, va="top", transform=ax.transAxes)
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
