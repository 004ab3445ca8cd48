"""make stepthrough's report on baretally's records: the text
(stepthrough.txt), the table (accesses.tsv) and the picture
(stepthrough.svg), each drawn from the one order and its account
(accesses.py); and namedtally's records, told as a contrast."""

import os
import subprocess
import sys
import textwrap

import numpy

from . import accesses
from .accesses import GAVE_BACK, LOAD, STORE
from .common import Malformed, put_in_place, pyplot, save_svg

WIDTH = 100
# The status of a report whose records are fewer than the accesses made:
# the run is to be recorded again (EX_TEMPFAIL).
SHORT = 75


def plural(n, word, many=None):
    return f"{n:,} {word if n == 1 else many or word + 's'}"


def span(low, high, word=None, many=None):
    """A range as words: "4" or "4 to 6", with its noun."""
    told = f"{low:,}" if low == high else f"{low:,} to {high:,}"
    if word is None:
        return told
    return f"{told} {word if low == high == 1 else many or word + 's'}"


def wrapped(text, indent=""):
    return textwrap.wrap(text, WIDTH, initial_indent=indent, subsequent_indent=indent, break_on_hyphens=False)


def whole_number(path, text, what):
    if not text.isdigit():
        raise Malformed(path, f"{what} is {text!r}, not a whole number")
    return int(text)


def printed_total(path):
    """The total that a counter program printed, from its one line
    "Final Counter Value (...): N"."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    head, _, total = text.rstrip("\n").rpartition(": ")
    if not head.startswith("Final Counter Value") or "\n" in text.rstrip("\n"):
        raise Malformed(path, "not the one line of a counter program's total")
    return whole_number(path, total, "the total")


def no_order_told(stop, workers):
    """The sentence for a search that found no order: what orderaccesses
    said (accesses.NoOrder), in the terms of the records."""
    words = str(stop).split()
    if words and words[0] == "end":
        values = " or ".join(words[1:])
        return f"every order that the records allow ends with the counter at {values}, not at the total printed"
    t0 = min(int(w[0][0]) for w in workers if len(w[0]))
    taken = [int(words[1]), int(words[2])] if len(words) == 3 and words[0] == "stuck" else [0, 0]
    nexts = []
    for n, (times, _, values) in enumerate(workers):
        k = taken[n]
        if k < len(values):
            kind = "load" if k % 2 == 0 else "store"
            nexts.append(f"worker {n + 1}'s {kind} of {values[k]} (recorded at {(times[k] - t0) / 1000:,.1f} µs)")
    return (f"no order that fits both the values and the time stamps goes past the first "
            f"{taken[0] + taken[1]:,} accesses: from worker 1's first {taken[0]:,} and worker 2's first "
            f"{taken[1]:,}, neither " + " nor ".join(nexts) + " can come next")


def row(order, i, note=""):
    """One access as a line of the text: its time in µs from the first
    record, its worker, its kind and its value."""
    kind = "load" if order.kind[i] == LOAD else "store"
    return f"  {order.time[i] / 1000:14,.1f} µs  worker {order.worker[i]}  {kind:5}  {order.value[i]}{note}".rstrip()


def listing(acc, e, few=4):
    """An episode's lines: its load, the other worker's accesses while it
    sat (the first and last few, the rest told as one line), the stale
    store and the access after it.  A row stamped later than the row after
    it says so, since the order is not the time stamps'."""
    order = acc.order
    shown = [e.load]
    if len(e.between) <= 3 * few:
        shown += e.between.tolist()
        hidden = []
    else:
        shown += e.between[:few].tolist()
        hidden = e.between[few:-few]
        shown += [None] + e.between[-few:].tolist()
    shown.append(e.store)
    if e.store + 1 < len(order):
        shown.append(e.store + 1)
    lines = []
    listed = [i for i in shown if i is not None]
    for n, i in enumerate(shown):
        if i is None:
            stores = hidden[order.kind[hidden] == STORE]
            if len(stores):
                first, last = stores[0], stores[-1]
                times = order.time[hidden]
                lines += textwrap.wrap(
                    f"... worker {order.worker[first]}: {plural(len(stores), 'store')}, {order.value[first]} to "
                    f"{order.value[last]}, recorded from {times.min() / 1000:,.1f} to {times.max() / 1000:,.1f} µs",
                    WIDTH, initial_indent=" " * 8, subsequent_indent=" " * 12, break_on_hyphens=False)
            continue
        later = listed[listed.index(i) + 1:]
        note = " *" if later and order.time[i] > order.time[later[0]] else ""
        if i == e.load:
            note += f"   <- loads {e.loaded}, then sits"
        elif i == e.store:
            note += f"   <- over {e.over}: erases {plural(e.erased, 'increment')}"
        lines.append(row(order, i, note))
    if any(" * " in line or line.endswith(" *") for line in lines):
        lines.append("  (* stamped after the next row: the order is the values', not the time stamps')")
    return lines


def told_episode(acc, heading, e):
    """One episode, whole, under a heading made from its own numbers."""
    order = acc.order
    other = 3 - e.worker
    stores = span(e.stores_low, e.stores_high, "store")
    head = (f"{heading}, {plural(e.erased, 'increment')}: worker {e.worker} loads {e.loaded} at "
            f"{order.time[e.load] / 1000:,.1f} µs; worker {other} makes {stores} before worker {e.worker} "
            f"stores {e.written} over {e.over}, at {order.time[e.store] / 1000:,.1f} µs by its record:")
    return wrapped(head) + listing(acc, e)


def group_rows(acc):
    """The table of the groups: each group's stores and increments in this
    order, and their ranges over every order that fits."""
    lines = [f"  {'':22}{'in this order':>20}  {'in every order that fits':>44}",
             f"  {'stores that':22}{'stores':>9}{'increments':>11}  {'stores':>21}{'increments':>23}"]
    for g in acc.groups:
        label = "gave back" if g.label == GAVE_BACK else f"erased {g.label}"
        lines.append(f"  {label:22}{g.stores:>9,}{g.increments:>11,}  "
                     f"{span(g.stores_low, g.stores_high):>21}{span(g.increments_low, g.increments_high):>23}")
    lines.append(f"  {'erased less gave back':22}{'':9}{acc.erased_total - acc.given_back_total:>11,}  "
                 f"{'':21}{acc.lost:>23,}")
    return lines


def disorder(order, rows=1 << 18):
    """By how much each access that the order puts after a later-stamped
    one is stamped earlier than the latest stamp before it (ns), and the
    times between each worker's consecutive records; a block of the order
    at a time, so that no column of millions is made beside it."""
    time = order.time
    breaks = []
    # At most one time between records per access: the column's pages
    # past the end are never written.
    apart = numpy.empty(len(time), dtype=numpy.int32)
    filled = 0
    latest = numpy.iinfo(numpy.int64).min
    previous = {1: None, 2: None}
    for start in range(0, len(time), rows):
        part = time[start:start + rows]
        before = numpy.maximum.accumulate(numpy.concatenate(([latest], part[:-1])))
        breaks.append((before - part)[part < before])
        latest = max(latest, int(part.max()))
        workers = order.worker[start:start + rows]
        for w in (1, 2):
            mine = part[workers == w]
            if previous[w] is not None:
                mine = numpy.concatenate(([previous[w]], mine))
            if len(mine):
                apart[filled:filled + len(mine) - 1] = numpy.diff(mine)
                filled += len(mine) - 1
                previous[w] = int(mine[-1])
    empty = numpy.empty(0, dtype=numpy.int64)
    return (numpy.concatenate(breaks) if breaks else empty), apart[:filled]


def told(acc, printed, plain_seconds, watched_seconds):
    """stepthrough.txt's lines for one account."""
    order = acc.order
    erased = next(g for g in acc.groups if g.label != GAVE_BACK and g.smallest == 1)
    lines = [f"baretally printed {printed}; {acc.made:,} increments were made, so {acc.lost:,} were lost.", ""]
    if acc.largest_low == acc.largest_high:
        largest = f"the largest erase is {plural(acc.largest_high, 'increment')}"
    else:
        largest = (f"the largest erase is {acc.largest_low:,} to {acc.largest_high:,} increments, as the order "
                   "is")
    lines += wrapped(
        "The order of accesses.tsv is one of those that fit the records: each worker's accesses in the order "
        "it made them, each load reading the latest store, and each access after its worker's previous "
        "record and no later than its own (the trap that stamps a record comes after the access, and one "
        "clock stamps them all).  Of those it breaks the fewest time stamps.  In every one of them the "
        f"stores erased {plural(acc.lost, 'increment')} more than they gave back, and {largest}.")
    lines.append("")
    lines += wrapped(
        "In this order a store that writes no more than the counter holds erases the difference plus one "
        "(the increments since the value its load read, its own among them); one that writes exactly one "
        "more keeps every other; one that writes more than one above it gives back what an earlier erase "
        "took.  Where two stores wrote one value, or the time stamps let two accesses fall either way, "
        "other orders fit as well, and the groups move with the order:")
    lines += group_rows(acc)
    del erased
    lines.append("")
    moved = plural(order.moved, "access", "accesses")
    text = (f"This order puts {moved} after one whose record is stamped later, by "
            f"{order.largest_break / 1000:,.1f} µs at the most ({plural(order.broken, 'pair')} of accesses against "
            "their time stamps): each such access still falls after its worker's previous record.")
    breaks, apart = disorder(order)
    if len(breaks):
        text += (f"  Half of them by {numpy.median(breaks) / 1000:,.1f} µs or less, nine in ten by "
                 f"{numpy.percentile(breaks, 90) / 1000:,.1f} µs or less, where one worker's records are "
                 f"{numpy.median(apart, overwrite_input=True) / 1000:,.1f} µs apart at the median.  Each "
                 "record is stamped in the trap that follows its access, by a time after it that differs from "
                 "trap to trap (bench/trap-delay measures it): two accesses of the two workers closer together "
                 "than that difference can be stamped either way.")
    lines += wrapped(text)
    if acc.largest:
        lines += [""] + told_episode(acc, accesses.largest_heading(acc), acc.largest)
    if acc.typical:
        lines += [""] + told_episode(acc, "A typical one, of the most common size", acc.typical)
    lines.append("")
    lines += wrapped(
        f"The watch: the recorded run took {float(watched_seconds):.1f} s, an unwatched run "
        f"{float(plain_seconds) * 1000:.1f} ms.  Each access stops the processor for the record, which changes "
        "how often the workers meet; the records are still a real run's.")
    return lines


HEADER = "time_us\tworker\taccess\tvalue\tcounter_after\n"


def digits(values):
    """Whole numbers (an int64 array) as text, one row of bytes each: the
    bytes (a sign, then ASCII digits, right-aligned) and which of them are
    written (the leading zeros are not, but for a 0's one)."""
    values = numpy.asarray(values, dtype=numpy.int64)
    negative = values < 0
    # The magnitude in 64 unsigned bits, which hold even the lowest int64's.
    size = numpy.where(negative, -(values + 1), values).astype(numpy.uint64) + negative.astype(numpy.uint64)
    width = len(str(int(size.max()))) if len(size) else 1
    # Each digit by a division by one number, which numpy makes fast; in 32
    # bits where the numbers fit.
    if width < 10:
        size = size.astype(numpy.uint32)
    one = size.dtype.type
    chars = numpy.empty((len(size), width), dtype=numpy.uint8)
    keep = numpy.empty((len(size), width), dtype=bool)
    for p in range(width):
        power = one(10 ** (width - 1 - p))
        chars[:, p] = size // power % one(10) + one(48)
        keep[:, p] = size >= power
    keep[:, -1] = True
    if negative.any():
        # The sign goes just before the first digit written.
        first = numpy.argmax(keep, axis=1)
        chars = numpy.hstack((numpy.zeros((len(size), 1), dtype=numpy.uint8), chars))
        keep = numpy.hstack((numpy.zeros((len(size), 1), dtype=bool), keep))
        rows = numpy.flatnonzero(negative)
        chars[rows, first[rows]] = ord("-")
        keep[rows, first[rows]] = True
    return chars, keep


def words_of(words, index):
    """One of a few words for each row, chosen by `index`, as digits
    gives its bytes."""
    width = max(len(w) for w in words)
    table = numpy.zeros((len(words), width), dtype=numpy.uint8)
    for k, w in enumerate(words):
        table[k, :len(w)] = numpy.frombuffer(w.encode(), dtype=numpy.uint8)
    chars = table[index]
    return chars, chars != 0


def write_rows(f, columns, rows=1 << 16):
    """A table's rows, tab-separated, a block of rows at a time, each
    column a function from a slice of rows to (bytes, which are written)
    as digits and text give them; `f` a file open for bytes."""
    count = len(columns[0][1])
    tab = numpy.full((min(count, rows), 1), ord("\t"), dtype=numpy.uint8)
    end = numpy.full((min(count, rows), 1), ord("\n"), dtype=numpy.uint8)
    written = numpy.ones((min(count, rows), 1), dtype=bool)
    for start in range(0, count, rows):
        part = slice(start, min(count, start + rows))
        n = part.stop - part.start
        chars, keep = [], []
        made_here = []
        for k, (made, column) in enumerate(columns):
            # A column whose rows here are an earlier one's, made the same
            # way, has its bytes.
            same = [(c, m) for other, values, c, m in made_here
                    if other is made and numpy.array_equal(values, column[part])]
            c, m = same[0] if same else made(column[part])
            made_here.append((made, column[part], c, m))
            chars += [c, (tab if k + 1 < len(columns) else end)[:n]]
            keep += [m, written[:n]]
        chars, keep = numpy.hstack(chars), numpy.hstack(keep)
        f.write(chars[keep].tobytes())


def microseconds(times):
    """Times in ns as µs with three decimals: "12.345"."""
    us, ns = numpy.divmod(numpy.asarray(times, dtype=numpy.int64), 1000)
    whole, keep = digits(us)
    frac, _ = digits(ns + 1000)
    point = numpy.full((len(us), 1), ord("."), dtype=numpy.uint8)
    return (numpy.hstack((whole, point, frac[:, 1:])),
            numpy.hstack((keep, numpy.ones((len(us), 4), dtype=bool))))


def table_columns(acc):
    """What write_table writes of an account: the order's times, workers,
    kinds and values, and the counter after each access."""
    order = acc.order
    return order.time, order.worker, order.kind, order.value, acc.after


def write_table(path, columns):
    """The order as a table, a row an access: its time in µs from the first
    record, its worker, its kind, its value and the counter after it (the
    columns as table_columns gives them)."""
    time, worker, kind, value, after = columns
    with open(path, "wb") as f:
        f.write(HEADER.encode())
        write_rows(f, [(microseconds, time), (digits, worker), (lambda k: words_of(("load", "store"), k), kind),
                       (digits, value), (digits, after)])


def read_table(path):
    """A table that write_table wrote, or a part of one, as arrays: time in
    ns, worker, kind, value and the counter after each row."""
    columns = ("time_us", "worker", "access", "value", "counter_after")
    time, worker, kind, value, after = [], [], [], [], []
    with open(path, encoding="utf-8") as f:
        if f.readline() != HEADER:
            raise Malformed(path, "line 1 is not the header " + " ".join(columns))
        for number, line in enumerate(f, 2):
            fields = line.rstrip("\n").split("\t")
            try:
                us, _, ns = fields[0].partition(".")
                if len(fields) != 5 or len(ns) != 3 or fields[2] not in ("load", "store"):
                    raise ValueError
                time.append(int(us) * 1000 + int(ns))
                worker.append(int(fields[1]))
                kind.append(LOAD if fields[2] == "load" else STORE)
                value.append(int(fields[3]))
                after.append(int(fields[4]))
            except ValueError:
                raise Malformed(path, f"line {number} is not a row of {' '.join(columns)}") from None
            if worker[-1] not in (1, 2):
                raise Malformed(path, f"line {number}: worker {worker[-1]}, not 1 or 2")
    return (numpy.array(time, dtype=numpy.int64), numpy.array(worker), numpy.array(kind), numpy.array(value),
            numpy.array(after))


def window(acc, e, margin=12):
    """The rows drawn of one episode: from a little before its load to a
    little after its store, as (time, worker, kind, value, counter after),
    and the load's and the store's places among them."""
    lo, hi = max(0, e.load - margin), min(len(acc.order), e.store + margin + 1)
    order = acc.order
    return ((order.time[lo:hi], order.worker[lo:hi], order.kind[lo:hi], order.value[lo:hi], acc.after[lo:hi]),
            e.load - lo, e.store - lo)


def largest_in(rows):
    """The load and the store of the largest erase in a table's rows (the
    first of the largest), each counter before a store the row before's
    counter after: for the picture of a part of a table."""
    _, worker, kind, value, after = rows
    gap = numpy.where(kind[1:] == STORE, after[:-1] - value[1:] + 1, 0)
    store = int(numpy.argmax(gap)) + 1
    if gap[store - 1] <= 0:
        return None
    load = store - 1
    while worker[load] != worker[store]:
        load -= 1
    return load, store


def in_points(ax, xs, ys):
    """Data as the picture's points, to a hundredth of a point: the SVG
    file's numbers then have two decimals, not six."""
    return numpy.round(ax.transData.transform(numpy.column_stack((xs, ys))), 2)


def strokes(at, gap):
    """One path for marks at the points `at`, in their order: each run of
    marks closer than `gap` to the one before as one stroke through them,
    as wide as a mark (the marks of a run overlap into a band, which the
    stroke draws: round marks to a tenth of a point, square ones less the
    corners that stand out of it), and each mark alone as a stroke too
    short to see, its cap the mark."""
    from matplotlib.path import Path

    apart = numpy.hypot(*numpy.diff(at, axis=0).T) >= gap
    starts = numpy.concatenate(([True], apart))
    alone = starts & numpy.concatenate((apart, [True]))
    vertices = []
    codes = []
    for i, point in enumerate(at):
        vertices.append(point)
        codes.append(Path.MOVETO if starts[i] else Path.LINETO)
        if alone[i]:
            vertices.append(point + (0.01, 0))
            codes.append(Path.LINETO)
    path = Path(numpy.array(vertices), codes)
    # Points of a run that lie on one line with their neighbours, to a
    # ninth of a point, are left out.
    path.should_simplify = True
    return path


def erase_figure(rows, load, store):
    """One erase, drawn: the counter after each access, and each worker's
    loads and stores in a colour and a shape of its own, in the order of
    accesses.tsv, from a little before the erasing worker's load to a
    little after its stale store, counted from that load.  The order is
    drawn, not the time stamps.  Each kind of mark is one path, in the
    points of the picture, so that the file stays small; every value
    reaches matplotlib as data.  Returns the figure, drawn."""
    plt = pyplot()
    from matplotlib.patches import PathPatch
    from matplotlib.path import Path
    from matplotlib.transforms import IdentityTransform

    _, worker, kind, value, after = rows
    x = numpy.arange(len(value)) - load
    w = int(worker[store])
    erased = int(after[store - 1] - value[store] + 1) if store else 0
    fig, ax = plt.subplots(figsize=(10, 5.6))
    colours = {1: "#3b6ea8", 2: "#d0812b"}
    marks = []
    for who in (1, 2):
        for k, shape in ((LOAD, "o"), (STORE, "s")):
            chosen = (worker == who) & (kind == k)
            chosen[[load, store]] = False
            marks.append((x[chosen], value[chosen], shape, 4 if k == LOAD else 5, colours[who], k == STORE,
                          f"worker {who} {'stores' if k == STORE else 'loads'}"))
    marks.append((x[[load]], value[[load]], "o", 12, "#b03030", False, f"worker {w}'s load of {value[load]}"))
    marks.append((x[[store]], value[[store]], "s", 12, "#b03030", True, f"its stale store of {value[store]}"))
    ax.set_xlim(x[0] - 1, x[-1] + 1)
    span_y = max(1, int(max(value.max(), after.max())) - int(min(value.min(), after.min())))
    ax.set_ylim(min(value.min(), after.min()) - span_y * 0.05, max(value.max(), after.max()) + span_y * 0.05)
    fig.suptitle(f"One real lost update in baretally: every access to the counter around an erase of "
                 f"{plural(erased, 'increment')}\n"
                 f"worker {w} loads {value[load]}, worker {3 - w} stores up to {after[store - 1]}, then worker {w} "
                 f"stores {value[store]} over it", fontsize=11)
    ax.set_xlabel(f"accesses in the order of accesses.tsv, counted from worker {w}'s load")
    ax.set_ylabel("the counter's value")
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.grid(True, color="#dddddd")
    # The legend first, from empty stand-ins, so that the layout is made
    # before anything is placed in the picture's points.
    ax.plot([], [], color="#999999", linewidth=1, label="the counter")
    for xs, _, shape, size, colour, filled, label in marks:
        if not len(xs):
            continue
        ax.plot([], [], linestyle="none", marker=shape, markersize=size, markeredgecolor=colour,
                markerfacecolor=colour if filled or size <= 6 else "none", label=label)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=9, frameon=False)
    fig.tight_layout()
    fig.canvas.draw()
    # The counter after each access, as a step: it stands until the next
    # access.
    steps = in_points(ax, numpy.repeat(x, 2)[1:], numpy.repeat(after, 2)[:-1])
    counter = Path(steps)
    counter.should_simplify = True
    ax.add_artist(PathPatch(counter, transform=IdentityTransform(), facecolor="none", edgecolor="#999999",
                            linewidth=1, zorder=1, clip_on=False))
    for xs, ys, shape, size, colour, filled, _ in marks:
        if not len(xs):
            continue
        if size > 6:
            # The two marks of the erase, drawn as markers are.
            ax.plot(xs, ys, linestyle="none", marker=shape, markersize=size, markeredgecolor=colour,
                    markerfacecolor=colour if filled else "none", markeredgewidth=2, zorder=3, clip_on=False)
            continue
        # Every other mark is the cap of a stroke, round for a load and
        # square for a store.
        ax.add_artist(PathPatch(strokes(in_points(ax, xs, ys), size / 4), transform=IdentityTransform(),
                                facecolor="none", edgecolor=colour, linewidth=size,
                                capstyle="projecting" if filled else "round",
                                joinstyle="miter" if filled else "round", zorder=2, clip_on=False))
    return fig


def picture(path, rows, load, store):
    """The picture of one erase (erase_figure), written as SVG at `path`."""
    fig = erase_figure(rows, load, store)
    save_svg(fig, path)
    pyplot().close(fig)


def workers_recorded(path):
    """The two workers' records of baretally's counter in the file at
    `path`, and the count of every record of it (the main thread's
    too)."""
    threads = accesses.counter_threads(accesses.read_records(path))
    return accesses.workers_of(threads), sum(len(t[0]) for t in threads.values())


def stepthrough(bare, bare_out, made_text, plain_seconds, watched_seconds, out, orderaccesses, with_account=None):
    """The report on baretally's records: returns 1, with each problem said
    in stepthrough.txt and on the screen, where the records are not two
    workers' loads and stores that some order fits; SHORT, with one line,
    where they hold fewer accesses than were made.  Where `with_account` is
    given, it is called with the account, the count of records and the
    total printed, before the account goes (as the page's data is made
    from the same account)."""
    made = whole_number(bare_out, made_text, "the increments made")
    printed = printed_total(bare_out)
    workers, count = workers_recorded(bare)
    short = accesses.short_of(workers, made) if len(workers) <= 2 else None
    if short:
        print(f"stepthrough: {short}")
        return SHORT
    problems = accesses.check_counter(workers, made)
    if not problems:
        searching = accesses.order_started(workers, printed, orderaccesses)
        # The search holds its own copy of the records while it runs: this
        # one goes, and is read again from the file once it is done.
        del workers
        try:
            found = accesses.search_found(searching)
        except accesses.NoOrder as e:
            problems.append(no_order_told(e, workers_recorded(bare)[0]))
        else:
            order = accesses.order_of(found, lambda: workers_recorded(bare)[0])
            del found
    if problems:
        text = "".join(f"PROBLEM: {line}\n" for p in problems for line in wrapped(p))
        with open(os.path.join(out, "stepthrough.txt"), "w", encoding="utf-8") as f:
            f.write(text)
        print(text, end="")
        return 1
    acc = accesses.account(order, made)
    text = "\n".join(told(acc, printed, plain_seconds, watched_seconds)) + "\n"
    if with_account is not None:
        with_account(acc, count, printed)
    # The picture is drawn by a process of its own while the table is
    # written, from the rows it shows; the table needs only its columns:
    # the rest of the account goes first.
    drawing = drawn_apart(os.path.join(out, "stepthrough.svg"), *window(acc, acc.largest)) if acc.largest else None
    columns = table_columns(acc)
    del acc, order
    write_table(os.path.join(out, "accesses.tsv"), columns)
    del columns
    if drawing is not None and drawing.wait() != 0:
        # Its own message said why.
        return 1
    with open(os.path.join(out, "stepthrough.txt"), "w", encoding="utf-8") as f:
        f.write(text)
    print(text, end="")
    return 0


def picture_of_table(table, out, load=None, store=None):
    """The picture of the largest erase in a table of accesses (accesses.tsv
    or a part of it, as docs/data holds: where the docs' copy comes from),
    or of the erase whose load and store are the rows `load` and `store`
    (from 0, after the header), put in place whole."""
    rows = read_table(table)
    if load is None:
        found = largest_in(rows)
        if found is None:
            raise Malformed(table, "no store in it erases anything")
    else:
        found = int(load), int(store)
        if not 0 <= found[0] < found[1] < len(rows[0]):
            raise Malformed(table, f"no rows {load} and {store} in it")
    put_in_place(os.path.dirname(os.path.abspath(out)), {os.path.basename(out): lambda to: picture(to, rows, *found)})


def drawn_apart(path, rows, load, store):
    """The picture of one erase (picture) begun in a process of its own,
    the stepthrough-picture command, its rows handed over as a table on its
    standard input: the Popen, to wait for."""
    tools = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.Popen(
        [sys.executable, "-P", "-c", "import runpy, sys; sys.path.insert(0, sys.argv.pop(1)); "
         "runpy.run_module('report', run_name='__main__', alter_sys=True)", tools, "stepthrough-picture",
         "/dev/stdin", path, str(load), str(store)], stdin=subprocess.PIPE)
    try:
        proc.stdin.write(HEADER.encode())
        write_rows(proc.stdin, [(microseconds, rows[0]), (digits, rows[1]),
                                (lambda k: words_of(("load", "store"), k), rows[2]), (digits, rows[3]),
                                (digits, rows[4])])
        proc.stdin.close()
    except BrokenPipeError:
        pass
    return proc


def contrast(named_records, named_out, out):
    """namedtally's records, added to the step-through: its accesses, one
    per increment, each at one indivisible instruction.  Returns 1 where
    there is none to tell of; SHORT, with one line, where the records hold
    fewer accesses than the increments printed (a worker that ran while the
    breakpoint was not on it, or records lost): a run to record again."""
    total = printed_total(named_out)
    threads = accesses.counter_threads(accesses.read_records(named_records))
    workers = accesses.workers_of(threads)
    made = sum(len(w[0]) for w in workers)
    ips = set()
    for w in workers:
        ips.update(numpy.unique(w[1]).tolist())
    if made < total:
        print(f"stepthrough: namedtally printed {total}, and its records hold {plural(made, 'access', 'accesses')}")
        return SHORT
    if not workers or made == 0:
        problem = (f"\nPROBLEM: namedtally printed {total}, and the records show no worker's access to its "
                   "counter\n")
        with open(os.path.join(out, "stepthrough.txt"), "a", encoding="utf-8") as f:
            f.write(problem)
        print(problem, end="")
        return 1
    if made != total:
        problem = (f"\nPROBLEM: namedtally printed {total}, and the records show {plural(len(workers), 'worker')} "
                   f"making {plural(made, 'access', 'accesses')} to its counter, not one per increment\n")
        with open(os.path.join(out, "stepthrough.txt"), "a", encoding="utf-8") as f:
            f.write(problem)
        print(problem, end="")
        return 1
    text = "\n" + "\n".join(wrapped(
        f"namedtally printed {total}: its workers made {made:,} accesses to its counter, one per increment, at "
        f"{plural(len(ips), 'instruction')}.  It has two guards, each enough alone: its named semaphore lets "
        "one worker in at a time, and each addition is also one indivisible instruction, with no load and "
        "store for another worker's store to fall between.  guardedtally above is the semaphore's half "
        "alone.")) + "\n"
    with open(os.path.join(out, "stepthrough.txt"), "a", encoding="utf-8") as f:
        f.write(text)
    print(text, end="")
    return 0
