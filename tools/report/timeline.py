"""make timeline's report: a short summary on standard output, the whole of
it in timeline.md, the runs in the Trace Event Format (timeline.json) and
the picture (timeline.svg)."""

import json
import math
import os

from .common import pyplot, read_tsv, save_svg

COLUMNS = ["affinity", "run", "total", "lost",
           "begin1", "end1", "cpu_begin1", "cpu_end1", "cputime1",
           "begin2", "end2", "cpu_begin2", "cpu_end2", "cputime2"]
NAMES = {"all": "every processor", "one": "one processor"}
# The runs of each affinity drawn as rows.
SAMPLE = 12


def name_of(affinity):
    return NAMES.get(affinity, affinity)


def read_runs(path):
    """The runs of timeline.tsv (times in microseconds from the process's
    start), each with what is worked out from it: how long both workers
    were between their begin and end at once, whether they ran on one
    processor only, that time where they did not, and whether each worker
    was preempted (its span a quarter longer than its processor time)."""
    runs = read_tsv(path, COLUMNS, COLUMNS[1:])
    for r in runs:
        r["overlap"] = max(0, min(r["end1"], r["end2"]) - max(r["begin1"], r["begin2"]))
        processors = {r["cpu_begin1"], r["cpu_end1"], r["cpu_begin2"], r["cpu_end2"]}
        r["one_processor"] = len(processors) == 1
        if r["one_processor"]:
            r["parallel"] = 0
        else:
            r["parallel"] = r["overlap"]
        for w in (1, 2):
            r[f"preempted{w}"] = r[f"end{w}"] - r[f"begin{w}"] > 1.25 * r[f"cputime{w}"]
    return runs


def affinities_of(runs):
    """The affinities, in the order of their first run."""
    affinities = []
    for r in runs:
        if r["affinity"] not in affinities:
            affinities.append(r["affinity"])
    return affinities


def counts(runs, half):
    """What the summary says of one affinity's runs."""
    c = {"runs": len(runs), "nothing": 0, "apart": 0, "one": 0, "two": 0, "half": 0, "most": 0,
         "impossible": 0}
    for r in runs:
        if r["lost"] == 0:
            c["nothing"] += 1
            if r["overlap"] == 0:
                c["apart"] += 1
            elif r["one_processor"]:
                c["one"] += 1
            else:
                c["two"] += 1
        elif r["overlap"] == 0:
            c["impossible"] += 1
        if r["lost"] >= half:
            c["half"] += 1
        c["most"] = max(c["most"], r["lost"])
    return c


def summary(runs):
    """The lines for the screen (each within 100 columns) and timeline.md."""
    half = 0
    for r in runs:
        half = max(half, (r["lost"] + r["total"]) // 2)
    screen = []
    table = ["# When baretally's workers ran, and what they lost", "",
             f"Updates lost by each run, out of its increments; \"half\" is {half:,} or more.", "",
             "| affinity | runs | lost nothing | of those: spans apart | on one processor | on two "
             "| lost half or more | most lost in one run | lost with spans apart |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for a in affinities_of(runs):
        mine = [r for r in runs if r["affinity"] == a]
        c = counts(mine, half)
        screen.append(f"{name_of(a)}: {c['runs']:,} runs; {c['nothing']:,} lost nothing, "
                      f"{c['half']:,} lost {half:,} or more (at most {c['most']:,})")
        if c["nothing"]:
            screen.append(f"  of the {c['nothing']:,} that lost nothing: {c['apart']:,} ran apart, "
                          f"{c['one']:,} overlapped on one processor, {c['two']:,} on two")
        if c["impossible"]:
            screen.append(f"  {c['impossible']:,} runs whose spans did not overlap lost updates, "
                          "which should not happen")
        table.append(f"| {name_of(a)} | {c['runs']} | {c['nothing']} | {c['apart']} | {c['one']} | {c['two']} "
                     f"| {c['half']} | {c['most']} | {c['impossible']} |")
    return screen, table


def trace(runs):
    """The runs in the Trace Event Format: a process per run, a thread per
    worker."""
    events = []
    pid = 0
    for r in runs:
        pid += 1
        label = f"{name_of(r['affinity'])}, run {r['run']}: total {r['total']}, lost {r['lost']}"
        events.append({"name": "process_name", "ph": "M", "pid": pid, "args": {"name": label}})
        events.append({"name": "process_sort_index", "ph": "M", "pid": pid, "args": {"sort_index": pid}})
        for w in (1, 2):
            events.append({"name": f"worker {w}", "ph": "X", "pid": pid, "tid": w, "ts": r[f"begin{w}"],
                           "dur": r[f"end{w}"] - r[f"begin{w}"],
                           "args": {"cpu_begin": r[f"cpu_begin{w}"], "cpu_end": r[f"cpu_end{w}"],
                                    "cputime_us": r[f"cputime{w}"]}})
    return {"displayTimeUnit": "ms", "traceEvents": events}


def sample(runs):
    """Up to SAMPLE of one affinity's runs, from the fewest updates lost to
    the most: the extremes (the run that lost least, the one that lost most,
    the smallest loss above nothing) and runs spread evenly between."""
    ordered = sorted(runs, key=lambda r: (r["lost"], r["run"]))
    if not ordered:
        return []
    picks = {0, len(ordered) - 1}
    for i in range(len(ordered)):
        if ordered[i]["lost"] > 0:
            picks.add(i)
            break
    wanted = min(SAMPLE, len(ordered))
    for k in range(SAMPLE):
        if len(picks) >= wanted:
            break
        picks.add(round(k * (len(ordered) - 1) / (SAMPLE - 1)))
    # Where spread picks fell on each other, the first runs not yet taken.
    for i in range(len(ordered)):
        if len(picks) >= wanted:
            break
        picks.add(i)
    return [ordered[i] for i in sorted(picks)]


def bars(run):
    """Each worker's span in a row: (worker, begin ms, length ms, preempted)."""
    result = []
    for w in (1, 2):
        begin = run[f"begin{w}"] / 1000.0
        result.append((w, begin, run[f"end{w}"] / 1000.0 - begin, run[f"preempted{w}"]))
    return result


def dots(runs, x_step, y_step):
    """The scatter's dots for one affinity: the milliseconds in which both
    workers ran at once, each on its own processor, against the thousands
    of updates lost, with the number of runs each dot stands for.  Runs
    within one step of each other on both axes (a cell of x_step by y_step)
    share a dot, drawn where their mean is."""
    cells = {}
    order = []
    for r in runs:
        x = r["parallel"] / 1000.0
        y = r["lost"] / 1000.0
        cell = (math.floor(x / x_step), math.floor(y / y_step))
        if cell not in cells:
            cells[cell] = []
            order.append(cell)
        cells[cell].append((x, y))
    result = []
    for cell in order:
        points = cells[cell]
        mean_x = round(sum(x for x, _ in points) / len(points), 3)
        mean_y = round(sum(y for _, y in points) / len(points), 3)
        result.append((mean_x, mean_y, len(points)))
    return result


COLORS = {1: "#3b6ea8", 2: "#d0812b"}


def draw(runs, path):
    """timeline.svg: for each affinity a sample of its runs as rows on one
    time axis, each worker's span a bar (hatched where it was preempted);
    then the time both workers ran at once against the updates lost."""
    plt = pyplot()
    plt.rcParams["hatch.linewidth"] = 1.2
    affinities = affinities_of(runs)
    panels = []
    longest = 0.0
    for a in affinities:
        mine = [r for r in runs if r["affinity"] == a]
        shown = sample(mine)
        panels.append((a, mine, shown))
        for r in shown:
            for _, begin, length, _ in bars(r):
                longest = max(longest, begin + length)
    heights = [0.9 + 0.32 * len(shown) for _, _, shown in panels] + [3.6]
    figure, axes = plt.subplots(len(panels) + 1, 1, figsize=(10, sum(heights) + 1.2),
                                gridspec_kw={"height_ratios": heights})
    each = len(runs) // max(len(affinities), 1)
    figure.suptitle(f"When the two workers of baretally ran, and what they lost: {each:,} runs on each "
                    "affinity, under the watch library", y=0.998)

    for axis, (a, mine, shown) in zip(axes, panels):
        labels = []
        row = 0
        for r in shown:
            for w, begin, length, preempted in bars(r):
                y = row + (-0.2 if w == 1 else 0.2)
                axis.broken_barh([(begin, length)], (y - 0.17, 0.34), facecolors=COLORS[w],
                                 edgecolor="#222222" if preempted else COLORS[w],
                                 hatch="////" if preempted else None, linewidth=0.8)
            labels.append(f"run {r['run']}: lost {r['lost']:,}")
            row += 1
        axis.set_yticks(range(len(shown)), labels)
        axis.set_ylim(len(shown) - 0.5, -0.5)
        # The longest span of every panel ends inside the frame.
        axis.set_xlim(0, longest * 1.04 if longest > 0 else 1)
        axis.set_xlabel("ms from the start of the process (every row on this one axis)")
        axis.set_title(f"On {name_of(a)}: {len(shown)} of its {len(mine):,} runs, from the fewest updates "
                       "lost (top) to the most", fontsize=10)
        axis.grid(axis="x", color="#dddddd")
    handles = [plt.Rectangle((0, 0), 1, 1, facecolor=COLORS[1], label="worker 1 (started first)"),
               plt.Rectangle((0, 0), 1, 1, facecolor=COLORS[2], label="worker 2"),
               plt.Rectangle((0, 0), 1, 1, facecolor="white", edgecolor="#222222", hatch="////",
                             label="preempted: its span a quarter longer than its processor time")]
    figure.legend(handles=handles, loc="upper center", ncol=3, fontsize=9, bbox_to_anchor=(0.5, 0.985))

    axis = axes[-1]
    markers = {"all": ("o", "#3b6ea8"), "one": ("s", "#b03030")}
    # A dot's cell: a sixtieth of the time axis by a thirtieth of the loss's.
    most_x = 0.0
    most_y = 0.0
    for r in runs:
        most_x = max(most_x, r["parallel"] / 1000.0)
        most_y = max(most_y, r["lost"] / 1000.0)
    x_step = max(most_x / 60, 0.001)
    y_step = max(most_y / 30, 0.001)
    for index, a in enumerate(affinities):
        marker, color = markers.get(a, ("^", "#555555"))
        points = dots([r for r in runs if r["affinity"] == a], x_step, y_step)
        xs = [x for x, _, _ in points]
        ys = [y for _, y, _ in points]
        sizes = [18 + 14 * math.sqrt(n) for _, _, n in points]
        # Not clipped: a dot at 0 shows whole on the axis.
        axis.scatter(xs, ys, s=sizes, marker=marker, facecolors="none", edgecolors=color,
                     label=f"on {name_of(a)}", clip_on=False, zorder=3)
        for x, y, n in points:
            # Each affinity's numbers at a height of their own, apart at a shared dot.
            if n > 1:
                axis.annotate(f"{n}", (x, y), xytext=(7, 5 + 12 * index), textcoords="offset points",
                              fontsize=9, fontweight="bold", color=color, annotation_clip=False)
    axis.set_xlim(0, most_x * 1.08 if most_x > 0 else 1)
    axis.set_ylim(0, most_y * 1.1 if most_y > 0 else 1)
    axis.set_xlabel("ms in which both workers ran at once, each on its own processor "
                    "(0 where they shared one)")
    axis.set_ylabel("updates lost, in thousands")
    axis.set_title("Every run: the time both workers ran at once against the updates lost\n"
                   "(a number beside a dot: the runs it stands for; a dot without one is one run)",
                   fontsize=10)
    axis.legend(loc="center right", fontsize=9)
    figure.tight_layout(rect=(0, 0, 1, 0.965))
    save_svg(figure, path)
    plt.close(figure)


def timeline(path, out):
    runs = read_runs(path)
    screen, table = summary(runs)
    for line in screen:
        print(line)
    with open(os.path.join(out, "timeline.md"), "w") as f:
        f.write("\n".join(table) + "\n")
    with open(os.path.join(out, "timeline.json"), "w") as f:
        json.dump(trace(runs), f, indent=0)
    draw(runs, os.path.join(out, "timeline.svg"))
