"""make timeline's report: timeline.tsv made from the watch library's
records of every run, then a short summary on standard output, the whole
of it in timeline.md, the runs in the Trace Event Format (timeline.json)
and the picture (timeline.svg)."""

import json
import math
import os

from . import record
from .common import Malformed, counter_total, put_in_place, pyplot, read_tsv, save_svg, wrapped

COLUMNS = ["affinity", "run", "total", "lost",
           "begin1", "end1", "cpu_begin1", "cpu_end1", "cputime1",
           "begin2", "end2", "cpu_begin2", "cpu_end2", "cputime2"]
NAMES = {"all": "every processor", "one": "one processor"}
# The runs of each affinity drawn as rows.
SAMPLE = 12


def name_of(affinity):
    return NAMES.get(affinity, affinity)


def workers_of(r):
    """The two workers of a row of timeline.tsv, as the record has them."""
    return [record.Thread(w, r[f"begin{w}"], r[f"end{w}"], r[f"cpu_begin{w}"], r[f"cpu_end{w}"], r[f"cputime{w}"])
            for w in (1, 2)]


def read_runs(path):
    """The runs of timeline.tsv (times in microseconds from the process's
    start), each with what is worked out from it: how long both workers
    were between their begin and end at once, how they met (record.met),
    that time where they ran at once on two processors (else 0), which
    began first (0 for the same microsecond), and whether each worker was
    preempted (its span a quarter longer than its processor time).  A file
    that no run of make timeline could write is refused: no runs, a run
    twice, a number below 0, a span that ends before it begins, or runs
    whose totals and losses add up to different numbers of increments."""
    runs = read_tsv(path, COLUMNS, COLUMNS[1:])
    if not runs:
        raise Malformed(path, "no runs, only the header")
    seen = {}
    made = {}
    for number, r in enumerate(runs, 2):
        if r["affinity"] == "":
            raise Malformed(path, f"line {number}: no affinity")
        for column in COLUMNS[1:]:
            if r[column] < 0:
                raise Malformed(path, f"line {number}: {column} is {r[column]:,}, below 0")
        if r["run"] == 0:
            raise Malformed(path, f"line {number}: run 0; runs are numbered from 1")
        key = (r["affinity"], r["run"])
        if key in seen:
            raise Malformed(path, f"line {number}: run {r['run']} on {name_of(r['affinity'])} again, "
                                  f"as on line {seen[key]}")
        seen[key] = number
        made.setdefault(r["total"] + r["lost"], []).append(number)
        first, second = workers_of(r)
        for t in (first, second):
            if t.end < t.begin:
                raise Malformed(path, f"line {number}: worker {t.number} ends at {t.end:,} µs, before it "
                                      f"begins at {t.begin:,}")
        r["overlap"] = record.overlap(first, second)
        r["met"] = record.met(first, second)
        r["parallel"] = r["overlap"] if r["met"] == record.AT_ONCE else 0
        r["first"] = 1 if first.begin < second.begin else 2 if second.begin < first.begin else 0
        for t in (first, second):
            r[f"preempted{t.number}"] = t.end - t.begin > 1.25 * t.cputime
    if len(made) > 1:
        usual = max(made, key=lambda m: (len(made[m]), -made[m][0]))
        odd = min((lines[0], m) for m, lines in made.items() if m != usual)
        raise Malformed(path, f"line {odd[0]}: its total and lost add up to {odd[1]:,} increments, where "
                              f"line {made[usual][0]}'s add up to {usual:,}")
    return runs


def made_of(runs):
    """The increments each run made: its total and what it lost."""
    return runs[0]["total"] + runs[0]["lost"]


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
         "impossible": 0, "first1": 0, "first2": 0, "tied": 0}
    by_meeting = {record.APART: "apart", record.ONE_PROCESSOR: "one", record.AT_ONCE: "two"}
    for r in runs:
        if r["lost"] == 0:
            c["nothing"] += 1
            c[by_meeting[r["met"]]] += 1
        elif r["met"] == record.APART:
            c["impossible"] += 1
        if r["lost"] >= half:
            c["half"] += 1
        c["most"] = max(c["most"], r["lost"])
        c[f"first{r['first']}" if r["first"] else "tied"] += 1
    return c


def summary(runs):
    """The lines for the screen (each within 80 columns) and timeline.md."""
    made = made_of(runs)
    half = made // 2
    screen = []
    table = ["# When baretally's workers ran, and what they lost", "",
             f"Updates lost by each run, out of its {made:,} increments; \"half\" is {half:,} or more.  "
             "Worker 1 is the thread created first.", "",
             "| affinity | runs | lost nothing | of those: spans apart | on one processor | on two "
             "| lost half or more | most lost in one run | lost with spans apart | worker 1 began first "
             "| worker 2 began first | both at one microsecond |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for a in affinities_of(runs):
        c = counts([r for r in runs if r["affinity"] == a], half)
        screen += wrapped(f"{name_of(a)}: {c['runs']:,} runs, the most lost in one run {c['most']:,}",
                          indent="", more="  ")
        if c["nothing"]:
            screen += wrapped(f"{c['nothing']:,} lost nothing: {c['apart']:,} ran apart, {c['one']:,} "
                              f"overlapped on one processor, {c['two']:,} on two", more="    ")
        else:
            screen.append("  none lost nothing")
        screen += wrapped(f"{c['half']:,} lost half ({half:,}) or more", more="    ")
        if c["impossible"]:
            screen += wrapped(f"{c['impossible']:,} runs whose spans did not overlap lost updates, "
                              "which should not happen", more="    ")
        table.append(f"| {name_of(a)} | {c['runs']} | {c['nothing']} | {c['apart']} | {c['one']} | {c['two']} "
                     f"| {c['half']} | {c['most']} | {c['impossible']} | {c['first1']} | {c['first2']} "
                     f"| {c['tied']} |")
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


def legend_words(shown):
    """The legend's words for the two workers, true of the rows drawn: how
    often worker 1, the thread created first, also began first."""
    first = [r["first"] for r in shown]
    n = len(first)
    ones, twos, tied = first.count(1), first.count(2), first.count(0)
    if ones == n:
        one = f"worker 1: created first, and began first in every row ({n})"
    else:
        one = f"worker 1: created first; began first in {ones} of the {n} rows"
    two = "worker 2" if twos == 0 else f"worker 2: began first in {twos}"
    if tied:
        two += f"; both in the same microsecond in {tied}"
    return one, two


def overlaps(a, b):
    return a.x0 < b.x1 and b.x0 < a.x1 and a.y0 < b.y1 and b.y0 < a.y1


def place_counts(figure, axis, points, obstacles=()):
    """Writes each dot's count of runs beside it, the larger counts first:
    at the first place around its dot, in rings further out, where the
    count's box meets no count already written, no other dot and no box of
    `obstacles`, and stays inside the axes (failing that, the first such
    place that meets no count); a count written further than a ring from
    its dot has a line to it.  points: (x, y, count, colour, marker area in
    points squared).  Returns each count's text with its point."""
    renderer = figure.canvas.get_renderer()
    frame = axis.get_window_extent(renderer)
    per_point = renderer.points_to_pixels(1.0)
    centres = []
    for x, y, _, _, area in points:
        cx, cy = axis.transData.transform((x, y))
        centres.append((cx, cy, math.sqrt(area) / 2 * per_point))

    def meets_dot(box, own):
        for j, (cx, cy, r) in enumerate(centres):
            if j != own and box.x0 < cx + r and cx - r < box.x1 and box.y0 < cy + r and cy - r < box.y1:
                return True
        return False

    # Rings out to the far corner of the axes, so that a free place is found
    # wherever one is.
    reach = math.hypot(frame.width, frame.height) / per_point
    written = []
    boxes = list(obstacles)
    for i in sorted(range(len(points)), key=lambda i: (-points[i][2], i)):
        x, y, n, colour, area = points[i]
        if n < 2:
            continue
        radius = math.sqrt(area) / 2
        chosen = None
        second_best = None
        ring = 0
        while chosen is None and ring * 6 < reach:
            gap = radius + 1.5 + ring * 6
            for angle in (0, 180, 90, 270, 45, 135, 315, 225):
                dx = gap * math.cos(math.radians(angle))
                dy = gap * math.sin(math.radians(angle))
                ha = "left" if dx > 0.5 else "right" if dx < -0.5 else "center"
                va = "bottom" if dy > 0.5 else "top" if dy < -0.5 else "center"
                text = axis.annotate(f"{n}", (x, y), xytext=(dx, dy), textcoords="offset points", ha=ha, va=va,
                                     fontsize=8, fontweight="bold", color=colour, annotation_clip=False)
                box = text.get_window_extent(renderer)
                text.remove()
                inside = (frame.x0 <= box.x0 and box.x1 <= frame.x1 and frame.y0 <= box.y0 and
                          box.y1 <= frame.y1)
                if not inside or any(overlaps(box, b) for b in boxes):
                    continue
                if not meets_dot(box, i):
                    chosen = (ring, dx, dy, ha, va, box)
                    break
                if second_best is None:
                    second_best = (ring, dx, dy, ha, va, box)
            ring += 1
        chosen = chosen or second_best
        if chosen is None:
            continue
        ring, dx, dy, ha, va, box = chosen
        text = axis.annotate(f"{n}", (x, y), xytext=(dx, dy), textcoords="offset points", ha=ha, va=va,
                             fontsize=8, fontweight="bold", color=colour, annotation_clip=False, zorder=4)
        if ring > 1:
            cx, cy, _ = centres[i]
            end = axis.transData.inverted().transform(((box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2))
            axis.plot([x, end[0]], [y, end[1]], color=colour, linewidth=0.5, clip_on=False, zorder=2)
        boxes.append(box)
        written.append((text, (x, y, n)))
    return written


COLORS = {1: "#3b6ea8", 2: "#d0812b"}
MARKERS = {"all": ("o", "#3b6ea8"), "one": ("s", "#b03030")}


def dot_area(n):
    """A dot's marker area, in points squared, for the runs it stands for."""
    return 18 + 14 * math.sqrt(n)


def figure_of(runs):
    """The picture: for each affinity a sample of its runs as rows on one
    time axis, each worker's span a bar (hatched where it was preempted);
    then the time both workers ran at once against the updates lost.
    Returns the figure and each count written beside a dot, with its
    point."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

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
    figure, axes = plt.subplots(len(panels) + 1, 1, figsize=(10, sum(heights) + 1.4),
                                gridspec_kw={"height_ratios": heights})
    # Laid out and measured by the Agg renderer, whose text boxes the
    # counts' places are chosen by; saved as SVG all the same.
    FigureCanvasAgg(figure)
    sizes = sorted({len(mine) for _, mine, _ in panels})
    if len(sizes) == 1:
        each = f"{sizes[0]:,} runs on each affinity"
    else:
        each = " and ".join(f"{len(mine):,} runs on {name_of(a)}" for a, mine, _ in panels)
    figure.suptitle(f"When the two workers of baretally ran, and what they lost\n{each}, under the watch library",
                    y=0.995)

    drawn = []
    preempted_drawn = False
    for axis, (a, mine, shown) in zip(axes, panels):
        labels = []
        for row, r in enumerate(shown):
            for w, begin, length, preempted in bars(r):
                y = row + (-0.2 if w == 1 else 0.2)
                axis.broken_barh([(begin, length)], (y - 0.17, 0.34), facecolors=COLORS[w],
                                 edgecolor="#222222" if preempted else COLORS[w],
                                 hatch="////" if preempted else None, linewidth=0.8)
                preempted_drawn = preempted_drawn or preempted
            labels.append(f"run {r['run']}: lost {r['lost']:,}")
        drawn += shown
        axis.set_yticks(range(len(shown)), labels)
        axis.set_ylim(len(shown) - 0.5, -0.5)
        # The longest span of every panel ends inside the frame.
        axis.set_xlim(0, longest * 1.04 if longest > 0 else 1)
        axis.set_xlabel("ms from the start of the process (every row on this one axis)")
        axis.set_title(f"On {name_of(a)}: {len(shown)} of its {len(mine):,} runs, from the fewest updates "
                       "lost (top) to the most", fontsize=10)
        axis.grid(axis="x", color="#dddddd")
    one, two = legend_words(drawn)
    handles = [plt.Rectangle((0, 0), 1, 1, facecolor=COLORS[1], label=one),
               plt.Rectangle((0, 0), 1, 1, facecolor=COLORS[2], label=two)]
    if preempted_drawn:
        handles.append(plt.Rectangle((0, 0), 1, 1, facecolor="white", edgecolor="#222222", hatch="////",
                                     label="preempted: its span a quarter longer than its processor time"))
    figure.legend(handles=handles, loc="upper center", ncol=2, fontsize=9, bbox_to_anchor=(0.5, 0.965),
                  frameon=False)

    axis = axes[-1]
    # A dot's cell: a sixtieth of the time axis by a thirtieth of the loss's.
    most_x = max(r["parallel"] for r in runs) / 1000.0
    most_y = max(r["lost"] for r in runs) / 1000.0
    x_step = max(most_x / 60, 0.001)
    y_step = max(most_y / 30, 0.001)
    points = []
    for a in affinities:
        marker, color = MARKERS.get(a, ("^", "#555555"))
        mine = dots([r for r in runs if r["affinity"] == a], x_step, y_step)
        # Not clipped: a dot at 0 shows whole on the axis.
        axis.scatter([x for x, _, _ in mine], [y for _, y, _ in mine], s=[dot_area(n) for _, _, n in mine],
                     marker=marker, facecolors="none", edgecolors=color, label=f"on {name_of(a)}",
                     clip_on=False, zorder=3)
        points += [(x, y, n, color, dot_area(n)) for x, y, n in mine]
    axis.set_xlim(0, most_x * 1.08 if most_x > 0 else 1)
    axis.set_ylim(0, most_y * 1.1 if most_y > 0 else 1)
    axis.set_xlabel("ms in which both workers ran at once, each on its own processor "
                    "(0 where they shared one)")
    axis.set_ylabel("updates lost, in thousands")
    axis.set_title("Every run: the time both workers ran at once against the updates lost\n"
                   "(a number beside a dot: the runs it stands for; a dot without one is one run)",
                   fontsize=10)
    legend = axis.legend(loc="best", fontsize=9)
    figure.tight_layout(rect=(0, 0, 1, 0.93))
    renderer = figure.canvas.get_renderer()
    counts_written = place_counts(figure, axis, points, [legend.get_window_extent(renderer)])
    return figure, counts_written


def draw(runs, path):
    """timeline.svg, as figure_of draws it."""
    figure, _ = figure_of(runs)
    save_svg(figure, path)
    pyplot().close(figure)


def timeline(path, out):
    """The summary on standard output, and timeline.md, timeline.json and
    timeline.svg in `out`, from timeline.tsv at `path`."""
    runs = read_runs(path)
    screen, table = summary(runs)

    def write_table(to):
        with open(to, "w", encoding="utf-8") as f:
            f.write("\n".join(table) + "\n")

    def write_trace(to):
        with open(to, "w", encoding="utf-8") as f:
            json.dump(trace(runs), f, indent=0)

    put_in_place(out, {"timeline.md": write_table, "timeline.json": write_trace,
                       "timeline.svg": lambda to: draw(runs, to)})
    for line in screen:
        print(line)


def picture(path, svg):
    """The picture alone, from timeline.tsv at `path`, written at `svg`."""
    runs = read_runs(path)
    put_in_place(os.path.dirname(os.path.abspath(svg)), {os.path.basename(svg): lambda to: draw(runs, to)})


def table(runs_path, record_path, made_text, out):
    """timeline.tsv in `out`, from the runs that make timeline made: each
    line of `runs_path` an affinity, a run's number and the line it printed;
    `record_path` the watch library's record of them all, a process for
    each run in the same order."""
    if record.DECIMAL.fullmatch(made_text) is None or made_text == "0":
        raise Malformed(f"the increments made, {made_text!r}", "not a whole number above 0")
    made = int(made_text)
    try:
        with open(runs_path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except UnicodeDecodeError:
        raise Malformed(runs_path, "not UTF-8 text") from None
    if not lines:
        raise Malformed(runs_path, "no runs")
    processes = record.read(record_path)
    if len(processes) != len(lines):
        raise Malformed(record_path, f"{len(processes)} processes recorded for the {len(lines)} runs of {runs_path}")
    rows = ["\t".join(COLUMNS)]
    for number, (line, process) in enumerate(zip(lines, processes), 1):
        parts = line.split("\t")
        if len(parts) != 3 or parts[0] == "" or record.DECIMAL.fullmatch(parts[1]) is None:
            raise Malformed(runs_path, f"line {number} is not an affinity, a run and the line it printed")
        affinity, run, printed = parts
        total = counter_total(printed, f"{runs_path}: line {number}")
        if total > made:
            raise Malformed(runs_path, f"line {number}: a total of {total:,}, above the {made:,} increments made")
        first, second = record.workers(process, record_path)
        spans = []
        for t in (first, second):
            spans += [t.begin, t.end, t.cpu_begin, t.cpu_end, t.cputime]
        rows.append("\t".join(str(v) for v in [affinity, run, total, made - total] + spans))

    def write_rows(to):
        with open(to, "w", encoding="utf-8") as f:
            f.write("\n".join(rows) + "\n")

    put_in_place(out, {"timeline.tsv": write_rows})
