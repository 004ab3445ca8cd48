"""make stepthrough's report, from the records of every access to a
counter that perf made under a hardware breakpoint (as tools/perfaccesses
writes them): baretally's, put in order and told as what each stale store
erased (stepthrough.txt, accesses.tsv, stepthrough.svg); guardedtally's,
the same loop with a named semaphore around it (guarded.tsv, and its lines
added to stepthrough.txt); and namedtally's, as a contrast."""

import array
import collections
import gc
import os
import shutil
import sys

import numpy

from .common import pyplot


def read_accesses(path):
    """Each thread's accesses, as perfaccesses wrote them: a dict from the
    thread ID to (times in ns, instructions, values), each a list in the
    order of the times."""
    with open(path, "rb") as f:
        data = f.read()
    threads = {}
    at = 0
    while at < len(data):
        head = array.array("q")
        head.frombytes(data[at:at + 16])
        tid, n = head
        at += 16
        columns = []
        for _ in range(3):
            column = array.array("q")
            column.frombytes(data[at:at + 8 * n])
            at += 8 * n
            columns.append(column.tolist())
        threads[tid] = tuple(columns)
    return threads


def write_accesses(path, threads):
    """The file that read_accesses reads, from the same dict: for the
    tests' records."""
    with open(path, "wb") as f:
        for tid in sorted(threads):
            times, ips, values = threads[tid]
            f.write(array.array("q", [tid, len(times)]).tobytes())
            for column in (times, ips, values):
                f.write(array.array("q", column).tobytes())


def workers_of(threads):
    """The worker threads, in the order they began: every thread but the
    main one, whose thread ID is the process ID and so the lowest (it reads
    the counter once, at the end)."""
    main = min(threads)
    workers = [t for t in threads if t != main]
    return sorted(workers, key=lambda t: threads[t][0][0])


def problems_in(workers, made):
    """What makes the records other than two workers' loads and stores,
    each store its load plus one, made increments in all: a list of
    sentences, empty when there is nothing.  Each worker's first access is
    a load, and its instruction is the load's."""
    if len(workers) != 2:
        return [f"the records show {len(workers)} workers, not 2"]
    problems = []
    for n, (_, ips, values) in enumerate(workers, 1):
        load_ip = ips[0]
        loads = ips.count(load_ip)
        stores = len(ips) - loads
        if loads != made // 2 or stores != made // 2:
            problems.append(f"worker {n} made {loads} loads and {stores} stores, not {made // 2} of each")
        alternate = True
        for i in range(len(ips)):
            if (ips[i] == load_ip) != (i % 2 == 0):
                alternate = False
                break
        if not alternate:
            problems.append(f"worker {n}'s loads and stores do not alternate")
            continue
        for i in range(1, len(values), 2):
            if values[i] != values[i - 1] + 1:
                problems.append(f"worker {n} stored a value other than what it loaded plus one")
                break
    return problems


def order_accesses(workers):
    """The two workers' accesses, each (times, instructions, values), in one
    order that the values bear out: each load reads the latest store before
    it.  Each worker's accesses are a load, then a store of the load plus
    one, and so on.  Returns the order as a list of (worker, kind, value,
    time), how many accesses it shows after one with a later time, and the
    largest such difference in ns.  Each processor stamps its records with
    its own clock, and can be held up between an access and its record, so
    time alone gives no such order."""
    try:
        chosen = order_by_reads(workers)
    except ValueError:
        chosen = order_by_search(workers)
    order = []
    taken = [0, 0]
    for w in chosen:
        times, _, values = workers[w]
        i = taken[w]
        order.append((w + 1, "load" if i % 2 == 0 else "store", values[i], times[i]))
        taken[w] = i + 1
    moved = largest = latest = 0
    for _, _, _, t in order:
        if t < latest:
            moved += 1
            largest = max(largest, latest - t)
        else:
            latest = t
    return order, moved, largest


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
    the worker (0 or 1) of each access in the order.  Millions of accesses
    are taken at once, as arrays (numpy): in plain loops the passes took
    three times as long."""
    loads = [numpy.array(values[0::2], dtype=numpy.int64) for _, _, values in workers]
    load_t = [numpy.array(times[0::2], dtype=numpy.int64) for times, _, _ in workers]
    store_t = [numpy.array(times[1::2], dtype=numpy.int64) for times, _, _ in workers]
    n0, n1 = len(loads[0]), len(loads[1])
    # At least and at most how many of worker 0's stores come before each
    # of worker 1's: bounds that only grow tighter, low never falling and
    # high never rising from one store to the next.
    low = numpy.zeros(n1, dtype=numpy.int64)
    high = numpy.full(n1, n0, dtype=numpy.int64)

    # A load that can't have read its own worker's latest store read the
    # other's store of its value: where there is one such store, that one,
    # and the bounds it sets are set first.
    several = []
    for w in (0, 1):
        stored = loads[1 - w] + 1
        by_value = numpy.argsort(stored, kind="stable")
        stored_sorted = stored[by_value]
        own = numpy.concatenate(([0], loads[w][:-1] + 1))[:len(loads[w])]
        k = numpy.flatnonzero(loads[w] != own)
        v = loads[w][k]
        first = numpy.searchsorted(stored_sorted, v, "left")
        past = numpy.searchsorted(stored_sorted, v, "right")
        if (past == first).any():
            raise ValueError(f"worker {w + 1} loaded {v[numpy.argmax(past == first)]}, which no store wrote")
        one = past - first == 1
        j, k_one = by_value[first[one]], k[one]
        if w == 0:
            numpy.maximum.at(low, j, k_one)
            numpy.minimum.at(high, j, k_one)
        else:
            after_first = k_one > 0
            numpy.minimum.at(high, k_one[after_first] - 1, j[after_first])
            numpy.maximum.at(low, k_one, j + 1)
        for i in numpy.flatnonzero(~one):
            several.append((w, int(k[i]), by_value[first[i]:past[i]].tolist()))
    low = numpy.maximum.accumulate(low)
    high = numpy.minimum.accumulate(high[::-1])[::-1]

    # Where there are several, the one nearest in time of those that fit:
    # one at a time, since each sets bounds for the next.
    low, high = low.tolist(), high.tolist()

    def fits(w, k, j):
        """Whether load k of worker w can have read the other's store j."""
        if w == 0:
            return low[j] <= k <= high[j]
        return (k == 0 or low[k - 1] <= j) and high[k] > j

    def read(w, k, j):
        """Load k of worker w read the other's store j: that store comes
        after the worker's store k - 1 and before its store k."""
        if w == 0:
            at_least, at_most = [(j, k)], [(j, k)]
        else:
            at_least, at_most = [(k, j + 1)], [(k - 1, j)] if k > 0 else []
        for i, bound in at_least:
            while i < n1 and low[i] < bound:
                low[i] = bound
                i += 1
        for i, bound in at_most:
            while i >= 0 and high[i] > bound:
                high[i] = bound
                i -= 1

    for w, k, stores in several:
        t, theirs = int(load_t[w][k]), store_t[1 - w]
        nearest = None
        for j in stores:
            if fits(w, k, j) and (nearest is None or abs(theirs[j] - t) < abs(theirs[nearest] - t)):
                nearest = j
        if nearest is None:
            raise ValueError(f"worker {w + 1}'s load {k} of {loads[w][k]} fits none of the stores of it")
        read(w, k, nearest)
    low, high = numpy.array(low, dtype=numpy.int64), numpy.array(high, dtype=numpy.int64)

    # The stores in order.  Before worker 1's store j go as many of worker
    # 0's as have an earlier time than it or than any of worker 1's before
    # it (a store is passed by time only once all before it are), kept
    # within the bounds, and never fewer than before the one before it.
    if (low > high).any():
        raise ValueError(f"worker 2's store {numpy.argmax(low > high)} has no place among worker 1's")
    by_time = numpy.searchsorted(numpy.maximum.accumulate(store_t[0]), numpy.maximum.accumulate(store_t[1]), "left")
    before = numpy.maximum.accumulate(numpy.minimum(numpy.maximum(by_time, low), high))
    # position[w][k]: where worker w's store k is in the order of the
    # stores, counted from 1 (0 is the start, before any store); with the
    # value and the time of the store at each.
    position = [numpy.arange(1, n0 + 1) + numpy.searchsorted(before, numpy.arange(n0), "right"),
                numpy.arange(1, n1 + 1) + before]
    value_at = numpy.zeros(n0 + n1 + 1, dtype=numpy.int64)
    time_at = numpy.zeros(n0 + n1 + 1, dtype=numpy.int64)
    for w in (0, 1):
        value_at[position[w]] = loads[w] + 1
        time_at[position[w]] = store_t[w]

    # Each load after a store of its value between its own stores either
    # side of it: the other worker's latest one before it in time; else its
    # own store just before it, where that is of its value; else the other
    # worker's first one of its value.
    following = []
    for w in (0, 1):
        nw = len(loads[w])
        previous = numpy.concatenate(([0], position[w][:-1]))[:nw]
        theirs = position[1 - w]
        k = numpy.searchsorted(position[w], theirs, "left")
        inside = k < nw
        q, k = theirs[inside], k[inside]
        matches = value_at[q] == loads[w][k]
        q, k = q[matches], k[matches]
        in_time = time_at[q] <= load_t[w][k]
        latest_in_time = numpy.full(nw, -1, dtype=numpy.int64)
        numpy.maximum.at(latest_in_time, k[in_time], q[in_time])
        first = numpy.full(nw, len(value_at), dtype=numpy.int64)
        numpy.minimum.at(first, k, q)
        best = numpy.where(latest_in_time >= 0, latest_in_time,
                           numpy.where(value_at[previous] == loads[w], previous, first))
        if (best == len(value_at)).any():
            k = numpy.argmax(best == len(value_at))
            raise ValueError(f"worker {w + 1}'s load {k} of {loads[w][k]} has no store of it to follow")
        following.append(best)

    # Each store, then the loads that follow it: at most one of each
    # worker's, the earlier by time first (worker 0's where the times are
    # the same).  Each access is given a place 3q, 3q + 1 or 3q + 2.
    second = [numpy.zeros(len(following[0]), dtype=bool), numpy.ones(len(following[1]), dtype=bool)]
    _, at0, at1 = numpy.intersect1d(following[0], following[1], assume_unique=True, return_indices=True)
    earlier1 = load_t[1][at1] < load_t[0][at0]
    second[0][at0[earlier1]] = True
    second[1][at1[earlier1]] = False
    place = numpy.concatenate((3 * position[0], 3 * position[1],
                               3 * following[0] + 1 + second[0], 3 * following[1] + 1 + second[1]))
    worker = numpy.concatenate((numpy.zeros(n0, dtype=numpy.int64), numpy.ones(n1, dtype=numpy.int64),
                                numpy.zeros(len(following[0]), dtype=numpy.int64),
                                numpy.ones(len(following[1]), dtype=numpy.int64)))
    return worker[numpy.argsort(place, kind="stable")].tolist()


def order_by_search(workers):
    """An order found by a search, where the order by reads finds none.
    Taken by time where time and values agree, the other worker's access
    first where they don't.  Where that ends with neither able to go, the
    choice is made again at the latest point where the other worker's
    access could have gone first; a state that led nowhere is never
    entered again, so that the search ends, with an order if there is one.
    Returns the worker (0 or 1) of each access in the order."""
    values = [vs for _, _, vs in workers]
    times = [ts for ts, _, _ in workers]
    n = [len(values[0]), len(values[1])]
    total = n[0] + n[1]
    chosen = [0] * total
    counter_before = [0] * total
    a = [0, 0]
    counter = step = 0
    choices, forced = [], {}
    # States (the accesses taken of each worker, the counter) from which no
    # order goes on to the end: each is given up once, never entered again.
    dead = set()

    def can_go(w):
        """Whether worker w's next access can come next."""
        i = a[w]
        if i >= n[w]:
            return False
        c = values[w][i] if i % 2 == 1 else counter
        if i % 2 == 0 and values[w][i] != counter:
            return False
        state = (a[0] + 1, a[1], c) if w == 0 else (a[0], a[1] + 1, c)
        return state not in dead

    while step < total:
        go0, go1 = can_go(0), can_go(1)
        if step in forced:
            w = forced.pop(step)
            if not (go0 if w == 0 else go1):
                w = -1
        elif go0 and go1:
            w = 0 if times[0][a[0]] <= times[1][a[1]] else 1
            choices.append(step)
        elif go0 or go1:
            w = 0 if go0 else 1
        else:
            w = -1
        if w == -1:
            # Nowhere to go: back to the latest choice, to take the other
            # worker there; every state given up on the way is dead.
            dead.add((a[0], a[1], counter))
            if not choices:
                raise ValueError(f"no order of the accesses agrees with their values (at {step} of {total})")
            back = choices.pop()
            for s in range(step - 1, back - 1, -1):
                a[chosen[s]] -= 1
                counter = counter_before[s]
                if s > back:
                    dead.add((a[0], a[1], counter))
            forced[back] = 1 - chosen[back]
            step = back
            continue
        counter_before[step] = counter
        chosen[step] = w
        if a[w] % 2 == 1:
            counter = values[w][a[w]]
        a[w] += 1
        step += 1
    return chosen


def chain_of(order):
    """The surviving chain.  Each store's load read the latest store before
    it in the order, or the counter's start; the last store and its
    ancestors through those reads are the increments that survive.  Every
    other store is lost, erased by the first chain store after it, which
    read a store from before it.  Returns each store's place in the order,
    and the chain's erases, first to last, each (increments erased, the
    chain store's number among the stores, the number of the store its
    load read, -1 for the start)."""
    at, read = [], []
    latest = -1
    loaded = {}
    for i, (w, kind, _, _) in enumerate(order):
        if kind == "load":
            loaded[w] = latest
        else:
            at.append(i)
            read.append(loaded[w])
            latest = len(at) - 1
    erases = []
    s = len(at) - 1
    length = 0
    while s >= 0:
        length += 1
        if s - read[s] - 1 > 0:
            erases.append((s - read[s] - 1, s, read[s]))
        s = read[s]
    erases.reverse()
    return at, erases, length


GROUPS = ((1, 1, "1"), (2, 9, "2 to 9"), (10, 99, "10 to 99"), (100, None, "100 or more"))


def grouped(erases):
    """The chain's erases in the four groups: for each, its label, how many
    stores and how many increments."""
    groups = []
    for lo, hi, label in GROUPS:
        stores = increments = 0
        for e, _, _ in erases:
            if e >= lo and (hi is None or e <= hi):
                stores += 1
                increments += e
        groups.append((label, stores, increments))
    return groups


def plural(n, word, many=None):
    return f"{n:,} {word if n == 1 else many or word + 's'}"


def row(order, i, t0, note=""):
    """One access as a line of the text: its time in µs from the first
    access, its worker, its kind and its value."""
    w, kind, value, t = order[i]
    return f"  {(t - t0) / 1000:12,.1f} µs  worker {w}  {kind:5}  {value}{note}"


def episode(order, at, erase, t0, few=4):
    """One chain erase, whole: the erasing worker's load, the other
    worker's accesses while it sat (the first and last few, the rest
    elided with their stores' count and span), the stale store, and the
    access after it.  Returns its heading's numbers and its lines."""
    erased, s, _ = erase
    stale = at[s]
    w = order[stale][0]
    load = stale - 1
    while order[load][0] != w:
        load -= 1
    q = stale - 1
    while order[q][1] != "store":
        q -= 1
    over = order[q][2]
    lines = [row(order, load, t0, f"   <- worker {w} loads {order[load][2]}, then sits")]
    between = list(range(load + 1, stale))
    if len(between) <= 3 * few:
        lines += [row(order, i, t0) for i in between]
    else:
        lines += [row(order, i, t0) for i in between[:few]]
        hidden = [i for i in between[few:-few] if order[i][1] == "store"]
        if hidden:
            first, last = order[hidden[0]], order[hidden[-1]]
            lines.append(f"  {'':15}  ... worker {first[0]} stores {first[2]} to {last[2]}: "
                         f"{plural(len(hidden), 'store')} in {(last[3] - first[3]) / 1000:,.1f} µs")
        lines += [row(order, i, t0) for i in between[-few:]]
    lines.append(row(order, stale, t0, f"   <- written over {over}: erases {plural(erased, 'increment')}"))
    if stale + 1 < len(order):
        lines.append(row(order, stale + 1, t0))
    sat = (order[stale][3] - order[load][3]) / 1000
    return (w, order[load][2], (order[load][3] - t0) / 1000, sat, order[stale][2], over), lines


def told_whole(heading, order, at, erase, t0):
    """One chain erase, whole, under a heading made from its own
    numbers."""
    (w, loaded, when, sat, stored, over), shown = episode(order, at, erase, t0)
    other = 3 - w
    return [f"{heading}, {plural(erase[0], 'increment')}: worker {w} loads {loaded} at {when:,.1f} µs and "
            f"stores {stored} {sat:,.1f} µs later by its records, over worker {other}'s {over}, while worker "
            f"{other} makes {plural(erase[0], 'store')}:"] + shown


def setback_told(order, at, erases, t0):
    """The counter's largest setback, told as a sentence where it is not
    what its store erased (None where it is): a store that set the counter
    back by more than it erased was undone for a moment by a store of the
    other worker's, loaded before it, that does not survive."""
    erased_by = {s: e for e, s, _ in erases}
    largest = None
    counter = 0
    for s, i in enumerate(at):
        back = counter + 1 - order[i][2]
        if back > 0 and (largest is None or back > largest[0]):
            largest = (back, s, counter)
        counter = order[i][2]
    if largest is None or erased_by.get(largest[1], 0) == largest[0]:
        return None
    back, s, over = largest
    w, _, value, t = order[at[s]]
    undo = next((q for q in range(s + 1, len(at)) if order[at[q]][2] > over), None)
    told = (f"The counter's largest setback, {back:,}, is not the largest erase: worker {w}'s store of {value} "
            f"over {over} at {(t - t0) / 1000:,.1f} µs")
    if s in erased_by:
        told += (f" erased {plural(erased_by[s], 'increment')}, for the rest of its setback had been erased "
                 "already by an earlier stale store, which a store of the other worker's that does not "
                 "survive had undone for a moment.")
    else:
        told += " erased nothing that stayed erased"
        if undo is not None:
            u = order[at[undo]]
            told += (f": worker {u[0]}'s store of {u[2]} at {(u[3] - t0) / 1000:,.1f} µs undid it"
                     f"{', loaded before it' if u[0] != w else ''}")
        told += ", and it is itself lost."
    return told


def stepthrough(bare, bare_out, made_text, plain_seconds, watched_seconds, out):
    # Millions of records are held at once, none of them in a cycle: the
    # collector would only walk them over and over.
    gc.disable()
    made = int(made_text)
    with open(bare_out) as f:
        printed = int(f.read().rsplit(":", 1)[1])
    threads = read_accesses(bare)
    workers = [threads[t] for t in workers_of(threads)]
    problems = problems_in(workers, made)
    writers = []
    if not problems:
        try:
            order, moved, largest = order_accesses(workers)
        except ValueError as e:
            problems.append(str(e))
    if not problems:
        # The table is written by child processes while this one counts
        # and draws: it takes seconds.
        sys.stdout.flush()
        writers = start_table(os.path.join(out, "accesses.tsv"), order, order[0][3])
        at, erases, survived = chain_of(order)
        lost = made - printed
        if order[at[-1]][2] != printed:
            problems.append(f"the last store was {order[at[-1]][2]}, the program printed {printed}")
        if survived != printed:
            problems.append(f"the surviving chain holds {survived} stores, the program printed {printed}")
        if sum(e for e, _, _ in erases) != lost:
            problems.append(f"the chain's erases add up to {sum(e for e, _, _ in erases)}, "
                            f"{made} less the total is {lost}")
    if problems:
        # Records that are not of two workers' loads and stores, each its
        # load plus one, in an order, have no step-through to show.
        finish_table(os.path.join(out, "accesses.tsv"), writers, keep=False)
        text = "".join(f"PROBLEM: {p}\n" for p in problems)
        with open(os.path.join(out, "stepthrough.txt"), "w") as f:
            f.write(text)
        print(text, end="")
        return 1
    t0 = order[0][3]
    groups = grouped(erases)
    lines = [f"baretally printed {printed}; the last store recorded is {order[at[-1]][2]}; "
             f"{made:,} increments were made, so {lost:,} were lost.",
             f"{plural(sum(n for _, n, _ in groups), 'stale store')} of the surviving chain erased "
             f"{plural(lost, 'increment')}: "
             + ", ".join(f"{n:,} erased {label} ({plural(i, 'increment')})" for label, n, i in groups)
             + f", which add up to the {lost:,} lost.  (The surviving chain is the last store and "
             "the stores whose values it was built on, each read by the next one's load; a store "
             "that is not in it erased none of its own.)"]
    if lost > made // 2:
        lines.append(f"More were lost than one worker's whole count ({made // 2:,}): one stale store can erase "
                     f"at most what the other worker did while it sat, but the {plural(len(erases), 'erase')} "
                     "add up.")
    told = setback_told(order, at, erases, t0)
    if told:
        lines.append(told)
    lines.append(f"In the order that the values bear out, {plural(moved, 'access', 'accesses')} "
                 f"{'comes' if moved == 1 else 'come'} after one recorded at a later time, by "
                 f"{largest / 1000:,.1f} µs at the most: each processor stamps its records with its own clock, "
                 "when it takes the trap.")
    biggest = None
    if erases:
        biggest = max(erases, key=lambda e: e[0])
        lines += [""] + told_whole("The largest erase", order, at, biggest, t0)
        typical = collections.Counter(e for e, _, _ in erases).most_common(1)[0][0]
        if typical != biggest[0]:
            one = next(e for e in erases if e[0] == typical)
            lines += [""] + told_whole("A typical one", order, at, one, t0)
    lines += ["", f"The watch: the recorded run took {float(watched_seconds):.1f} s, an unwatched run "
              f"{float(plain_seconds) * 1000:.1f} ms.  Each access stops the processor for the record, which "
              "changes how often the workers meet; the records are still a real run's."]
    text = "\n".join(lines) + "\n"
    with open(os.path.join(out, "stepthrough.txt"), "w") as f:
        f.write(text)
    print(text, end="")
    if biggest:
        picture(os.path.join(out, "stepthrough.svg"), order, at, biggest, t0)
    return 0 if finish_table(os.path.join(out, "accesses.tsv"), writers, keep=True) else 1


HEADER = "time_us\tworker\taccess\tvalue\tcounter_after\n"


def write_rows(f, order, t0, start, end, counter):
    """Accesses start to end of the order as rows of the table: each
    access's time in µs from the first access, its worker, its kind, its
    value and the counter after it, which is counter before the first."""
    rows = []
    for i in range(start, end):
        w, kind, value, t = order[i]
        if kind == "store":
            counter = value
        rows.append(f"{(t - t0) / 1000:.3f}\t{w}\t{kind}\t{value}\t{counter}\n")
        if len(rows) == 65536:
            f.write("".join(rows))
            rows = []
    f.write("".join(rows))


def write_order(path, order, t0):
    """The order as a table, a row an access."""
    with open(path, "w") as f:
        f.write(HEADER)
        write_rows(f, order, t0, 0, len(order), 0)


def start_table(path, order, t0, parts=2):
    """The same table, written by child processes while this one goes on:
    each writes its share of the rows to a file of its own, PATH.K.
    Returns their process IDs, for finish_table."""
    writers = []
    for k in range(parts):
        start, end = len(order) * k // parts, len(order) * (k + 1) // parts
        counter = 0
        for i in range(start - 1, -1, -1):
            if order[i][1] == "store":
                counter = order[i][2]
                break
        pid = os.fork()
        if pid == 0:
            status = 0
            try:
                with open(f"{path}.{k}", "w") as f:
                    if k == 0:
                        f.write(HEADER)
                    write_rows(f, order, t0, start, end, counter)
            except OSError as e:
                print(f"stepthrough: {path}.{k}: {e.strerror}", file=sys.stderr)
                status = 1
            os._exit(status)
        writers.append(pid)
    return writers


def finish_table(path, writers, keep):
    """Waits for the writers, and puts their files together as the table
    where keep is true and all of them wrote theirs; removes their files.
    Returns whether the table was written."""
    written = True
    for pid in writers:
        _, status = os.waitpid(pid, 0)
        written = written and status == 0
    if written and keep:
        with open(path, "wb") as table:
            for k in range(len(writers)):
                with open(f"{path}.{k}", "rb") as part:
                    shutil.copyfileobj(part, table, 1 << 20)
    for k in range(len(writers)):
        try:
            os.unlink(f"{path}.{k}")
        except FileNotFoundError:
            pass
    return written and keep


def picture(path, order, at, erase, t0):
    """The largest erase, drawn: the counter after each access, and each
    worker's loads and stores in a colour of its own, in the order that
    the values bear out, from a little before the erasing worker's load to
    a little after its stale store.  The order, not the time stamps, is
    drawn: each processor's clock is its own.  Made with matplotlib's SVG
    backend; every value reaches it as data."""
    plt = pyplot()
    (w, loaded, when, sat, stored, over), _ = episode(order, at, erase, t0)
    stale = at[erase[1]]
    load = stale - 1
    while order[load][0] != w:
        load -= 1
    lo, hi = max(0, load - 12), min(len(order), stale + 12)
    counter = 0
    for i in range(lo - 1, -1, -1):
        if order[i][1] == "store":
            counter = order[i][2]
            break
    steps = []
    for i in range(lo, hi):
        if order[i][1] == "store":
            counter = order[i][2]
        steps.append(counter)
    fig, ax = plt.subplots(figsize=(10, 5.6))
    ax.step(range(lo, hi), steps, where="post", color="#999999", linewidth=1, label="the counter", zorder=1)
    colours = {1: "#3b6ea8", 2: "#d0812b"}
    for worker in (1, 2):
        for kind, marker in (("load", "o"), ("store", "s")):
            xs, ys = [], []
            for i in range(lo, hi):
                if order[i][0] == worker and order[i][1] == kind and i not in (load, stale):
                    xs.append(i)
                    ys.append(order[i][2])
            ax.scatter(xs, ys, marker=marker, s=24, facecolors="none" if kind == "load" else colours[worker],
                       edgecolors=colours[worker], linewidths=1, label=f"worker {worker} {kind}s", zorder=2)
    ax.scatter([load], [order[load][2]], marker="o", s=150, facecolors="none", edgecolors="#b03030",
               linewidths=2, label=f"worker {w}'s load of {loaded}", zorder=3)
    ax.scatter([stale], [order[stale][2]], marker="s", s=150, facecolors="#b03030", edgecolors="#b03030",
               linewidths=2, label=f"its stale store of {stored}", zorder=3)
    fig.suptitle("One real lost update in baretally: every access to the counter around the largest erase\n"
                 f"worker {w} loads {loaded} (at {when / 1000:,.3f} ms), worker {3 - w} stores up to {over}, "
                 f"then worker {w} stores {stored}: {plural(erase[0], 'increment')} erased", fontsize=11)
    ax.set_xlabel("the accesses in the order that their values bear out (numbered from the run's first)")
    ax.set_ylabel("the counter's value")
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.grid(True, color="#dddddd")
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=9, frameon=False)
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)


def guarded(records, printed_out, made_text, out):
    """guardedtally's records, added to the step-through: the same loop
    with a named semaphore around each increment.  Its order, in
    guarded.tsv, with what it shows: every load read the latest store, no
    other worker's store fell between any worker's load and its store, and
    nothing was lost.  Returns 1 where the records show otherwise."""
    made = int(made_text)
    with open(printed_out) as f:
        printed = int(f.read().rsplit(":", 1)[1])
    threads = read_accesses(records)
    workers = [threads[t] for t in workers_of(threads)]
    problems = problems_in(workers, made)
    if not problems:
        try:
            order, _, _ = order_accesses(workers)
        except ValueError as e:
            problems.append(str(e))
    if not problems:
        t0 = order[0][3]
        pending, counter = {}, 0
        for i, (w, kind, value, t) in enumerate(order):
            if kind == "load":
                pending[w] = i
                continue
            for j in range(pending[w] + 1, i):
                if order[j][1] == "store":
                    problems.append(f"worker {order[j][0]}'s store of {order[j][2]} at "
                                    f"{(order[j][3] - t0) / 1000:,.1f} µs fell between worker {w}'s load of "
                                    f"{value - 1} and its store")
                    break
            counter = value
        if counter != printed:
            problems.append(f"the last store was {counter}, the program printed {printed}")
        if printed != made:
            problems.append(f"{made - printed:,} of its {made:,} increments were lost")
    if problems:
        text = "\nguardedtally, recorded the same way:\n" + "".join(f"PROBLEM: {p}\n" for p in problems)
        status = 1
    else:
        write_order(os.path.join(out, "guarded.tsv"), order, t0)
        # A few accesses where the semaphore hands the counter from one
        # worker to the other.
        turn = next((i for i in range(2, len(order)) if order[i][0] != order[i - 1][0]), 2)
        shown = [row(order, i, t0) for i in range(max(0, turn - 4), min(len(order), turn + 4))]
        text = ("\nguardedtally (baretally's loop with a named semaphore around each increment: a wait before "
                f"the load, a post after the store), recorded the same way: it printed {printed}; "
                f"{made:,} increments, {len(order):,} accesses: every load read the latest store, no other "
                "worker's store fell between any worker's load and its store, and nothing was lost.  "
                "Where the semaphore lets the other worker in:\n" + "\n".join(shown) + "\n")
        status = 0
    with open(os.path.join(out, "stepthrough.txt"), "a") as f:
        f.write(text)
    print(text, end="")
    return status


def contrast(named_records, named_out, out):
    """namedtally's records, added to the step-through: its accesses, one
    per increment, each at one indivisible instruction."""
    named = read_accesses(named_records)
    with open(named_out) as f:
        named_total = int(f.read().rsplit(":", 1)[1])
    workers = workers_of(named) if named else []
    accesses = 0
    ips = set()
    for t in workers:
        accesses += len(named[t][0])
        ips.update(named[t][1])
    text = (f"\nnamedtally printed {named_total}: its workers made {accesses:,} accesses to its counter, one per "
            f"increment, at {plural(len(ips), 'instruction')}.  It has two guards, each enough alone: its "
            "named semaphore lets one worker in at a time, and each addition is also one indivisible "
            "instruction, with no load and store for another worker's store to fall between.  guardedtally "
            "above is the semaphore's half alone.\n")
    with open(os.path.join(out, "stepthrough.txt"), "a") as f:
        f.write(text)
    print(text, end="")
