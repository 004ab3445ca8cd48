"""The accesses that perf recorded under a hardware breakpoint, put in one
order, and the account drawn from that order: what make stepthrough's
text, table and picture tell, and what a page that steps through the run
shows.  Pure functions over the records, on numpy arrays; nothing here
prints or draws.

The records
-----------
`read_records(path, keep)` reads what tools/perfaccesses writes (the
registers named in `keep`); for a counter,
`counter_threads(records)` gives for each thread its accesses, each with
the record's time stamp, the instruction address and the value, in the
order of their time stamps.  `workers_of(threads)` picks the two workers;
`check_counter(workers, made)` says what makes them other than two
workers' loads and stores, each store its load plus one; `short_of(workers,
made)` says where a worker's records are fewer than its accesses, a run
to record again.

The order
---------
The records give each worker's own accesses in the order it made them,
but not how the two workers' accesses fell between each other: that is
rebuilt from the values and the time stamps.  An order the records allow
is one in which

- each worker's accesses come in the order it made them;
- each load reads the value of the latest store before it (0, the
  counter's start value, before any store);
- each access falls after its own worker's previous record and no later
  than its own record.  The processor takes the breakpoint's trap after
  the access and stamps the record in the trap, before the thread goes on,
  and every processor stamps with the one clock (perf record -k
  CLOCK_MONOTONIC); so an access was made after its worker's previous
  record was stamped and before its own was.  `slack` widens each of these
  by that many ns at both ends, for a clock that is not quite one.

`find_order(workers, printed, orderaccesses)` finds, among the orders the
records allow that end with the total the program printed, the one that
puts the fewest pairs of accesses against their time stamps (the earlier
record's access after the later one's); its search is
tools/orderaccesses.cpp.  It returns an `Order`: numpy arrays of one entry
per access, in that order:

    worker       int8   1 or 2, in the order the workers began
    kind         int8   LOAD or STORE
    instruction  int8   the index in `instructions` (int64, the distinct
                        instruction addresses) of the address the record
                        gives: the instruction after the access, where the
                        trap is taken; `ip` is each access's address
    value        int32  the value loaded or stored (the counter is an int)
    time         int64  the record's time stamp, ns from the first record
    before_low   int32  the lowest and the highest value that the counter
    before_high  int32  holds just before this access in any order the
                        records allow (both are `before` where every such
                        order agrees)
    others_low   int32  the fewest and the most of the other worker's
    others_high  int32  stores that come before this access in any order
                        the records allow

and, for the whole order, `broken` (the pairs of accesses it puts against
their time stamps), `moved` (the accesses that come after one with a later
time stamp), `largest_break` (by how many ns, at most), `ranges` (for each
of GROUPS and then the stores that gave back: the fewest and most stores,
and the fewest and most increments, over every order the records allow)
and `largest_range` (the least and the most that the largest erase is in
those orders).

The account
-----------
`account(order, made)` tells what each store did, in this one order: the
value standing when it stores is the latest store's (the counter before
it); a store that writes no more than the standing value erases the gap,
standing - written + 1 increments (the ones made since the value its load
read, its own among them); one that writes exactly one more is an
increment that kept every other; one that writes more than one above it
gives back what an earlier erase took, written - standing - 1.  What the
stores erased less what they gave back is the loss, exactly: made less
the final value.  It returns an `Account`:

    order       the Order
    before      int32 per access: the counter just before it (for a load,
                the value it reads)
    after       int32 per access: the counter just after it
    erased      int32 per access: what a store erased (0 for a load and
                for every store that erased nothing)
    given_back  int32 per access: what a store gave back (0 otherwise)
    load_of     int32 per access: for a store, the position of the load it
                came from (its worker's access just before it); -1 for a
                load
    sure        bool per access: every order the records allow gives this
                store the same counter before it, so that what it erased
                or gave back is the same in all of them (a load: True)
    made, final, lost, erased_total, given_back_total   whole numbers:
                lost == made - final == erased_total - given_back_total
    groups      the erases by size (`GROUPS`), then the stores that gave
                back: for each a `Group`
    largest_low, largest_high   the least and the most that the largest
                erase is over the orders the records allow: equal where
                every such order has the same largest erase
    largest     the `Episode` of the largest erase, or None
    typical     the `Episode` of an erase of the most common size, or None
                where that size is the largest's
    handful     for each size group's label, up to five `Episode`s of it

Every episode is of a store that every order the records allow agrees on:
the counter before it, and so what it erased.

A `Group` has `label`, `smallest` and `largest` (its sizes, largest None
for no bound), `stores` and `increments` (how many stores of it, and what
they erased or gave back, in this order), `stores_low` and `stores_high`
(the fewest and the most stores it holds in any order the records allow),
and `increments_low` and `increments_high` (the same of what they erased
or gave back).

An `Episode` has `store` and `load` (positions in the order), `worker`,
`loaded` (the value its load read), `written`, `over` (the counter before
the store), `erased`, `between` (the positions of the other worker's
accesses between the load and the store in this order) and `stores_low`
and `stores_high` (the fewest and the most of the other worker's stores
between them in any order the records allow).

The guarded run
---------------
guardedtally's records (tools/report/guarded.py) come from the same
search: `search(accesses, orderaccesses, ...)` takes two objects, the
counter (COUNTER) and the semaphore's word (SEMAPHORE), and guarded.py's
`find_guarded_order(records, printed, made, orderaccesses, word)` gives a
`GuardedOrder`: besides worker, ip, time and the before ranges, `object`,
`kind` (LOAD, STORE or UPDATE, an atomic read-modify-write of the word),
`value` (for the word, its value after the access: the semaphore's count
in the low 32 bits, the waiters in the high 32) and `before` (the word's
value before the access; the counter's for a load of it, `UNKNOWN` for a
store).  `guarded_account(order)` says what the word shows: each worker's
wait taking it from 1 to 0 before its load of the counter, its post giving
it back after its store, and every access to the counter made by the
worker that holds the word, counted over the whole run.

These names, and the fields of Order, Account, Group and Episode, are
the module's interface: what make stepthrough's text, table and picture,
and a page that steps through the run, are drawn from.
"""

import dataclasses
import os
import subprocess
import tempfile

import numpy

from .common import Malformed

LOAD, STORE, UPDATE = 0, 1, 2
COUNTER, SEMAPHORE = 0, 1
# A value that the records do not give: a store's value before it, or the
# word's after an addition whose addend no register holds.
UNKNOWN = numpy.iinfo(numpy.int64).min

GROUPS = ((1, 1, "1"), (2, 9, "2 to 9"), (10, 99, "10 to 99"), (100, None, "100 or more"))
GAVE_BACK = "gave back"


# The records -------------------------------------------------------------

# perf's numbers for the registers that a sample can hold (x86-64).
REGISTERS = {0: "ax", 1: "bx", 2: "cx", 3: "dx", 4: "si", 5: "di", 6: "bp", 7: "sp", 8: "ip", 9: "flags",
             16: "r8", 17: "r9", 18: "r10", 19: "r11", 20: "r12", 21: "r13", 22: "r14", 23: "r15"}
MAGIC_RECORDS = b"PERFACC1"


@dataclasses.dataclass(frozen=True)
class Mapping:
    """A file that the program mapped: its address, length, offset in the
    file, protection (PROT_* bits) and path."""
    start: int
    length: int
    offset: int
    prot: int
    path: str


@dataclasses.dataclass(frozen=True)
class Records:
    """What perfaccesses wrote: the names of the registers sampled, the
    files mapped, and for each (event, thread ID) its accesses in the order
    of their times, as (times, instructions, registers): int64 arrays, the
    registers a list of one each, in the order of `registers`."""
    registers: tuple
    mappings: tuple
    threads: dict


def read_records(path, keep=None):
    """The records that tools/perfaccesses writes (see its comment for the
    file's layout), each column an array of its own; of the registers,
    only those named in `keep` (all where it is None), the others None.  A file cut short, a
    count larger than what follows, or a thread's records out of the order
    of their times, is Malformed."""
    size = os.path.getsize(path)
    if size % 8:
        raise Malformed(path, f"{size:,} bytes, not a whole number of 64-bit numbers")
    with open(path, "rb") as f:
        if f.read(8) != MAGIC_RECORDS:
            raise Malformed(path, "not a file of perfaccesses' records")

        def numbers(count, what):
            """The next `count` numbers, where the file holds them."""
            if count < 0 or count > (size - f.tell()) // 8:
                raise Malformed(path, f"cut short in {what}: {count:,} numbers claimed, "
                                      f"{(size - f.tell()) // 8:,} left")
            return numpy.fromfile(f, dtype=numpy.int64, count=count)

        mask, count = (int(v) for v in numbers(2, "the head"))
        if mask <= 0 or any(mask >> b & 1 and b not in REGISTERS for b in range(64)):
            raise Malformed(path, f"registers' mask {mask:#x} names no register or an unknown one")
        registers = tuple(REGISTERS[b] for b in sorted(REGISTERS) if mask >> b & 1)
        if count > (size - f.tell()) // 40:
            raise Malformed(path, f"claims {count:,} mappings in {size:,} bytes")
        mappings = []
        for m in range(count):
            start, length, offset, prot, named = (int(v) for v in numbers(5, f"mapping {m + 1}"))
            name = numbers((named + 7) // 8 if named >= 0 else -1, f"mapping {m + 1}'s path")
            mappings.append(Mapping(start, length, offset, prot, name.tobytes()[:named].decode(errors="replace")))
        threads = {}
        while f.tell() < size:
            event, tid, n = (int(v) for v in numbers(3, f"the head of block {len(threads) + 1}"))
            if n < 0 or n > (size - f.tell()) // 8 // (2 + len(registers)):
                raise Malformed(path, f"thread {tid} claims {n:,} accesses, and only "
                                      f"{(size - f.tell()) // 8:,} numbers follow")
            if (event, tid) in threads:
                raise Malformed(path, f"thread {tid} appears twice")
            times = numbers(n, f"thread {tid}'s times")
            ips = numbers(n, f"thread {tid}'s instructions")
            regs = []
            for name in registers:
                if keep is None or name in keep:
                    regs.append(numbers(n, f"thread {tid}'s {name}"))
                else:
                    # (The block's size was checked above.)
                    f.seek(8 * n, os.SEEK_CUR)
                    regs.append(None)
            if n > 1 and (times[1:] < times[:-1]).any():
                raise Malformed(path, f"thread {tid}'s accesses are not in the order of their times")
            threads[(event, tid)] = (times, ips, regs)
    return Records(registers, tuple(mappings), threads)


def write_records(path, threads, registers=("ax",), mappings=()):
    """The file that read_records reads: `threads` from (event, thread ID)
    to (times, instructions, rows of registers); for the tests' records."""
    mask = sum(1 << b for b, name in REGISTERS.items() if name in registers)
    with open(path, "wb") as f:
        f.write(MAGIC_RECORDS)
        f.write(numpy.array([mask, len(mappings)], dtype=numpy.int64).tobytes())
        for m in mappings:
            name = m.path.encode()
            f.write(numpy.array([m.start, m.length, m.offset, m.prot, len(name)], dtype=numpy.int64).tobytes())
            f.write(name + b"\0" * (-len(name) % 8))
        for (event, tid) in sorted(threads):
            times, ips, regs = threads[(event, tid)]
            f.write(numpy.array([event, tid, len(times)], dtype=numpy.int64).tobytes())
            for column in (times, ips, *regs):
                f.write(numpy.asarray(column, dtype=numpy.int64).tobytes())


def counter_threads(records, event=0):
    """Each thread's accesses to a counter, from the records of one event:
    a dict from the thread ID to (times, instructions, values), the value
    of each the low 32 bits of AX (int32: the counter is an int)."""
    ax = records.registers.index("ax")
    return {tid: (times, ips, regs[ax].astype(numpy.int32))
            for (e, tid), (times, ips, regs) in records.threads.items() if e == event}


def write_counter(path, threads):
    """A file of one event's records of a counter, `threads` from the
    thread ID to (times, instructions, values): for the tests."""
    write_records(path, {(0, tid): (times, ips, [values]) for tid, (times, ips, values) in threads.items()})


def worker_ids(threads):
    """The worker threads' IDs, in the order the workers began: every
    thread but the main one, which starts them and reads the counter once
    at the end, and so is the one whose first record is the latest."""
    def first(t):
        return int(threads[t][0][0]) if len(threads[t][0]) else -1

    if len(threads) < 2:
        return list(threads)
    main = max(threads, key=lambda t: (first(t), t))
    return sorted((t for t in threads if t != main), key=lambda t: (first(t), t))


def workers_of(threads):
    """The worker threads' records, in the order the workers began (see
    worker_ids)."""
    return [threads[t] for t in worker_ids(threads)]


def short_of(workers, made):
    """The sentence for records that hold fewer of a worker's accesses than
    it made (a loop that ran before the breakpoint was on it, or records
    lost): a run to record again, not a fault in the records; None where
    each worker's are all there.  Fewer than two workers in the records is
    such a run too: the other's accesses are all missing."""
    if len(workers) < 2:
        return f"the records hold the accesses of {'1 worker' if workers else 'no worker'}, not of the 2 that ran"
    for n, (times, _, _) in enumerate(workers, 1):
        if len(times) < made // 2 * 2:
            return f"worker {n}'s records hold {len(times):,} accesses, fewer than the {made // 2 * 2:,} it made"
    return None


def check_counter(workers, made):
    """What makes the records other than two workers' loads and stores of
    the counter, made increments in all, each store its load plus one: a
    list of sentences, empty when there is nothing.  Each worker's first
    access is a load, and its instruction is the load's."""
    if len(workers) != 2:
        return [f"the records show {len(workers)} workers, not 2"]
    problems = []
    for n, (_, ips, values) in enumerate(workers, 1):
        if len(ips) == 0:
            problems.append(f"worker {n} made no access")
            continue
        is_load = ips == ips[0]
        loads = int(is_load.sum())
        stores = len(ips) - loads
        if loads != made // 2 or stores != made // 2:
            problems.append(f"worker {n} made {loads:,} loads and {stores:,} stores, not {made // 2:,} of each")
        if (is_load != (numpy.arange(len(ips)) % 2 == 0)).any():
            problems.append(f"worker {n}'s loads and stores do not alternate")
            continue
        pairs = len(values) // 2
        if (values[1:2 * pairs:2] != values[0:2 * pairs:2] + 1).any():
            problems.append(f"worker {n} stored a value other than what it loaded plus one")
    return problems


# The order ---------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Order:
    """The accesses in one order the records allow: see the module's
    docstring for each field."""
    worker: numpy.ndarray
    kind: numpy.ndarray
    instructions: numpy.ndarray
    instruction: numpy.ndarray
    value: numpy.ndarray
    time: numpy.ndarray
    before_low: numpy.ndarray
    before_high: numpy.ndarray
    others_low: numpy.ndarray
    others_high: numpy.ndarray
    broken: int
    moved: int
    largest_break: int
    ranges: tuple = None
    largest_range: tuple = None

    def __len__(self):
        return len(self.worker)

    @property
    def ip(self):
        """Each access's instruction address."""
        return self.instructions[self.instruction]


class NoOrder(Exception):
    """No order that the records allow: the sentence says where no order
    goes on, naming only what no order can fit."""


@dataclasses.dataclass(frozen=True)
class Accesses:
    """Two workers' accesses as the search takes them: for each worker,
    arrays in the order it made them (time, object, before, after), and for
    each object its value at the start (UNKNOWN where no record gives
    it)."""
    time: tuple
    object: tuple
    before: tuple
    after: tuple
    start: tuple


def counter_accesses(workers):
    """The two workers' records of a counter (each (times, ips, values), a
    load then a store and so on) as the search takes them: a load's value
    is the counter before and after it, a store's after it; the counter
    starts at 0.  A store's unknown value before it is made only as the
    search reads it."""
    def before(values):
        # int64 first: an int32 column would take UNKNOWN as 0.
        return lambda: numpy.where(numpy.arange(len(values)) % 2 == 0, values.astype(numpy.int64), UNKNOWN)

    return Accesses(time=tuple(w[0] for w in workers), object=(None, None),
                    before=tuple(before(w[2]) for w in workers), after=tuple(w[2] for w in workers), start=(0,))


@dataclasses.dataclass
class Search:
    """What the search found: the worker (0 or 1) of each access in the
    order chosen, with the ranges over every order the records allow, in
    that order; how far the order chosen is from the time stamps; and for
    each class of stores asked for, (fewest, most) stores and (least,
    most) sum of their gaps over those orders, and the least and most
    largest gap (None where no order has a store)."""
    worker: numpy.ndarray
    before_low: numpy.ndarray
    before_high: numpy.ndarray
    placed_low: numpy.ndarray
    placed_high: numpy.ndarray
    broken: int
    moved: int
    largest_break: int
    classes: tuple
    largest_gap: tuple


MAGIC_IN, MAGIC_OUT = b"ORDERIN1", b"ORDEROUT"
LOWEST, HIGHEST = numpy.iinfo(numpy.int64).min + 1, numpy.iinfo(numpy.int64).max


def search(accesses, orderaccesses, final=None, slack=0, classes=(), values=numpy.int64):
    """Runs tools/orderaccesses on the accesses: the order the records
    allow, ending with object 0 at `final` where it is given, that breaks
    the fewest time stamps, and the ranges over all of them; `classes`
    are ranges of the stores' gap (the value before less the value written
    plus one), None for no bound; the ranges of values come as `values`
    (an int32 for a counter, whose values an int holds).  Raises NoOrder
    where there is none, with what orderaccesses said: "stuck I J" or "end
    V...".  Its output goes to a file of its own, unnamed, and is read a
    column at a time."""
    return search_found(search_started(accesses, orderaccesses, final, slack, classes, values))


@dataclasses.dataclass
class Searching:
    """A search that search_started began and search_found ends: what it
    holds is no access but their counts, so that the accesses can be let
    go while it runs."""
    proc: subprocess.Popen
    out: object
    n: tuple
    classes: tuple
    values: type


def search_started(accesses, orderaccesses, final=None, slack=0, classes=(), values=numpy.int64):
    """The search's first half: orderaccesses started and the accesses
    written to it (search says what it does)."""
    n = (len(accesses.time[0]), len(accesses.time[1]))
    bounds = []
    for low, high in classes:
        bounds += [LOWEST if low is None else low, HIGHEST if high is None else high]
    head = numpy.array([len(accesses.start), slack, UNKNOWN if final is None else final, n[0], n[1],
                        *accesses.start, len(classes), *bounds], dtype=numpy.int64)
    out = tempfile.TemporaryFile()
    try:
        proc = subprocess.Popen([orderaccesses], stdin=subprocess.PIPE, stdout=out, stderr=subprocess.PIPE)
    except BaseException:
        out.close()
        raise
    try:
        proc.stdin.write(MAGIC_IN)
        proc.stdin.write(memoryview(head))
        for w in (0, 1):
            columns = (accesses.time[w], accesses.before[w], accesses.after[w])
            if len(accesses.start) == 2:
                columns = (accesses.object[w],) + columns
            for column in columns:
                # A column made here, as a store's unknown value before
                # it, is made as it is written.
                column = column() if callable(column) else column
                proc.stdin.write(memoryview(numpy.ascontiguousarray(column, dtype=numpy.int64)))
                del column
        proc.stdin.close()
    except BrokenPipeError:
        pass
    return Searching(proc, out, n, tuple(classes), values)


def search_found(searching):
    """The search's second half: what orderaccesses found, once it ends, as
    a Search (search says what it is)."""
    proc, out, n, classes = searching.proc, searching.out, searching.n, searching.classes
    with out:
        err = proc.stderr.read().decode(errors="replace").strip()
        proc.stderr.close()
        status = proc.wait()
        if status == 3:
            raise NoOrder(err)
        size = os.fstat(out.fileno()).st_size
        out.seek(0)
        if status != 0 or out.read(8) != MAGIC_OUT:
            raise OSError(f"orderaccesses ended with status {status}: {err}")
        total = n[0] + n[1]
        head = numpy.fromfile(out, dtype=numpy.int64, count=4 + 4 * len(classes) + 2)
        columns = []
        for dtype in (numpy.int8, numpy.int64, numpy.int64, numpy.int32, numpy.int32):
            column = numpy.fromfile(out, dtype=dtype, count=total)
            if dtype == numpy.int64 and searching.values != numpy.int64:
                # An unknown value stays the lowest the type holds.
                column = numpy.where(column == UNKNOWN, numpy.iinfo(searching.values).min,
                                     column).astype(searching.values)
            columns.append(column)
            del column
        if int(head[0]) != total or out.tell() != size:
            raise OSError(f"orderaccesses wrote {size} bytes for {total} accesses")
    tallies = head[4:].tolist()
    found = tuple((tuple(tallies[4 * q:4 * q + 2]), tuple(tallies[4 * q + 2:4 * q + 4])) for q in range(len(classes)))
    largest = tuple(None if v == UNKNOWN else v for v in tallies[-2:])
    return Search(*columns, broken=int(head[1]), moved=int(head[2]), largest_break=int(head[3]),
                  classes=found, largest_gap=largest)


def in_order(columns, worker, dtype=None):
    """Each worker's own column (a pair of arrays, in the order it made
    them) laid out in the order whose worker (0 or 1) at each place is
    `worker`."""
    out = numpy.empty(len(worker), dtype=dtype or numpy.result_type(columns[0], columns[1]))
    for w in (0, 1):
        out[worker == w] = columns[w]
    return out


def instructions_of(ips, worker):
    """The distinct instruction addresses of two workers' accesses, and the
    index of each access's in the order whose worker at each place is
    `worker`.  A loop makes its accesses at a few instructions: where each
    worker's loads are at one and its stores at another, they are found
    without sorting millions."""
    few = []
    for ip in ips:
        few += [int(ip[0])] if len(ip) else []
        few += [int(ip[1])] if len(ip) > 1 else []
    few = sorted(set(few))
    if all((ip[0::2] == ip[0]).all() and (ip[1::2] == ip[1 % len(ip)]).all() for ip in ips if len(ip)):
        index = [numpy.searchsorted(few, ip).astype(numpy.int8) for ip in ips]
        return numpy.array(few, dtype=numpy.int64), in_order(index, worker, numpy.int8)
    instructions, instruction = numpy.unique(in_order(ips, worker), return_inverse=True)
    return instructions, instruction.astype(numpy.int32)


def others_stores(worker, placed_low, placed_high, is_store):
    """For each access in the order, the fewest and most of the other
    worker's stores before it, from the fewest and most of its accesses
    and where its stores are (is_store, each worker's own, in the order it
    made them)."""
    low = numpy.empty(len(worker), dtype=numpy.int32)
    high = numpy.empty(len(worker), dtype=numpy.int32)
    for w in (0, 1):
        mine = worker == w
        # stores_before[k]: how many of the other's stores are among its
        # first k accesses.
        stores_before = numpy.zeros(len(is_store[1 - w]) + 1, dtype=numpy.int32)
        numpy.cumsum(is_store[1 - w], dtype=numpy.int32, out=stores_before[1:])
        low[mine] = stores_before[placed_low[mine]]
        high[mine] = stores_before[placed_high[mine]]
    return low, high


# The classes of stores' gaps (the counter before less the value written
# plus one) that the search tallies: the erases by size, then the stores
# that gave back.
CLASSES = tuple((smallest, largest) for smallest, largest, _ in GROUPS) + ((None, -1),)


def find_order(workers, printed, orderaccesses, slack=0):
    """The order of two workers' loads and stores of a counter (each
    (times, ips, values), as check_counter takes them) that the records
    allow, ends with `printed`, and breaks the fewest time stamps: an
    Order.  Raises NoOrder where the records allow none."""
    return order_found(order_started(workers, printed, orderaccesses, slack), workers)


def order_started(workers, printed, orderaccesses, slack=0):
    """find_order's first half: the search begun on the workers' records,
    which may be let go while it runs (a Searching)."""
    return search_started(counter_accesses(workers), orderaccesses, final=printed, slack=slack, classes=CLASSES,
                          values=numpy.int32)


def order_found(searching, workers):
    """find_order's second half: the Order, once the search that
    order_started began on these workers' records ends."""
    return order_of(search_found(searching), list(workers))


def order_of(found, workers):
    """The Order that a search found (a Search) of these workers' records:
    `workers` a list, whose records are let go as they are laid out in the
    order (it is left empty), or a function that reads that list, called
    once the search's columns that the order does not keep are let go."""
    ranges = []
    for (stores, gaps), (smallest, _) in zip(found.classes, CLASSES):
        # The stores that gave back have gaps below 0: what they gave back
        # is the sum's opposite.
        ranges.append((stores, gaps if smallest is not None else (-gaps[1], -gaps[0])))
    largest = tuple(0 if g is None else max(0, g) for g in found.largest_gap)
    # Each column is made in turn, and what it was made from let go, so
    # that millions of accesses are held as few times as can be.
    worker = found.worker
    is_store = [numpy.arange(int((worker == w).sum())) % 2 == 1 for w in (0, 1)]
    others_low, others_high = others_stores(worker, found.placed_low, found.placed_high, is_store)
    found.placed_low = found.placed_high = None
    if callable(workers):
        workers = workers()
    instructions, instruction = instructions_of([w[1] for w in workers], worker)
    workers[:] = [(times, None, values) for times, _, values in workers]
    kind = in_order(is_store, worker, numpy.int8)
    del is_store
    value = in_order([w[2] for w in workers], worker, numpy.int32)
    workers[:] = [(times, None, None) for times, _, _ in workers]
    times = in_order([w[0] for w in workers], worker)
    workers.clear()
    times -= times.min() if len(times) else 0
    return Order(
        worker=(worker + 1).astype(numpy.int8), kind=kind, instructions=instructions, instruction=instruction,
        value=value, time=times, before_low=found.before_low, before_high=found.before_high,
        others_low=others_low, others_high=others_high,
        broken=found.broken, moved=found.moved, largest_break=found.largest_break,
        ranges=tuple(ranges), largest_range=largest)


# The account -------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Group:
    label: str
    smallest: int
    largest: object
    stores: int
    increments: int
    stores_low: int
    stores_high: int
    increments_low: int
    increments_high: int


@dataclasses.dataclass(frozen=True)
class Episode:
    store: int
    load: int
    worker: int
    loaded: int
    written: int
    over: int
    erased: int
    between: numpy.ndarray
    stores_low: int
    stores_high: int


@dataclasses.dataclass(frozen=True)
class Account:
    order: Order
    before: numpy.ndarray
    after: numpy.ndarray
    erased: numpy.ndarray
    given_back: numpy.ndarray
    load_of: numpy.ndarray
    sure: numpy.ndarray
    made: int
    final: int
    lost: int
    erased_total: int
    given_back_total: int
    groups: tuple
    largest_low: int
    largest_high: int
    largest: object
    typical: object
    handful: dict


def standing(order):
    """The counter just before and just after each access of the order:
    the value of the latest store before it, 0 before any.  The two are
    views of one array, the counter before the first access and after
    each (what stands before an access stood after the one before it)."""
    stores = order.kind == STORE
    # The positions in 32 bits, as load_of's are.
    latest = numpy.arange(len(order), dtype=numpy.int32)
    latest[~stores] = 0
    latest = numpy.maximum.accumulate(latest) if len(order) else latest
    counter = numpy.zeros(len(order) + 1, dtype=numpy.int32)
    numpy.take(order.value, latest, out=counter[1:], mode="clip")
    del latest
    # Up to the first store the counter holds its start value.
    first = int(numpy.argmax(stores)) if stores.any() else len(order)
    counter[1:first + 1] = 0
    return counter[:-1], counter[1:]


def loads_of(order):
    """For each store, the position of its worker's access just before it
    (its load); -1 for a load."""
    load_of = numpy.full(len(order), -1, dtype=numpy.int32)
    for w in (1, 2):
        mine = numpy.flatnonzero(order.worker == w)
        stores = order.kind[mine] == STORE
        # Each worker's accesses alternate, a load first: a store's load
        # is the worker's access before it.
        load_of[mine[1:][stores[1:]]] = mine[:-1][stores[1:]]
    return load_of


def in_group(erased, smallest, largest):
    return (erased >= smallest) & (True if largest is None else erased <= largest)


def episode(order, before, erased, store, load):
    """The episode of one store: its load, the other worker's accesses
    between them, and what it erased."""
    between = numpy.arange(load + 1, store)
    between = between[order.worker[between] != order.worker[store]]
    return Episode(store=int(store), load=int(load), worker=int(order.worker[store]),
                   loaded=int(order.value[load]), written=int(order.value[store]), over=int(before[store]),
                   erased=int(erased[store]), between=between,
                   stores_low=int(order.others_low[store]) - int(order.others_high[load]),
                   stores_high=int(order.others_high[store]) - int(order.others_low[load]))


def largest_heading(acc):
    """The heading of the largest erase's episode: "The largest erase"
    where every order the records allow has that largest erase, else what
    it is, the largest that every order agrees on."""
    if acc.largest_low == acc.largest_high == acc.largest.erased:
        return "The largest erase"
    return "The largest erase that every order agrees on"


def account(order, made):
    """The account of one order: see the module's docstring."""
    # Each column made while as few others are held as can be: the loads
    # first, whose search makes columns of its own.
    load_of = loads_of(order)
    before, after = standing(order)
    stores = order.kind == STORE
    # Each store's gap, then in the same array what it gave back.
    gap = numpy.subtract(before, order.value, dtype=numpy.int32)
    gap += 1
    gap[~stores] = 0
    erased = numpy.maximum(gap, 0)
    given_back = numpy.maximum(numpy.negative(gap, out=gap), 0, out=gap)
    del gap
    # A store is sure where every order the records allow gives it the
    # same counter before it.
    sure = (order.before_low == order.before_high) | ~stores
    final = int(after[-1]) if len(order) else 0

    # Each group's range over every order the records allow: from the
    # search where it counted them, else bounds from each store's own range
    # (a store sure of its counter counts at both ends, one that could be
    # of the group at the top).
    groups = []
    for q, (smallest, largest, label) in enumerate(GROUPS + ((1, None, GAVE_BACK),)):
        mine = erased if label != GAVE_BACK else given_back
        now = stores & in_group(mine, smallest, largest)
        if order.ranges is not None:
            (low, high), (increments_low, increments_high) = order.ranges[q]
        else:
            low_gap = numpy.where(stores, order.before_low - order.value + 1, 0)
            high_gap = numpy.where(stores, order.before_high - order.value + 1, 0)
            if label == GAVE_BACK:
                some = stores & (low_gap < 0)
                increments_high = int(numpy.maximum(-low_gap, 0).sum())
            else:
                some = stores & (high_gap >= smallest) & (True if largest is None else low_gap <= largest)
                increments_high = int(numpy.where(some, numpy.clip(high_gap, smallest, largest), 0).sum())
            low, high = int((now & sure).sum()), int(some.sum())
            increments_low = int(mine[now & sure].sum())
        groups.append(Group(label, smallest, largest, int(now.sum()), int(mine[now].sum()),
                            int(low), int(high), int(increments_low), int(increments_high)))

    if order.largest_range is not None:
        largest_low, largest_high = order.largest_range
    else:
        largest_low = int(max(0, numpy.where(stores, order.before_low - order.value + 1, 0).max(initial=0)))
        largest_high = int(max(0, numpy.where(stores, order.before_high - order.value + 1, 0).max(initial=0)))

    chosen = numpy.flatnonzero(stores & sure & (erased > 0))
    largest = typical = None
    handful = {}
    if len(chosen):
        top = chosen[numpy.argmax(erased[chosen])]
        largest = episode(order, before, erased, top, load_of[top])
        sizes, counts = numpy.unique(erased[chosen], return_counts=True)
        common = int(sizes[numpy.argmax(counts)])
        if common != largest.erased:
            first = chosen[numpy.argmax(erased[chosen] == common)]
            typical = episode(order, before, erased, first, load_of[first])
        for smallest, largest_size, label in GROUPS:
            of = chosen[in_group(erased[chosen], smallest, largest_size)]
            handful[label] = tuple(episode(order, before, erased, s, load_of[s]) for s in of[:5])
    return Account(order=order, before=before, after=after, erased=erased, given_back=given_back,
                   load_of=load_of, sure=sure, made=made, final=final, lost=made - final,
                   erased_total=int(erased.sum()), given_back_total=int(given_back.sum()),
                   groups=tuple(groups), largest_low=largest_low, largest_high=largest_high,
                   largest=largest, typical=typical, handful=handful)
