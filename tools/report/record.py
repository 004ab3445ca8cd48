"""The watch library's record (preload/watch-record.md), read into typed
records: a Process for each process's block of lines, each kind of line
read by a function of its own.  The demo's and the timeline's sentences
take their figures from here, and whether two workers ran at once is
decided here alone (met)."""

import re
from typing import NamedTuple

from .common import Malformed


class Thread(NamedTuple):
    """A thread whose start routine returned: when it began and ended (µs
    since the library was loaded), the processor it began and ended on, and
    the processor time it used (µs)."""
    number: int
    begin: int
    end: int
    cpu_begin: int
    cpu_end: int
    cputime: int


class SemOpen(NamedTuple):
    name: str
    oflag: int
    mode: int
    value: int


class SemFile(NamedTuple):
    """The file behind a named semaphore as the process mapped it."""
    name: str
    device: str
    inode: int


class ArgvPage(NamedTuple):
    """A reading of the page that holds argv[index]."""
    when: str
    pid: int
    index: int
    address: int
    frame: int
    held: int
    string: str


class Process(NamedTuple):
    """One process's block: its counts and values by kind, and its lists of
    opens, files, page readings and threads, in the order written."""
    line: int
    counts: dict
    values: dict
    opens: list
    files: list
    pages: list
    threads: list

    def thread(self, number):
        """The thread numbered `number`, or None."""
        for t in self.threads:
            if t.number == number:
                return t
        return None


# The kinds every process writes, once each: a count of 0 or more
# (dispatch_watched 0 or 1).
COUNTS = ("threads_created", "threads_joined", "joins_out_of_order", "sem_wait", "sem_post",
          "max_holders", "unpaired", "held_while_open", "sem_wait_unnamed", "sem_post_unnamed",
          "dispatch_watched")
# The counts of dispatch calls, once each where dispatch_watched is 1, and
# never where it is 0.
DISPATCH_COUNTS = ("dispatch_semaphore_wait", "dispatch_semaphore_signal")
# The kinds written at most once, when seen.
VALUES = ("dispatch_semaphore_wait_timed", "dispatch_semaphore_create", "joined_at_release",
          "sem_value_at_open", "sem_value_at_close", "joined_at_close")
WHENS = ("at_fork", "before_qsort", "after_qsort", "at_exit")

DECIMAL = re.compile(r"0|[1-9][0-9]*")
SIGNED = re.compile(r"0|-?[1-9][0-9]*")
OCTAL = re.compile(r"[0-7]+")
HEX = re.compile(r"0x[0-9a-f]+")


class Bad(Exception):
    """What is wrong with one line, said without the file and the line."""


def whole(text, what, signed=False):
    if (SIGNED if signed else DECIMAL).fullmatch(text) is None:
        raise Bad(f"{what} is {text!r}, not a whole number" + ("" if signed else " of 0 or more"))
    return int(text)


def octal(text, what):
    if OCTAL.fullmatch(text) is None:
        raise Bad(f"{what} is {text!r}, not an octal number")
    return int(text, 8)


def address(text, what):
    """A pointer as printf's %p writes it, or a frame as 0x%llx does."""
    if text == "(nil)":
        return 0
    if HEX.fullmatch(text) is None:
        raise Bad(f"{what} is {text!r}, not an address")
    return int(text, 16)


def fields(line, kind, count):
    """The fields after the kind, which must be `count` of them."""
    parts = line.split(" ")
    if len(parts) - 1 != count:
        raise Bad(f"a {kind} line has {len(parts) - 1} fields, not {count}")
    return parts[1:]


def count_line(line, kind):
    (value,) = fields(line, kind, 1)
    return whole(value, kind)


def value_line(line, kind):
    (value,) = fields(line, kind, 1)
    return whole(value, kind, signed=kind == "dispatch_semaphore_create")


def sem_open_line(line):
    name, oflag, mode, value = fields(line, "sem_open", 4)
    return SemOpen(name, octal(oflag, "its flags"), octal(mode, "its mode"), whole(value, "its value"))


def sem_file_line(line):
    name, device, inode = fields(line, "sem_file", 3)
    if re.fullmatch(r"[0-9a-f]+:[0-9a-f]+", device) is None:
        raise Bad(f"its device is {device!r}, not MAJOR:MINOR")
    return SemFile(name, device, whole(inode, "its inode"))


def argv_page_line(line):
    when, pid, index, at, frame, held, string = fields(line, "argv_page", 7)
    if when not in WHENS:
        raise Bad(f"{when!r} is not one of " + ", ".join(WHENS))
    pid = whole(pid, "its process ID")
    index = whole(index, "its index")
    if pid == 0 or index == 0:
        raise Bad("its process ID and index are 1 or more")
    return ArgvPage(when, pid, index, address(at, "its address"), address(frame, "its frame"),
                    address(held, "the pointer it held"), string)


def thread_line(line):
    numbers = [whole(f, what) for f, what in zip(fields(line, "thread", 6), (
        "its number", "its begin", "its end", "its first processor", "its last processor", "its processor time"))]
    t = Thread(*numbers)
    if t.number == 0:
        raise Bad("its number is 0; threads are numbered from 1")
    if t.end < t.begin:
        raise Bad(f"thread {t.number} ends at {t.end:,} µs, before it begins at {t.begin:,}")
    return t


def read(path):
    """The processes of the record at `path`, in the order they wrote;
    Malformed, naming the line, where it is not what the library writes."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except UnicodeDecodeError:
        raise Malformed(path, "not UTF-8 text") from None
    if text and not text.endswith("\n"):
        raise Malformed(path, "its last line is cut short (no newline)")
    processes = []
    current = None
    number = 0
    for number, line in enumerate(text.splitlines(), 1):
        kind = line.split(" ", 1)[0]
        try:
            if kind == "threads_created":
                if current is not None:
                    processes.append(finished(current, path))
                current = Process(number, {}, {}, [], [], [], [])
            elif current is None:
                raise Bad("comes before the first threads_created, which begins a process's lines")
            if kind in COUNTS or kind in DISPATCH_COUNTS or kind in VALUES:
                seen = current.values if kind in VALUES else current.counts
                if kind in seen:
                    raise Bad(f"a second {kind} line in the process that begins at line {current.line}")
                seen[kind] = value_line(line, kind) if kind in VALUES else count_line(line, kind)
            elif kind == "sem_open":
                current.opens.append(sem_open_line(line))
            elif kind == "sem_file":
                current.files.append(sem_file_line(line))
            elif kind == "argv_page":
                current.pages.append(argv_page_line(line))
            elif kind == "thread":
                t = thread_line(line)
                if current.thread(t.number) is not None:
                    raise Bad(f"a second line of thread {t.number} in the process that begins at line "
                              f"{current.line}")
                current.threads.append(t)
            else:
                raise Bad(f"{kind!r} is no kind of line the watch library writes")
        except Bad as e:
            raise Malformed(path, f"line {number}: {e}") from None
    if current is not None:
        processes.append(finished(current, path))
    return processes


def finished(process, path):
    """A process whose lines are all read: every kind that each process
    writes is there."""
    missing = [kind for kind in COUNTS if kind not in process.counts]
    if missing:
        raise Malformed(path, f"the process that begins at line {process.line} has no {missing[0]} line")
    watched = process.counts["dispatch_watched"]
    if watched not in (0, 1):
        raise Malformed(path, f"the process that begins at line {process.line} has dispatch_watched "
                              f"{watched}, not 0 or 1")
    for kind in DISPATCH_COUNTS:
        if (kind in process.counts) != (watched == 1):
            raise Malformed(path, f"the process that begins at line {process.line} has dispatch_watched "
                                  f"{watched} and {'a' if kind in process.counts else 'no'} {kind} line")
    return process


def one_process(path):
    """The one process that the record at `path` holds."""
    processes = read(path)
    if len(processes) != 1:
        raise Malformed(path, f"{len(processes)} processes' records, not one")
    return processes[0]


def workers(process, path):
    """The first two threads of a process that started two workers."""
    found = []
    for number in (1, 2):
        t = process.thread(number)
        if t is None:
            raise Malformed(path, f"no span of worker {number} in the process that begins at line {process.line}")
        found.append(t)
    return found


# How two workers' spans met (met).
APART = "apart"
ONE_PROCESSOR = "one processor"
AT_ONCE = "at once"


def overlap(first, second):
    """The microseconds in which both threads were between the start and
    the end of their start routines."""
    return max(0, min(first.end, second.end) - max(first.begin, second.begin))


def met(first, second):
    """How two workers ran against each other: APART when one's span ended
    before the other's began, so that no access of one could fall between
    the other's load and store; ONE_PROCESSOR when their spans overlapped
    but every reading of their processors was one processor, so that they
    took turns on it; AT_ONCE when their spans overlapped on more than one
    processor."""
    if overlap(first, second) == 0:
        return APART
    if len({first.cpu_begin, first.cpu_end, second.cpu_begin, second.cpu_end}) == 1:
        return ONE_PROCESSOR
    return AT_ONCE
