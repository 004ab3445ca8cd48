"""make bench's guard report: guards.md (the guard benchmark's tables and
the conclusions, each marked as this run bore it out, or not, or could not
test it), guards.svg, and a short summary on standard output; and the
count of the cells that other work disturbed, over runs at rest and under
load (bench/interference)."""

import math
import re
import statistics
import textwrap

from .common import Malformed, fmt, inside, pyplot, read_json, save_svg, span, two_groups

NAME = re.compile(r"^(?P<guard>[a-z_]+)(?:/threads:(?P<threads>\d+))?(?:/iterations:\d+)?/(?:manual|real)_time$")
# Every case but the system call has these; the rest where the run had them.
REQUIRED = ("ns_per_increment", "thread_ns_per_increment", "lost")
COUNTERS = REQUIRED + ("on_cpu", "processors_busy", "queued", "queued_mean", "slept", "vcsw", "ivcsw",
                       "futex_waits", "futex_wakes")
SHARES = ("lost", "on_cpu", "queued", "queued_mean", "slept")
# A cell is marked when, in some repetition, another program's work took
# more than this share of the window from a thread of it (see interference).
QUEUED = 0.05
SEMAPHORES = ("unnamed", "named", "named_apart", "dispatch")


class Results:
    """One run of the benchmark: its context, each case's (guard, threads)
    value of each counter in every repetition, in the order run, the
    guards in the benchmark's order, the numbers of threads, and the
    processors it had."""

    def __init__(self, path):
        self.path = path
        data = read_json(path)
        if not isinstance(data, dict) or not isinstance(data.get("context"), dict) or \
                not isinstance(data.get("benchmarks"), list):
            raise Malformed(path, "not the guard benchmark's JSON: no context and benchmarks")
        self.context = data["context"]
        self.cases = {}
        seen = set()
        for b in data["benchmarks"]:
            if not isinstance(b, dict):
                raise Malformed(path, "a benchmark that is not an object")
            if b.get("run_type") != "iteration":
                continue
            m = NAME.match(str(b.get("run_name", "")))
            if not m:
                continue
            key = (m["guard"], int(m["threads"] or 1))
            what = f"{b['run_name']}"
            repetition = b.get("repetition_index")
            if not isinstance(repetition, int) or isinstance(repetition, bool) or repetition < 0:
                raise Malformed(path, f"{what}: repetition_index is {repetition!r}, not a whole number")
            if (key, repetition) in seen:
                raise Malformed(path, f"{what}: repetition {repetition + 1} is there twice")
            seen.add((key, repetition))
            values = {c: b[c] for c in COUNTERS if c in b}
            if key[0] == "syscall":
                values = {"ns_per_increment": b.get("real_time")}
            else:
                missing = [c for c in REQUIRED if c not in values]
                if missing:
                    raise Malformed(path, f"{what}: no {', '.join(missing)}")
            case = self.cases.setdefault(key, {})
            for c, v in values.items():
                if not isinstance(v, (int, float)) or isinstance(v, bool) or not math.isfinite(v):
                    raise Malformed(path, f"{what}: {c} is {v!r}, not a finite number")
                if c in SHARES and not 0 <= v <= 1 + 1e-6:
                    raise Malformed(path, f"{what}: {c} is {v!r}, not a share from 0 to 1")
                if v < 0 or (c == "ns_per_increment" and v == 0):
                    raise Malformed(path, f"{what}: {c} is {v!r}, which no window can give")
                case.setdefault(c, []).append(float(v))
        if not self.cases:
            raise Malformed(path, "no repetitions of any case (was it run with "
                                  "--benchmark_report_aggregates_only=true?)")
        processors = str(self.context.get("processors", ""))
        if not re.fullmatch(r"[1-9][0-9]{0,5}", processors):
            raise Malformed(path, f"context: processors is {processors!r}, not a whole number")
        self.processors = int(processors)
        try:
            self.window = float(self.context.get("window_seconds", ""))
        except ValueError:
            self.window = math.nan
        if not self.window > 0:
            raise Malformed(path, f"context: window_seconds is {self.context.get('window_seconds')!r}, "
                                  "not a time")
        self.guards = [g for g in str(self.context.get("cases", "")).split() if any(k[0] == g for k in self.cases)]
        self.guards += sorted({g for g, _ in self.cases} - set(self.guards))
        self.threads = sorted({n for _, n in self.cases})
        self.shown = [g for g in self.guards if g != "syscall"]
        self.measured = any("queued" in case for case in self.cases.values())

    def label(self, g):
        """The case's name in a reader's words, as the benchmark gives it."""
        return str(self.context.get("label." + g) or g)

    def values(self, g, n, counter="ns_per_increment"):
        return self.cases.get((g, n), {}).get(counter, [])

    def interference(self, g, n):
        """Each repetition's share of the window that other work took from
        the case's threads: the most that one thread waited for a processor,
        or, with more threads than processors, the threads' mean wait beyond
        the share their own number makes them wait (a thread of n on P
        processors waits at least 1 - P/n of the time when all of them
        run).  None where the run did not measure it."""
        case = self.cases.get((g, n), {})
        if "queued" not in case:
            return None
        if n <= self.processors:
            return case["queued"]
        own = 1 - self.processors / n
        return [q - own for q in case.get("queued_mean", case["queued"])]

    def marked(self, g, n):
        shares = self.interference(g, n)
        return shares is not None and max(shares) > QUEUED

    def groups(self, g, n, counter="ns_per_increment"):
        """The repetitions of a cell as one group, or as the two groups far
        apart that they fell into."""
        return two_groups(self.values(g, n, counter))

    def repetitions(self):
        return max(len(case["ns_per_increment"]) for case in self.cases.values())


def median(values):
    return statistics.median(values) if values else math.nan


class Conclusion:
    """A conclusion that the docs draw, with what failed, what could not be
    tested and why, and the cells it left out for being marked."""

    def __init__(self, text):
        self.text = text
        self.failed = []
        self.untested = []
        self.needed = []
        self.left_out = []

    @property
    def mark(self):
        if self.failed:
            return "NOT HELD"
        if self.untested:
            return "not tested"
        return "held"


def claims(r, futex=None):
    """The conclusions that the docs draw, each checked at every number of
    threads that it names.  Those on what a guard costs hold only where no
    other program's work took the threads' processors, so they are checked
    on the unmarked cells alone, and a cell in two groups of windows is
    taken at both: a cost holds only when it holds for either group."""
    result = []
    labels = r.label

    def have(*gs):
        return all(g in r.guards for g in gs)

    def low(g, n, counter="ns_per_increment"):
        return min(median(group) for group in r.groups(g, n, counter))

    def high(g, n, counter="ns_per_increment"):
        return max(median(group) for group in r.groups(g, n, counter))

    def usable(c, cells):
        """Whether every cell (guard, threads) is there and unmarked; the
        marked ones are noted as left out."""
        if not r.measured:
            c.untested = ["the run did not measure how long its threads waited for a processor, so no cell is "
                          "known to be free of other work"]
            return False
        marked = [cell for cell in cells if r.marked(*cell)]
        for cell in cells:
            if cell not in c.needed:
                c.needed.append(cell)
            if cell in marked and cell not in c.left_out:
                c.left_out.append(cell)
        return not marked and all(cell in r.cases for cell in cells)

    def finish(c, tested):
        """A cost conclusion none of whose parts could be checked."""
        if not tested and not c.failed and not c.untested:
            c.untested.append("every cell it needs was marked")
        result.append(c)

    guarded = [g for g in r.shown if g != "none" and not g.startswith("local")]
    c = Conclusion("every guard keeps every update, around the fetch-and-add and around the plain load and store, "
                   "at every number of threads, in every repetition")
    for g in guarded:
        for n in r.threads:
            for i, lost in enumerate(r.values(g, n, "lost")):
                if lost != 0:
                    c.failed.append(f"{labels(g)} at {n} threads lost {fmt(lost * 100)}% in repetition {i + 1}")
    if guarded:
        result.append(c)

    if have("none"):
        c = Conclusion("with no guard, at every number of threads from 2, the median repetition lost updates")
        for n in r.threads:
            if n >= 2 and (("none", n) not in r.cases or not median(r.values("none", n, "lost")) > 0):
                c.failed.append(f"at {n} threads the median repetition lost nothing")
        if len(r.threads) > 1:
            result.append(c)

    if have("atomic", "none"):
        c = Conclusion("on the unmarked cells, one thread's fetch-and-add costs more than its plain load and store")
        tested = usable(c, [("atomic", 1), ("none", 1)])
        if tested and not low("atomic", 1) > high("none", 1):
            c.failed.append(f"the fetch-and-add {fmt(low('atomic', 1))} ns, the plain load and store "
                            f"{fmt(high('none', 1))} ns")
        finish(c, tested)

    if have("local", "local_memory"):
        c = Conclusion("on the unmarked cells, counting in a register costs less than counting in memory, at every "
                       "number of threads")
        tested = False
        for n in r.threads:
            if usable(c, [("local", n), ("local_memory", n)]):
                tested = True
                if not high("local", n) < low("local_memory", n):
                    c.failed.append(f"at {n} threads, in a register {fmt(high('local', n))} ns, in memory "
                                    f"{fmt(low('local_memory', n))} ns")
        finish(c, tested)

    if have("named", "named_apart") and 8 in r.threads:
        c = Conclusion("on the unmarked cells, at 4 threads and up, the named semaphore costs more with its handle "
                       "in the counter's cache line than in a line of its own, and at 8 threads it waits on a futex "
                       "at least twice as often per increment")
        tested = False
        for n in r.threads:
            if n >= 4 and usable(c, [("named", n), ("named_apart", n)]):
                tested = True
                if not low("named", n) > high("named_apart", n):
                    c.failed.append(f"at {n} threads, {fmt(low('named', n))} ns against "
                                    f"{fmt(high('named_apart', n))} ns with the handle apart")
        if futex is None:
            c.untested.append("the futex calls were not counted: make bench counts them only as root, "
                              "through tracefs")
        elif not (futex.values("named", 8, "futex_waits") and futex.values("named_apart", 8, "futex_waits")):
            c.untested.append("the futex count has no named semaphore at 8 threads")
        elif futex.marked("named", 8) or futex.marked("named_apart", 8):
            c.untested.append("the window in which the futex calls were counted was marked")
        else:
            named = futex.values("named", 8, "futex_waits")[0]
            apart = futex.values("named_apart", 8, "futex_waits")[0]
            tested = True
            if not named >= 2 * apart:
                c.failed.append(f"at 8 threads, {fmt(named)} futex waits per increment against {fmt(apart)} with "
                                "the handle apart")
        finish(c, tested)

    semaphores = [g for g in SEMAPHORES if g in r.guards]
    if have("mutex") and 8 in r.threads and semaphores:
        c = Conclusion("on the unmarked cells, at 8 threads, each semaphore costs more than 3 times the mutex")
        tested = False
        for g in semaphores:
            if usable(c, [(g, 8), ("mutex", 8)]):
                tested = True
                if not low(g, 8) > 3 * high("mutex", 8):
                    c.failed.append(f"the {labels(g)} {fmt(low(g, 8))} ns, the mutex {fmt(high('mutex', 8))} ns")
        finish(c, tested)

        c = Conclusion("on the unmarked cells, from 1 thread to 8, each semaphore's cost per increment climbs more "
                       "than the mutex's")
        tested = False
        mutex_ok = usable(c, [("mutex", 1), ("mutex", 8)])
        for g in semaphores:
            if mutex_ok and usable(c, [(g, 1), (g, 8)]):
                tested = True
                rise = low(g, 8) / high(g, 1)
                mutex_rise = high("mutex", 8) / low("mutex", 1)
                if not rise > mutex_rise:
                    c.failed.append(f"the {labels(g)} {fmt(rise)} times, the mutex {fmt(mutex_rise)} times")
        finish(c, tested)

    beyond = [n for n in r.threads if n > 8]
    if 8 in r.threads and beyond:
        c = Conclusion(f"on the unmarked cells, past 8 threads, up to {beyond[-1]}, every guard costs less than twice "
                       "what it costs at 8")
        tested = False
        for g in guarded:
            for n in beyond:
                if usable(c, [(g, n), (g, 8)]):
                    tested = True
                    if not high(g, n) < 2 * low(g, 8):
                        c.failed.append(f"the {labels(g)} at {n} threads {fmt(high(g, n))} ns, at 8 "
                                        f"{fmt(low(g, 8))} ns")
        finish(c, tested)
    return result


def left_out(r, c):
    """The marked cells that a conclusion left out, by number of threads:
    "every case" where that was all it needed there, else their names,
    which may hold a comma, apart by a slash."""
    parts = []
    for n in r.threads:
        out = [g for g, m in c.left_out if m == n]
        if not out:
            continue
        at = f"at {n} thread" + ("" if n == 1 else "s")
        if len(out) == len([g for g, m in c.needed if m == n]) and len(out) > 1:
            parts.append(f"{at} every case it compares")
        else:
            parts.append(f"{at} " + " / ".join(r.label(g) for g in out))
    return "; ".join(parts)


def cell_text(r, g, n, counter, scale=1.0, unit="", mark=False):
    """A cell of a table: the median of the repetitions with their range,
    or each group's median and its number of windows where they fell into
    two groups far apart; * where the cell is marked."""
    values = r.values(g, n, counter)
    if not values:
        return "–"
    groups = r.groups(g, n, counter)
    if len(groups) == 1:
        text = span(median(values) * scale, min(values) * scale, max(values) * scale, unit)
    else:
        text = ", ".join(f"{fmt(median(group) * scale)}{unit} ×{len(group)}" for group in groups)
    if mark and r.marked(g, n):
        text += " *"
    return text


def guards_report(path, futex_path, out):
    r = Results(path)
    futex = Results(futex_path) if futex_path else None
    markdown = inside(out, "guards.md")
    picture = inside(out, "guards.svg")

    def heading(n):
        return f"{n} thread" if n == 1 else f"{n} threads"

    def table(title, cell):
        rows = ["", title, "", "| case | " + " | ".join(heading(n) for n in r.threads) + " |",
                "|---|" + "---:|" * len(r.threads)]
        for g in r.shown:
            rows.append(f"| {r.label(g)} | " + " | ".join(cell(g, n) if (g, n) in r.cases else "–"
                                                           for n in r.threads) + " |")
        return rows

    def counter(c, unit="", scale=1.0, mark=False):
        return lambda g, n: cell_text(r, g, n, c, scale, unit, mark)

    def interference(g, n):
        shares = r.interference(g, n)
        return "–" if shares is None else f"{fmt(max(0.0, max(shares)) * 100)}%" + (" *" if r.marked(g, n) else "")

    def switches(g, n):
        return f"{fmt(median(r.values(g, n, 'vcsw')))} / {fmt(median(r.values(g, n, 'ivcsw')))}"

    repetitions = r.repetitions()
    lines = [f"On {r.processors} processors, {repetitions} repetitions of each case, each one window of "
             f"{r.window:g} s in which every thread increments; each cell the median of the repetitions, with "
             "their range, or, where the windows fell into two groups far apart (one more than twice the other), "
             "each group's median and its number of windows (×).",
             "", "| case | what it does | in guards.json |", "|---|---|---|"]
    for g in r.guards:
        lines.append(f"| {r.label(g)} | {r.context.get('guard.' + g, '')} | `{g}` |")
    marks = (f"* where, in some window, other work took more than {QUEUED:.0%} of the window from a thread: it "
             "waited that long for a processor, beyond what the case's own threads make it wait when there are "
             "more of them than processors")
    lines += table("ns per increment, all threads together: the window over all threads' increments, an inverse "
                   f"throughput ({marks}):", counter("ns_per_increment", mark=True))
    lines += table("ns per increment of one thread: the window over one thread's increments, on average "
                   "(the figure above times the threads):", counter("thread_ns_per_increment", mark=True))
    if r.measured:
        lines += table("Other work's share of the window, the largest of the repetitions: the most that a "
                       "thread waited for a processor (past the processors, the threads' mean wait beyond what "
                       "their own number makes them wait):", interference)
        lines += table("Asleep in the guard: the threads' mean share of the window that they spent in their loop "
                       "neither on a processor nor waiting for one, the guard's own waiting, not another "
                       "program's:", counter("slept", "%", 100.0))
    else:
        lines += ["", "How long the threads waited for a processor was not measured (the kernel gave no "
                  "/proc/thread-self/schedstat), so no cell is marked."]
    lines += table("The least share of the window that any thread spent on a processor (its own "
                   "processor time):", counter("on_cpu"))
    lines += table("Processors kept busy: all threads' processor time over the window:", counter("processors_busy"))
    lines += table("Increments lost:", counter("lost", "%", 100.0))
    lines += table("Context switches per increment, each thread's own, voluntary / involuntary:", switches)
    if futex:
        def calls(g, n):
            if (g, n) not in futex.cases:
                return "–"
            return (f"{fmt(median(futex.values(g, n, 'futex_waits')))} / "
                    f"{fmt(median(futex.values(g, n, 'futex_wakes')))}" + (" *" if futex.marked(g, n) else ""))
        lines += table("futex waits / wakes per increment, each thread's own calls in one more window of "
                       "each case, counted by the kernel's perf events:", calls)
        lines += ["", f"(The counters, tried first on known calls: {futex.context.get('futex_check', '?')}.)"]
    if ("syscall", 1) in r.cases:
        values = r.values("syscall", 1)
        lines += ["", f"One system call (getppid) takes {span(median(values), min(values), max(values), ' ns')}."]
    lines += ["", "The conclusions, as this run bears them out:", ""]
    results = claims(r, futex)
    for c in results:
        line = f"- {c.mark}: {c.text}"
        if c.failed:
            line += " (not so: " + "; ".join(c.failed) + ")"
        elif c.untested:
            line += " (" + "; ".join(c.untested) + ")"
        if c.left_out:
            line += f" (left out, marked: {left_out(r, c)})"
        lines.append(line)
    with open(markdown, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    save_svg(draw(r), picture)

    cells = [(g, n) for g in r.shown for n in r.threads if (g, n) in r.cases]
    starred = sum(1 for g, n in cells if r.marked(g, n))
    split = sum(1 for g, n in cells if len(r.groups(g, n)) == 2)
    if r.measured:
        print(f"{len(cells)} cells, {repetitions} repetitions each; {starred} marked * (other work took more than "
              f"{QUEUED:.0%} of a window from a thread)")
    else:
        print(f"{len(cells)} cells, {repetitions} repetitions each; none marked, since the kernel gave no "
              "/proc/thread-self/schedstat")
    if split:
        print(f"{split} {'cell' if split == 1 else 'cells'} whose windows fell into two groups far apart, "
              "each group given")
    count = {mark: sum(1 for c in results if c.mark == mark) for mark in ("held", "NOT HELD", "not tested")}
    print(f"conclusions: {count['held']} held, {count['NOT HELD']} NOT HELD, {count['not tested']} not tested, "
          f"of {len(results)}")
    for c in results:
        if c.mark != "held":
            print(f"{c.mark}: {c.text}" + (f" ({'; '.join(c.untested)})" if c.mark == "not tested" else ""))
    return results


CONTENDED = ("mutex", "futex") + SEMAPHORES
NEVER_SLEEP = ("none", "atomic", "local", "local_memory", "local_adjacent", "spin")


def interference_report(rest_paths, load_paths):
    """The marks of runs at rest and runs under a busy loop on every
    processor: how many cells each run marked; how many of the contended
    locks and semaphores at 2 to 8 threads, whose threads sleep in the
    guard, and of the loops that never sleep; the unmarked cell whose
    threads slept the most, which shows that a guard's sleep makes no mark;
    and the share the mark is made from, spread over the cells.  In lines
    of at most 80 columns."""
    lines = []

    def counts(values, totals):
        """Each run's count, "3, 4 and 5 of 18" where every run had as
        many, else "3 of 18 and 4 of 12"."""
        same = len(set(totals)) == 1
        said = [str(v) if same else f"{v} of {t}" for v, t in zip(values, totals)]
        joined = said[0] if len(said) == 1 else ", ".join(said[:-1]) + " and " + said[-1]
        return f"{joined} of {totals[0]}" if same else joined

    for way, paths in (("at rest", rest_paths), ("under a busy loop", load_paths)):
        marked, contended, never, shares, loads = [], [], [], [], []
        cells_of, contended_of, never_of = [], [], []
        asleep = None
        for run, path in enumerate(paths, 1):
            r = Results(path)
            if not r.measured:
                raise Malformed(path, "no run-queue delay (queued) in its cases")
            load = r.context.get("load_avg")
            if isinstance(load, list) and load and isinstance(load[0], (int, float)) and \
                    not isinstance(load[0], bool) and math.isfinite(load[0]) and load[0] >= 0:
                loads.append(fmt(load[0]))
            cells = [(g, n) for g in r.shown for n in r.threads if (g, n) in r.cases]
            these = [(g, n) for g, n in cells if g in CONTENDED and 2 <= n <= 8]
            loops = [(g, n) for g, n in cells if g in NEVER_SLEEP and 2 <= n <= 8]
            cells_of.append(len(cells))
            contended_of.append(len(these))
            never_of.append(len(loops))
            marked.append(sum(1 for cell in cells if r.marked(*cell)))
            contended.append(sum(1 for cell in these if r.marked(*cell)))
            never.append(sum(1 for cell in loops if r.marked(*cell)))
            for g, n in cells:
                shares.append(max(r.interference(g, n)))
                slept = r.values(g, n, "slept")
                if slept and not r.marked(g, n) and (asleep is None or max(slept) > asleep[0]):
                    asleep = (max(slept), g, n, run)
        shares.sort()

        def share(q):
            return f"{fmt(max(0.0, shares[min(len(shares) - 1, int(q * len(shares)))]) * 100)}%"
        began = ""
        if len(loads) == len(paths):
            began = f" (load {', '.join(loads)} as {'it' if len(paths) == 1 else 'each'} began)"
        said = [f"{way}: {len(paths)} {'run' if len(paths) == 1 else 'runs'}{began}; cells marked: "
                f"{counts(marked, cells_of)}"]
        if any(contended_of):
            said.append(f"the contended locks and semaphores at 2 to 8 threads, which sleep in the guard: "
                        f"{counts(contended, contended_of)} marked")
        if any(never_of):
            said.append(f"the loops that never sleep at 2 to 8 threads (no guard, the fetch-and-add, each thread "
                        f"alone, the spin lock): {counts(never, never_of)} marked")
        if asleep and asleep[0] > 0:
            said.append(f"asleep the most in a cell not marked: the {Results.label(r, asleep[1])} at "
                        f"{asleep[2]} threads, {fmt(asleep[0] * 100)}% of a window (run {asleep[3]})")
        said.append(f"other work's share of a window, over the cells: median {share(0.5)}, 90% of cells at most "
                    f"{share(0.9)}, the most {share(1.0)}")
        lines += textwrap.wrap(said[0], 80, subsequent_indent="  ")
        for part in said[1:]:
            lines += textwrap.wrap(part, 80, initial_indent="  ", subsequent_indent="    ")
    for line in lines:
        print(line)


# The picture: small panels by family, on one scale.
FAMILIES = [
    ("no guard, and the atomic fetch-and-add", ["none", "atomic"]),
    ("each thread counting alone", ["local", "local_memory", "local_adjacent"]),
    ("the locks", ["mutex", "spin", "futex"]),
    ("the semaphores", ["unnamed", "named", "dispatch"]),
    ("the named semaphore's handle", ["named", "named_apart"]),
    ("the locks, around the plain load and store", ["mutex_plain", "spin_plain", "futex_plain"]),
    ("the semaphores, around the plain load and store", ["unnamed_plain", "named_plain", "dispatch_plain"]),
]
COLOURS = ["#1b6ca8", "#d1495b", "#2a9d55", "#8d6a9f"]


def decades(low, high):
    """The powers of ten from below low to above high, and each written as
    a reader writes it."""
    first, last = math.floor(math.log10(low)), math.ceil(math.log10(high))
    ticks = [10.0 ** e for e in range(first, last + 1)]
    return ticks, [f"{t:,.0f}" if t >= 1 else f"{t:g}" for t in ticks]


def families(shown):
    result = []
    for title, members in FAMILIES:
        present = [g for g in members if g in shown]
        if present:
            result.append((title, present))
    others = [g for g in shown if not any(g in members for _, members in FAMILIES)]
    if others:
        result.append(("the others", others))
    return result


def draw(r):
    """guards.svg: each family of cases in a panel of its own, on one scale:
    the ns per increment of all threads together (an inverse throughput)
    by number of threads, solid, with each thread's own time per increment
    dashed where it differs; each cell's median and the range of its
    windows, or each group's median where its windows fell into two
    groups; open where the cell is marked.  Each cell's point carries an id
    that names it, so that a test can read the picture."""
    plt = pyplot()
    from matplotlib.lines import Line2D
    from matplotlib.ticker import FixedFormatter, FixedLocator, NullLocator

    panels = families(r.shown)
    values = []
    for g in r.shown:
        for n in r.threads:
            values += [v for v in r.values(g, n) + r.values(g, n, "thread_ns_per_increment") if v > 0]
    syscall = r.values("syscall", 1)
    values += syscall
    low, high = (min(values) / 1.5, max(values) * 1.5) if values else (0.1, 1000)
    yticks, ylabels = decades(low, high)
    columns = 3
    rows = (len(panels) + 1 + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(12, 3.7 * rows + 0.8), squeeze=False)
    fig.suptitle(f"Each guard on {r.processors} processors, by number of threads: the window over all threads' "
                 "increments,\nin ns per increment (an inverse throughput, not one increment's time)", fontsize=11)
    several = any(n > 1 for n in r.threads)
    cells = {(g, n) for g in r.shown for n in r.threads if (g, n) in r.cases}
    opened = sum(1 for g, n in cells if r.marked(g, n))
    split = sum(1 for g, n in cells if len(r.groups(g, n)) == 2)
    for i, (title, members) in enumerate(panels):
        ax = axes[i // columns][i % columns]
        ax.set_title(title, fontsize=10)
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xlim(r.threads[0] / 1.4, r.threads[-1] * 1.4)
        ax.set_ylim(yticks[0], yticks[-1])
        ax.xaxis.set_major_locator(FixedLocator(r.threads))
        ax.xaxis.set_major_formatter(FixedFormatter([str(n) for n in r.threads]))
        ax.xaxis.set_minor_locator(NullLocator())
        ax.yaxis.set_major_locator(FixedLocator(yticks))
        ax.yaxis.set_major_formatter(FixedFormatter(ylabels))
        ax.yaxis.set_minor_locator(NullLocator())
        ax.set_xlabel("threads")
        ax.grid(True, which="major", color="#dddddd")
        if i % columns == 0:
            ax.set_ylabel("ns per increment, all threads")
        if syscall:
            ax.axhline(median(syscall), color="#999999", linestyle=":", linewidth=1)
        losses = []
        for j, g in enumerate(members):
            colour = COLOURS[j % len(COLOURS)]
            xs, mids, own = [], [], []
            # Each point by its kind: one group or two, marked or not.
            points = {}
            bars = ([], [], [], [])
            for n in r.threads:
                if (g, n) not in r.cases:
                    continue
                groups = r.groups(g, n)
                xs.append(n)
                mids.append(median(r.values(g, n)) if len(groups) == 1 else math.nan)
                own_groups = r.groups(g, n, "thread_ns_per_increment")
                own.append(median(r.values(g, n, "thread_ns_per_increment")) if len(own_groups) == 1 else math.nan)
                kind = ("open" if r.marked(g, n) else "filled") + ("" if len(groups) == 1 else "-groups")
                for group in groups:
                    m = median(group)
                    points.setdefault(kind, ([], []))
                    points[kind][0].append(n)
                    points[kind][1].append(m)
                    for list_, value in zip(bars, (n, m, m - min(group), max(group) - m)):
                        list_.append(value)
                lost = median(r.values(g, n, "lost"))
                if lost > 0:
                    losses.append(f"{lost:.0%} at {n}")
            ax.plot(xs, mids, color=colour, linewidth=1.5, label=r.label(g))
            if several:
                ax.plot([x for x in xs if x > 1], [y for x, y in zip(xs, own) if x > 1], color=colour,
                        linewidth=1, linestyle="--")
            ax.errorbar(bars[0], bars[1], yerr=[bars[2], bars[3]], fmt="none", ecolor=colour, elinewidth=1)
            # Each set of points named by its kind, its case and its panel,
            # since one case may be drawn in two panels.
            for kind, (px, py) in points.items():
                ax.plot(px, py, linestyle="none", marker="D" if kind.endswith("groups") else "o",
                        markersize=5 if kind.startswith("open") else 4, color=colour, markeredgecolor=colour,
                        markerfacecolor="white" if kind.startswith("open") else colour,
                        gid=f"{kind}-{g}-{i + 1}")
            if losses:
                said = textwrap.fill(f"{r.label(g)} loses " + ", ".join(losses) + " threads", 44)
                ax.text(0.97, 0.03, said, transform=ax.transAxes, ha="right", va="bottom", fontsize=7,
                        color=colour)
                losses = []
        ax.legend(fontsize=8, loc="upper left", frameon=False)
    for i in range(len(panels), rows * columns):
        axes[i // columns][i % columns].axis("off")
    # What the lines and points are, each said only where the picture has it.
    key = axes[len(panels) // columns][len(panels) % columns]
    handles = [Line2D([], [], color="#444444", linewidth=1.5,
                      label="all threads together: the window over every\nthread's increments (an inverse throughput)")]
    if several:
        handles.append(Line2D([], [], color="#444444", linewidth=1, linestyle="--",
                              label="each thread's own time per increment:\nthe threads times the solid line"))
    handles.append(Line2D([], [], color="#444444", marker="o", markersize=4, linestyle="none",
                          label="a cell: the median of its windows,\nthe bar their range"))
    if opened:
        handles.append(Line2D([], [], color="#444444", marker="o", markersize=5, markerfacecolor="white",
                              linestyle="none", label=f"open ({opened} of {len(cells)} cells): other work took "
                                                      f"more\nthan {QUEUED:.0%} of a window from a thread"))
    if split:
        handles.append(Line2D([], [], color="#444444", marker="D", markersize=4, linestyle="none",
                              label=f"windows in two groups far apart ({split} {'cell' if split == 1 else 'cells'}):\n"
                                    "each group's median, no line through them"))
    if syscall:
        handles.append(Line2D([], [], color="#999999", linestyle=":", linewidth=1,
                              label=f"one system call (getppid), {fmt(median(syscall))} ns"))
    key.legend(handles=handles, loc="upper left", fontsize=8, frameon=False)
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.7 / fig.get_figheight()))
    return fig
