"""make stepthrough's report, from perf's records of every access to
baretally's counter: stepthrough.txt, accesses.tsv, stepthrough.dat and
stepthrough.gp; and namedtally's records of the same kind, added to
stepthrough.txt."""

import collections
import gc
import itertools
import operator
import os
import re

from .common import gq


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
