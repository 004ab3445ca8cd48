"""make stepthrough's report on guardedtally's records: its counter and its
semaphore's word, each watched by a hardware breakpoint of its own, put in
one order (accesses.py's search) and told as what the word shows: each
worker's wait taking it from 1 to 0 before its load of the counter, its
post giving it back after its store, and every access to the counter made
by the worker that holds the word.

The word is the 64 bits at the start of the sem_t: the semaphore's value
in the low 32 and the number of waiters in the high 32.  The records give
the registers after each access, and which register holds the word's value
follows from the instruction: read from the file the program mapped there
(objdump), as the processor ran it.  A load's destination holds the value;
a compare-and-exchange leaves the value before it in AX, and the value it
wrote, where ZF says it did, in its source; an exchange-and-add leaves the
value before it in its source and does not give the value after it, which
is then the next access's reading of it."""

import dataclasses
import os
import re
import struct
import subprocess

import numpy

from . import accesses
from .accesses import COUNTER, LOAD, SEMAPHORE, STORE, UNKNOWN, UPDATE
from .common import Malformed
from .stepthrough import SHORT, digits, microseconds, plural, printed_total, whole_number, words_of, write_rows, wrapped

# The registers that the records can give, by the names the instructions
# use for their 64 bits, and ZF's bit in FLAGS.
WIDE = {"rax": "ax", "rbx": "bx", "rcx": "cx", "rdx": "dx", "rsi": "si", "rdi": "di", "rbp": "bp",
        **{f"r{n}": f"r{n}" for n in range(8, 16)}}
ZF = 1 << 6


@dataclasses.dataclass(frozen=True)
class Instruction:
    """What an instruction did to the word: its kind (LOAD, STORE or
    UPDATE), the register that holds the value before it (or None), the one
    that holds the value after it (or None), and whether that holds only
    where ZF is set (a compare-and-exchange: else the value after is the
    value before); `text` is objdump's."""
    kind: int
    before: object
    after: object
    exchanged: bool
    text: str


def elf_address(path, offset):
    """The address in the ELF file at `path` of the byte at `offset`: from
    its program headers (64-bit, little-endian), the loaded segment that
    holds it."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
            raise Malformed(path, "not a 64-bit little-endian ELF file")
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    for k in range(phnum):
        kind, _, p_offset, p_vaddr, _, p_filesz = struct.unpack_from("<IIQQQQ", table, k * phentsize)
        if kind == 1 and p_offset <= offset < p_offset + p_filesz:
            return offset - p_offset + p_vaddr
    raise Malformed(path, f"no loaded segment holds offset {offset:#x}")


def register(name):
    """The record's register behind an operand such as %rax, or None: only
    a register's 64 bits hold the whole word."""
    name = name.strip().lstrip("%")
    return WIDE.get(name)


def operands(text):
    """An instruction's operands, split at the commas outside parentheses."""
    parts, depth, current = [], 0, ""
    for c in text:
        if c == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        depth += c == "("
        depth -= c == ")"
        current += c
    if current.strip():
        parts.append(current.strip())
    return parts


def instruction_of(text):
    """What objdump's text of one instruction (AT&T syntax) did to the word
    it accessed."""
    words = text.split(None, 1)
    mnemonic = words[0] if words else ""
    rest = words[1] if len(words) > 1 else ""
    if mnemonic == "lock":
        words = rest.split(None, 1)
        mnemonic, rest = (words[0], words[1] if len(words) > 1 else "") if words else ("", "")
    args = operands(re.sub(r"\s+#.*$", "", rest))
    base = re.sub(r"[bwlq]$", "", mnemonic) if mnemonic not in ("mov",) else mnemonic
    memory = [a for a in args if "(" in a]
    if base == "mov" and len(args) == 2 and "(" in args[0] and "(" not in args[1]:
        reg = register(args[1])
        return Instruction(LOAD, reg, reg, False, text)
    if base == "mov" and len(args) == 2 and "(" in args[1]:
        return Instruction(STORE, None, register(args[0]), False, text)
    if base == "cmpxchg" and len(args) == 2 and memory:
        return Instruction(UPDATE, "ax", register(args[0]), True, text)
    if base == "xadd" and len(args) == 2 and memory:
        return Instruction(UPDATE, register(args[0]), None, False, text)
    if memory and base in ("add", "sub", "inc", "dec", "and", "or", "xor", "xchg", "neg", "not"):
        return Instruction(UPDATE, None, None, False, text)
    # Any other instruction only read it, into no register that tells.
    return Instruction(LOAD, None, None, False, text)


SYMBOLS = {}


def symbols_of(path):
    """The addresses of the functions that the file at `path` defines in
    its dynamic symbol table, sorted."""
    if path not in SYMBOLS:
        out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True,
                             timeout=60, env=dict(os.environ, LC_ALL="C")).stdout
        SYMBOLS[path] = sorted(int(f[0], 16) for f in (line.split() for line in out.splitlines())
                               if len(f) == 3 and f[1] in "Tt")
    return SYMBOLS[path]


def disassembled(path, address):
    """objdump's text of the instruction that ends at `address` in the file
    at `path` (the trap's address is the next instruction's): disassembled
    from the nearest symbol before it, so that the instructions are read
    from one that begins where objdump begins."""
    start = max((at for at in symbols_of(path) if at < address), default=0)
    out = subprocess.run(["objdump", "-d", "-w", f"--start-address={start:#x}", f"--stop-address={address + 1:#x}",
                          path], capture_output=True, text=True, check=True, timeout=60,
                         env=dict(os.environ, LC_ALL="C")).stdout
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t(.*)$", line)
        if m and int(m.group(1), 16) + len(m.group(2).split()) == address:
            return m.group(3).strip()
    raise Malformed(path, f"no instruction ends at {address:#x}")


def decode(records, ips):
    """What each instruction address of `ips` did to the word: from the
    executable mapping that holds it."""
    found = {}
    for ip in ips:
        mapping = None
        for m in records.mappings:
            if m.prot & 4 and m.start <= ip < m.start + m.length:
                mapping = m
        if mapping is None or not mapping.path.startswith("/"):
            raise Malformed(mapping.path if mapping else "the records", f"no file mapped at {ip:#x}")
        found[ip] = instruction_of(disassembled(mapping.path, elf_address(mapping.path,
                                                                         ip - mapping.start + mapping.offset)))
    return found


@dataclasses.dataclass(frozen=True)
class GuardedOrder:
    """guardedtally's accesses in one order the records allow: arrays of
    one entry per access (see accesses.py's docstring), and the order's
    distance from the time stamps."""
    worker: numpy.ndarray
    object: numpy.ndarray
    kind: numpy.ndarray
    ip: numpy.ndarray
    before: numpy.ndarray
    value: numpy.ndarray
    time: numpy.ndarray
    before_low: numpy.ndarray
    before_high: numpy.ndarray
    broken: int
    moved: int
    largest_break: int

    def __len__(self):
        return len(self.worker)


def word_accesses(records, instructions, registers, times, ips, regs):
    """One worker's accesses to the word: each one's kind and its value
    before and after it, from the registers its instruction tells of."""
    n = len(times)
    kind = numpy.empty(n, dtype=numpy.int8)
    before = numpy.full(n, UNKNOWN, dtype=numpy.int64)
    after = numpy.full(n, UNKNOWN, dtype=numpy.int64)
    column = {name: regs[k] for k, name in enumerate(registers) if regs[k] is not None}
    flags = column.get("flags")
    for ip, ins in instructions.items():
        at = ips == ip
        kind[at] = ins.kind
        if ins.before in column:
            before[at] = column[ins.before][at]
        if ins.after in column:
            after[at] = column[ins.after][at]
        if ins.exchanged:
            # A compare-and-exchange that failed left the word as it was.
            failed = at & ((flags & ZF) == 0) if flags is not None else at
            after[failed] = before[failed] if flags is not None else UNKNOWN
    return kind, before, after


def word_instructions(records):
    """What each instruction that accessed the word (event 1) did to it."""
    ips = sorted({int(ip) for (e, _), columns in records.threads.items() if e == 1 for ip in numpy.unique(columns[1])})
    return decode(records, ips)


def needed(instructions):
    """The registers that tell the word's values for these instructions,
    and AX, the counter's."""
    names = {"ax", "flags"}
    for ins in instructions.values():
        names.update(r for r in (ins.before, ins.after) if r)
    return tuple(sorted(names))


def find_guarded_order(records, printed, made, orderaccesses, word, instructions=None):
    """The order of guardedtally's two workers' accesses to its counter
    (event 0) and its semaphore's word (event 1, at `word`) that the records
    allow, ends with `printed`, and breaks the fewest time stamps, with its
    problems: (GuardedOrder or None, list of sentences); (None, None) where
    the records hold fewer of the counter's accesses than were made.  The
    records are let go once laid out for the search, where the caller
    holds them no more."""
    problems = []
    mapped = [m for m in records.mappings if m.path.startswith("/dev/shm/sem.")]
    if not mapped:
        problems.append("the records show no semaphore mapped")
    elif mapped[-1].start != word:
        problems.append(f"the semaphore was mapped at {mapped[-1].start:#x}, not at the word watched, {word:#x}")
    counters = accesses.counter_threads(records, 0)
    words = {tid: columns for (e, tid), columns in records.threads.items() if e == 1}
    tids = accesses.worker_ids(counters)
    if problems:
        return None, problems
    if len(tids) <= 2 and accesses.short_of([counters[t] for t in tids], made):
        return None, None
    problems += accesses.check_counter([counters[t] for t in tids], made)
    if problems:
        return None, problems
    if instructions is None:
        instructions = word_instructions(records)

    def columns_of(tid):
        """One worker's accesses to both objects, in the order of their
        times."""
        times, ips_c, values = counters[tid]
        loads = numpy.arange(len(values)) % 2 == 0
        if tid in words:
            wt, wi, wr = words[tid]
            kind, before, after = word_accesses(records, instructions, records.registers, wt, wi, wr)
        else:
            wt = wi = numpy.empty(0, dtype=numpy.int64)
            kind = numpy.empty(0, dtype=numpy.int8)
            before = after = numpy.empty(0, dtype=numpy.int64)
        time = numpy.concatenate((times, wt))
        # The two events' records of one thread, in the order of their
        # times; a counter's access first where a time is the same.
        at = numpy.argsort(time, kind="stable")
        return dict(
            time=time[at],
            object=numpy.concatenate((numpy.zeros(len(times), numpy.int8), numpy.ones(len(wt), numpy.int8)))[at],
            kind=numpy.concatenate((numpy.where(loads, LOAD, STORE).astype(numpy.int8), kind))[at],
            ip=numpy.concatenate((ips_c, wi))[at],
            before=numpy.concatenate((numpy.where(loads, values.astype(numpy.int64), UNKNOWN), before))[at],
            after=numpy.concatenate((values.astype(numpy.int64), after))[at])

    columns = [columns_of(tid) for tid in tids]
    # The records are in the columns now: where the caller holds no other
    # reference to them, they go before the search.
    del records, counters, words, columns_of
    found = accesses.search(
        accesses.Accesses(time=tuple(c["time"] for c in columns), object=tuple(c["object"] for c in columns),
                          before=tuple(c["before"] for c in columns), after=tuple(c["after"] for c in columns),
                          start=(0, UNKNOWN)),
        orderaccesses, final=printed)
    worker = found.worker

    def laid(name):
        return accesses.in_order([columns[0][name], columns[1][name]], worker)

    value = laid("after")
    obj = laid("object")
    before = laid("before")
    # The word's value after an access that does not give it is the next
    # access's reading of it.
    on_word = numpy.flatnonzero(obj == SEMAPHORE)
    for k in range(len(on_word) - 2, -1, -1):
        if value[on_word[k]] == UNKNOWN:
            value[on_word[k]] = before[on_word[k + 1]]
    times = laid("time")
    order = GuardedOrder(worker=(worker + 1).astype(numpy.int8), object=obj, kind=laid("kind"), ip=laid("ip"),
                         before=before, value=value, time=times - times.min(), before_low=found.before_low,
                         before_high=found.before_high, broken=found.broken, moved=found.moved,
                         largest_break=found.largest_break)
    return order, []


@dataclasses.dataclass(frozen=True)
class Guarded:
    """What guardedtally's order shows: `waits` and `posts` (the updates
    that took the word's value from 1 to 0, and from 0 to 1, by worker),
    `outside` (the positions of counter accesses made by a worker that did
    not hold the word), `values` (the word's values seen, low 32 bits),
    `loads_stale` (loads of the counter that did not read the latest
    store) and `between` (stores that fell between another worker's load
    and its store)."""
    order: GuardedOrder
    waits: dict
    posts: dict
    outside: numpy.ndarray
    values: tuple
    counter: int
    between: int


def guarded_account(order):
    """The word's account of one guarded order: who held it at each access
    to the counter (the worker whose update took its value from 1 to 0,
    until an update gave it back), the updates that took and gave it back,
    and the stores that fell between a worker's load and its store."""
    on_word = order.object == SEMAPHORE
    known = on_word & (order.before != UNKNOWN) & (order.value != UNKNOWN)
    before = order.before & 0xFFFFFFFF
    after = order.value & 0xFFFFFFFF
    updates = known & (order.kind == UPDATE)
    takes = updates & (before == 1) & (after == 0)
    gives = updates & (before == 0) & (after == 1)
    latest = numpy.maximum.accumulate(numpy.where(takes | gives, numpy.arange(len(order)), -1))
    holder = numpy.where((latest >= 0) & takes[numpy.maximum(latest, 0)], order.worker[numpy.maximum(latest, 0)], 0)
    on_counter = ~on_word
    outside = numpy.flatnonzero(on_counter & (holder != order.worker))
    # The counter's stores before each of its accesses, and each store's
    # load: its worker's access to the counter before it.
    stores = on_counter & (order.kind == STORE)
    stores_before = numpy.cumsum(stores) - stores
    between = 0
    for w in (1, 2):
        mine = numpy.flatnonzero(on_counter & (order.worker == w))
        theirs = stores[mine[1:]]
        between += int((stores_before[mine[1:]][theirs] - stores_before[mine[:-1]][theirs]).sum())
    last = numpy.flatnonzero(stores)
    return Guarded(order=order, waits={w: int((takes & (order.worker == w)).sum()) for w in (1, 2)},
                   posts={w: int((gives & (order.worker == w)).sum()) for w in (1, 2)}, outside=outside,
                   values=tuple(numpy.unique(after[known]).tolist()),
                   counter=int(order.value[last[-1]]) if len(last) else 0, between=between)


HEADER = "time_us\tworker\tobject\taccess\tvalue\tcounter_after\n"
KINDS = {LOAD: "load", STORE: "store", UPDATE: "update"}


def write_guarded(path, g):
    """The guarded order as a table, a row an access: its time in µs from
    the first record, its worker, its object (counter or semaphore), its
    kind, its value (for the word, the word's after the access) and the
    counter after it."""
    order = g.order
    stores = (order.object == COUNTER) & (order.kind == STORE)
    latest = numpy.maximum.accumulate(numpy.where(stores, numpy.arange(len(order)), -1))
    counter = numpy.where(latest >= 0, order.value[numpy.maximum(latest, 0)], 0)
    with open(path, "wb") as f:
        f.write(HEADER.encode())
        write_rows(f, [(microseconds, order.time), (digits, order.worker),
                       (lambda o: words_of(("counter", "semaphore"), o), order.object),
                       (lambda k: words_of(tuple(KINDS[k] for k in sorted(KINDS)), k), order.kind),
                       (digits, order.value), (digits, counter)])


def shown(g, few=12):
    """A few lines of the order where the semaphore lets the other worker
    in: the first post after which the other worker's wait takes the
    word."""
    order = g.order
    turn = None
    last_post = None
    for i in range(len(order)):
        if order.object[i] != SEMAPHORE or order.kind[i] != UPDATE or order.before[i] == UNKNOWN:
            continue
        before, after = int(order.before[i]) & 0xFFFFFFFF, int(order.value[i]) & 0xFFFFFFFF
        if before == 0 and after == 1:
            last_post = i
        elif before == 1 and after == 0 and last_post is not None and order.worker[i] != order.worker[last_post]:
            turn = last_post
            break
    if turn is None:
        return []
    lines = []
    for i in range(max(0, turn - few // 2), min(len(order), turn + few)):
        obj = "counter" if order.object[i] == COUNTER else "semaphore"
        value = int(order.value[i])
        if order.object[i] == SEMAPHORE:
            told = f"value {value & 0xFFFFFFFF}, {plural(value >> 32, 'waiter')}"
        else:
            told = str(value)
        lines.append(f"  {order.time[i] / 1000:14,.1f} µs  worker {order.worker[i]}  {obj:9}  "
                     f"{KINDS[int(order.kind[i])]:6}  {told}")
    return lines


def guarded(records_path, printed_out, made_text, word_text, out, orderaccesses):
    """guardedtally's records, added to the step-through: guarded.tsv, and
    its lines in stepthrough.txt.  Returns 1 where the records show the
    semaphore letting a worker at the counter without the word, or an
    update lost."""
    made = whole_number(printed_out, made_text, "the increments made")
    if not re.fullmatch(r"0x[0-9a-f]+", word_text):
        raise Malformed(printed_out, f"the word's address is {word_text!r}, not a hexadecimal number")
    word = int(word_text, 16)
    printed = printed_total(printed_out)
    # The records read twice: first for the instructions, then with only
    # the registers that they name.
    records = accesses.read_records(records_path, keep=("ax",))
    instructions = word_instructions(records) if records.mappings else {}
    records = None
    problems = []
    try:
        # The records handed over as they are read, so that they go once
        # they are laid out for the search.
        order, problems = find_guarded_order(accesses.read_records(records_path, keep=needed(instructions)), printed,
                                             made, orderaccesses, word, instructions)
    except accesses.NoOrder as e:
        order, problems = None, [f"no order fits the records ({e})"]
    if problems is None:
        print("stepthrough: guardedtally's records hold fewer accesses than it made")
        return SHORT
    if order is not None:
        g = guarded_account(order)
        if len(g.outside):
            i = int(g.outside[0])
            problems.append(f"{plural(len(g.outside), 'access', 'accesses')} to the counter by a worker that did not "
                            f"hold the word, the first worker {order.worker[i]}'s at {order.time[i] / 1000:,.1f} µs")
        if g.counter != printed:
            problems.append(f"the last store was {g.counter}, the program printed {printed}")
        if printed != made:
            problems.append(f"{made - printed:,} of its {made:,} increments were lost")
        if sum(g.waits.values()) != made or sum(g.posts.values()) != made:
            problems.append(f"the word was taken {plural(sum(g.waits.values()), 'time')} and given back "
                            f"{plural(sum(g.posts.values()), 'time')}, not once per increment")
    if problems:
        text = "\n" + "".join(f"PROBLEM: {line}\n" for p in ["guardedtally, recorded the same way:"] + problems
                              for line in wrapped(p))
        status = 1
    else:
        write_guarded(os.path.join(out, "guarded.tsv"), g)
        on_word = int((order.object == SEMAPHORE).sum())
        text = "\n" + "\n".join(wrapped(
            "guardedtally (baretally's loop with a named semaphore around each increment: a wait before the "
            "load, a post after the store), recorded the same way, with a second breakpoint on the word inside "
            f"the semaphore (its value in the low 32 bits, its waiters in the high 32): it printed {printed}; "
            f"{made:,} increments, {plural(len(order) - on_word, 'access', 'accesses')} to the counter and "
            f"{on_word:,} to the word.  Each worker's wait took the word from 1 to 0 before its load "
            f"({g.waits[1]:,} and {g.waits[2]:,} times), and its post gave it back after its store; every "
            "access to the counter was made by the worker that held the word, and nothing was lost.  "
            "Where the semaphore lets the other worker in:")) + "\n" + "\n".join(shown(g)) + "\n"
        status = 0
    with open(os.path.join(out, "stepthrough.txt"), "a", encoding="utf-8") as f:
        f.write(text)
    print(text, end="")
    return status


def semaphore_word(records_path):
    """The address of the semaphore that a run of guardedtally mapped (its
    word is the first 8 bytes), from the records of its mmap calls; for
    the recording that watches it."""
    records = accesses.read_records(records_path)
    mapped = [m for m in records.mappings if m.path.startswith("/dev/shm/sem.")]
    if not mapped:
        raise Malformed(records_path, "no semaphore mapped")
    return mapped[-1].start
