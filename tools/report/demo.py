"""The lines that make demo computes from its runs: what a run of
baretally lost and why, the named semaphore's own values beside
shadowcount's count, what is in the way at "/mysem" or "/my_sem" and what
to do, the file that two namedtally mapped and what their times show,
forksort's page frames, and what the benchmark's totals show.  Each is a function of the
outputs and records it is given (python3 -m report demo WHAT ...), so
that the demo itself runs the programs and prints what they printed.
Every line is within 80 columns."""

import os
import pwd
import re
import stat
import subprocess

from . import record
from .common import Malformed, counter_total, wrapped


def lines_of(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except UnicodeDecodeError:
        raise Malformed(path, "not UTF-8 text") from None


def whole_number(text, what):
    if record.DECIMAL.fullmatch(text) is None:
        raise Malformed(what, f"{text!r} is not a whole number of 0 or more")
    return int(text)


# baretally


def lost(output, record_path, made_text):
    """What one run of baretally lost, from the line it printed (in the file
    `output`) and the increments it makes; where it lost nothing, why, from
    how its two workers met in its record."""
    made = whole_number(made_text, "the increments made")
    printed = lines_of(output)
    if len(printed) != 1:
        raise Malformed(output, f"{len(printed)} lines, not baretally's one")
    total = counter_total(printed[0], output)
    if total > made:
        raise Malformed(output, f"a total of {total:,}, above the {made:,} increments made")
    process = record.one_process(record_path)
    return lost_lines(total, made, *record.workers(process, record_path))


REASONS = {record.APART: "(the workers never ran at once this time)",
           record.ONE_PROCESSOR: "(one processor: the workers took turns, never at once)",
           record.AT_ONCE: "(no store fell between the other's load and store)"}


def lost_lines(total, made, first, second):
    line = f"  lost {made - total:,} of {made:,}"
    if total == made:
        line += "   " + REASONS[record.met(first, second)]
    return [line]


# shadowcount


def values_of(process, path):
    """The named semaphore's value at its open and at its close."""
    try:
        return process.values["sem_value_at_open"], process.values["sem_value_at_close"]
    except KeyError as e:
        raise Malformed(path, f"no {e.args[0]} line: the watch library recorded no value of the "
                              "semaphore") from None


def semaphore(record_path):
    opened, closed = values_of(record.one_process(record_path), record_path)
    return [f"  the semaphore itself: {opened} -> {closed}"]


SHADOW = re.compile(r"Initial semaphore value: (-?[0-9]+)\nSemaphore value after extra posts: (-?[0-9]+)")


def printed_values(path):
    m = SHADOW.fullmatch("\n".join(lines_of(path)))
    if m is None:
        raise Malformed(path, "not the two lines that shadowcount prints")
    return int(m[1]), int(m[2])


def own_count(first_output, second_output, second_record):
    """What the second run of shadowcount, on a "/my_sem" made beforehand,
    printed against the first run and against its semaphore's own values."""
    first = printed_values(first_output)
    second = printed_values(second_output)
    real = values_of(record.one_process(second_record), second_record)
    return own_count_lines(first, second, real)


def own_count_lines(first, second, real):
    if second != first:
        return wrapped(f"Not the same two lines as the first run's: this one printed {second[0]} then "
                       f"{second[1]}, and the semaphore went from {real[0]} to {real[1]}.")
    if second == real:
        return wrapped(f"The same two lines, and here the semaphore's own values too: it went from "
                       f"{real[0]} to {real[1]}.")
    return wrapped(f"The same two lines: they are the program's own count, never read back from the "
                   f"semaphore, which really went from {real[0]} to {real[1]}.")


# A name in the way


KINDS = ((stat.S_ISREG, "regular file"), (stat.S_ISDIR, "directory"), (stat.S_ISLNK, "symbolic link"),
         (stat.S_ISFIFO, "FIFO"), (stat.S_ISSOCK, "socket"), (stat.S_ISCHR, "character device"),
         (stat.S_ISBLK, "block device"))

# The programs that the demo runs on a name of their own ("/mysem" and
# "/my_sem"), and whether each waits on its semaphore, so that one at 0
# holds it for ever, or only posts it.
WAITS = {"namedtally": True, "shadowcount": False}

# The status of in-the-way where something is at the name: the program's
# open would not fail there (it would wait, share the semaphore, or be
# killed), or it fails at once, with the program's perror line and status
# 1, which the demo then shows.  0 where nothing is there.
IN_THE_WAY = 3
FAILS_AT_ONCE = 4


def file_of(name):
    """The file behind a named semaphore on Linux: /dev/shm/sem.NAME."""
    return "/dev/shm/sem." + name[1:]


def name_facts(namedsem, name, program):
    """What can be found of the named semaphore `name` from here, or None
    when there is none: the file behind it, its kind, size, owner and mode,
    its value as namedsem reads it (or why it can't), and the processes
    that this user can see with it mapped."""
    path = file_of(name)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    kind = next((words for test, words in KINDS if test(st.st_mode)), "file of another kind")
    try:
        owner = pwd.getpwuid(st.st_uid).pw_name
    except KeyError:
        owner = f"user {st.st_uid}"
    facts = {"name": name, "program": program, "path": path, "kind": kind, "size": st.st_size,
             "uid": st.st_uid, "owner": owner, "mode": stat.S_IMODE(st.st_mode), "me": os.geteuid(),
             "value": None, "error": None}
    if kind == "regular file":
        # namedsem says, on standard error, why it can't read the value.
        try:
            r = subprocess.run([namedsem, "value", name], capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            r = subprocess.CompletedProcess([], 1, "", "namedsem did not answer within 30 seconds")
        if r.returncode == 0 and re.fullmatch(r"-?[0-9]+\n", r.stdout):
            facts["value"] = int(r.stdout)
        else:
            said = (r.stderr.strip().splitlines() or [f"status {r.returncode}"])[-1]
            facts["error"] = said.removeprefix("namedsem: ").removeprefix(f"{name}: ")
    facts["mapping"], facts["unseen"] = mapped_by(path, st)
    return facts


def fails_at_once(f):
    """Whether the program's sem_open fails at once on what is there, as
    namedsem's open (for reading and writing, like the programs') did:
    anything but a regular file (sem_open follows no symbolic link), or one
    that this user may not open.  On a regular file that it can open, the
    program runs: it waits, shares the semaphore, or is killed by a file
    that no sem_open made."""
    if f["kind"] != "regular file":
        return True
    return f["value"] is None and "Permission denied" in (f["error"] or "")


def mapped_by(path, st):
    """The processes with the file `path` (that very file, by its device
    and inode) mapped, as (process ID, command name), and how many
    processes' maps could not be read: another user's can't be, but by
    root."""
    mapping = []
    unseen = 0
    for pid in sorted((p for p in os.listdir("/proc") if p.isdigit()), key=int):
        try:
            with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as f:
                maps = f.read().splitlines()
            with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as f:
                command = f.read().strip()
        except PermissionError:
            unseen += 1
            continue
        except (FileNotFoundError, ProcessLookupError):
            continue
        for line in maps:
            parts = line.split(maxsplit=5)
            if len(parts) == 6 and parts[5] == path and ":" in parts[3]:
                major, minor = (int(x, 16) for x in parts[3].split(":"))
                if (major, minor) == (os.major(st.st_dev), os.minor(st.st_dev)) and int(parts[4]) == st.st_ino:
                    mapping.append((int(pid), command))
                    break
    return mapping, unseen


def in_the_way(namedsem, name, program):
    """What is at `name` in the way of the demo's `program`, and what to
    do; the status says whether anything is, and whether the program's
    open fails there at once (IN_THE_WAY, FAILS_AT_ONCE)."""
    if re.fullmatch(r"/[^/\0]+", name) is None:
        raise Malformed(name, "not a semaphore's name: a slash, then a name without one")
    if program not in WAITS:
        raise Malformed(program, f"not a program that the demo runs on a name: {', '.join(WAITS)}")
    facts = name_facts(namedsem, name, program)
    if facts is None:
        return [], 0
    return in_the_way_lines(facts), FAILS_AT_ONCE if fails_at_once(facts) else IN_THE_WAY


def listed(mapping):
    said = [f"{pid} ({command})" for pid, command in mapping[:3]]
    if len(mapping) > 3:
        said.append(f"{len(mapping) - 3:,} more")
    head = "process" if len(mapping) == 1 else "processes"
    return f"{head} {said[0]}" if len(said) == 1 else f"{head} {', '.join(said[:-1])} and {said[-1]}"


# Where only its owner or root can remove what is in the way, a /dev/shm
# of one's own is the other way out.
OWN_DEV_SHM = (wrapped("Or, where user namespaces are allowed, run the demo with a /dev/shm of its own:") +
               ["    unshare --user --map-root-user --mount \\",
                "        sh -c 'mount -t tmpfs tmpfs /dev/shm && make demo'"])


def in_the_way_lines(f):
    """What the demo says of something that it found at a name of its
    program's, with what to do: whose it is, and what can and can't be told
    of how it came to be there."""
    lines = said_of(f)
    if f["uid"] != f["me"] and f["me"] != 0:
        lines += OWN_DEV_SHM
    return lines


def said_of(f):
    name, path, program = f["name"], f["path"], f["program"]
    mine = f["uid"] == f["me"] or f["me"] == 0
    whose = "yours" if f["uid"] == f["me"] else f"owner {f['owner']}"
    about = f"({whose}, mode {f['mode']:04o})"
    shared = "a named semaphore is shared by every process on the machine, whoever made it"
    asked = "root" if f["owner"] == "root" else f"{f['owner']}, or root,"
    removal = f"remove {path}" if mine else f"ask {asked} to remove {path}"
    if f["mapping"]:
        value = f", at {f['value']}," if f["value"] is not None else ""
        return wrapped(f'"{name}" is open{value} in {listed(f["mapping"])} now: another run holds it, and '
                       f"{shared}, so the demo's {program} would share it with that run.  Run the demo again "
                       "once that run has ended.")
    unlike = None
    if f["kind"] != "regular file":
        unlike = f"{path} is a {f['kind']}"
    elif f["error"] is not None and "not a semaphore" in f["error"]:
        unlike = f"{path} is a file of {f['size']:,} bytes, too short to hold one"
    elif f["value"] is not None and f["value"] < 0:
        unlike = f"{path} reads as the value {f['value']:,}"
    if unlike is not None:
        return wrapped(f'"{name}" is in the way, and not a semaphore: {unlike} {about}.  Since {shared}, '
                       f"every {program} meets it.  {removal[0].upper() + removal[1:]} (ls -l /dev/shm); then "
                       "run the demo again.")
    if f["value"] is None:
        if not mine and "Permission denied" in f["error"]:
            return wrapped(f'"{name}" belongs to {f["owner"]} (mode {f["mode"]:04o}), and this user can\'t '
                           f"open it.  Since {shared}, it is in the way of every {program} that "
                           f"{f['owner']} does not run.  Ask {asked} to remove {path} once no "
                           "run of theirs uses it; then run the demo again.")
        return wrapped(f'"{name}" is in the way: namedsem can\'t read it ({f["error"]}) {about}.  Since {shared}, '
                       f"every {program} meets it.  {removal[0].upper() + removal[1:]} (ls -l /dev/shm); then "
                       "run the demo again.")
    seen = ("no process has it open" if f["unseen"] == 0 else
            "none of the processes whose maps this user can read has it open")
    if f["value"] == 0 and WAITS[program]:
        return wrapped(f'"{name}" was found at 0 {about}, and {seen}.  At 0 it holds every {program} for '
                       f"ever, since {shared}.  What left it at 0 can't be told from here: a {program} killed "
                       f'between a wait and its post, say, or a "{name}" made at 0 by hand.  Once no {program} '
                       f"runs, {removal} (ls -l /dev/shm) and run the demo again; see {program}(1).")
    return wrapped(f'"{name}" exists already, at {f["value"]:,} {about}, and {seen}: a run that ended without '
                   f"removing its name left it, or it was made by hand.  Since {shared}, {program} would open "
                   f"it as it is.  {removal[0].upper() + removal[1:]} (ls -l /dev/shm) and run the demo "
                   "again.")


# Two namedtally at once


def file_line(process, path, name):
    found = [f for f in process.files if f.name == name]
    if not found:
        raise Malformed(path, f'no sem_file line of "{name}": the watch library recorded no file of it')
    return found[0]


def shared(first_record, second_record, name="/mysem"):
    """The file that each of two namedtally mapped for `name`; status 1
    where they are two files."""
    first = file_line(record.one_process(first_record), first_record, name)
    second = file_line(record.one_process(second_record), second_record, name)
    return shared_lines(first, second, name)


def shared_lines(first, second, name):
    lines = ["  the file each mapped, from the watch library's records:",
             f"  first run:  {file_of(name)}, device {first.device}, inode {first.inode}",
             f"  second run: {file_of(name)}, device {second.device}, inode {second.inode}"]
    if (first.device, first.inode) != (second.device, second.inode):
        return lines + ["  Two files: the runs did not share the semaphore."], 1
    return lines, 0


def turns(together_text, alone_text, processors_text):
    """What the time of two namedtally at once against one alone shows,
    each given in microseconds, on `processors` processors."""
    together = whole_number(together_text, "the microseconds of two at once")
    alone = whole_number(alone_text, "the microseconds of one alone")
    processors = whole_number(processors_text, "the processors")
    return turns_lines(together, alone, processors)


def turns_lines(together, alone, processors):
    """Two runs that take turns through one semaphore take about twice as
    long as one alone, where each would take about as long as one alone
    with a semaphore of its own; but on one processor two runs take about
    twice as long either way.  Decided on the hundredths of a second
    printed, so that a reader can check it."""
    two = round(together / 10000)
    one = round(alone / 10000)
    said = (f"One semaphore, and a counter of its own in each process.  Two at once took {two / 100:.2f} s, "
            f"one alone {one / 100:.2f} s")
    if processors == 1:
        said += ("; on one processor two runs take turns on it whether or not they share a semaphore, so these "
                 "times can't show it: the one file above does.")
    elif one > 0 and 2 * two >= 3 * one:
        said += (": the two processes take turns through one semaphore, and a wait that finds it taken sleeps "
                 "until a post.")
    else:
        said += (": not the twice as long of two processes that take turns through one semaphore, so these "
                 "times don't show it; the one file above does.")
    return wrapped(said)


# forksort's pages


def reading(process, when, path):
    for r in process.pages:
        if r.when == when:
            return r
    raise Malformed(path, f"no {when} reading of argv's page in the process that begins at line {process.line}")


def pages(record_path):
    """forksort's parent's and child's readings of the page of argv's
    pointers, and what they show."""
    processes = record.read(record_path)
    parents = [p for p in processes if any(r.when == "at_fork" for r in p.pages)]
    children = [p for p in processes if any(r.when == "after_qsort" for r in p.pages)]
    if len(parents) != 1 or len(children) != 1:
        raise Malformed(record_path, f"{len(parents)} processes that forked and {len(children)} that sorted, "
                                     "not forksort's one of each")
    parent, child = parents[0], children[0]
    return pages_lines(reading(parent, "at_fork", record_path), reading(child, "before_qsort", record_path),
                       reading(child, "after_qsort", record_path), reading(parent, "at_exit", record_path))


def pages_lines(forked, before, after, end):
    lines = [f"  argv[{forked.index}] is at {forked.address:#x} in both processes."]
    if forked.frame == 0:
        lines += ["  Frames can't be read here: the kernel gives them only to root (CAP_SYS_ADMIN).",
                  "  What that one address holds, read by each process:",
                  f'  the child, after its sort:  "{after.string}"',
                  f'  the parent, at its end:     "{end.string}"']
        if after.held != end.held:
            lines.append("  Two strings at one address: each process has a page of its own there.")
        else:
            lines.append("  The same string in both: this run can't show a copy.")
        return lines
    f, b, a, e = forked.frame, before.frame, after.frame, end.frame
    copied = b == f and a != b and e == f
    lines += [f"  parent, at the fork:     frame {f:#x}",
              f"  child, before the sort:  frame {b:#x}  " + ("the parent's, shared" if b == f else "another"),
              f"  child, after the sort:   frame {a:#x}  " + ("the same" if a == b else
                                                           "a copy of its own" if copied else "another"),
              f"  parent, at its end:      frame {e:#x}  " + ("unchanged" if e == f else "another")]
    if copied:
        lines += ["  Both map one page until the child's sort writes to it; the kernel",
                  "  then copies it for the child, and the parent keeps its own order."]
    elif b != f:
        lines += ["  The child's frame was another already before its sort: the page was",
                  "  copied before the sort wrote to it, so this run can't show the sort's",
                  "  write making the copy."]
    elif a == b and e == f:
        lines += ["  No frame changed: the child's sort wrote nothing to that page, so",
                  "  nothing was copied, and this run shows no copy."]
    elif a == b:
        lines += ["  The child kept the frame both had, and the parent's changed: the",
                  "  parent wrote to the page first, so the copy was the parent's."]
    else:
        lines += ["  Both frames changed after the fork, so these frames show more than",
                  "  one copy made by the child's sort."]
    return lines


# The benchmark's demo: the plain increment alone and inside each way of
# letting one thread in at a time


GUARD = re.compile(r"  (?P<name>\S.*?) +total +(?P<total>-?[0-9]+) +lost +(?P<lost>-?[0-9]+)(?P<reason> +\(.*\))?")


def guards(output):
    """The lines of guards --demo, each within 80 columns (a reason that
    would take its line past them on the next), and what they show;
    status 1 where a case that lets one thread in at a time lost an
    update."""
    rows = []
    for number, line in enumerate(lines_of(output), 1):
        m = GUARD.fullmatch(line)
        if m is None:
            raise Malformed(output, f"line {number} is not a guard's total and loss: {line!r}")
        rows.append((line, m["name"], int(m["total"]), int(m["lost"]), (m["reason"] or "").strip()))
    if not any(name == "no guard" for _, name, _, _, _ in rows):
        raise Malformed(output, "no line of the increment with no guard")
    made = {total + lost for _, _, total, lost, _ in rows}
    if len(made) != 1 or any(lost < 0 or total < 0 for _, _, total, lost, _ in rows):
        raise Malformed(output, "totals and losses that don't add up to one number of increments")
    return guards_lines(rows)


def guards_lines(rows):
    lines = []
    for line, _, _, _, reason in rows:
        if len(line) > 80 and reason:
            lines += [line[:len(line) - len(reason)].rstrip(), "    " + reason]
        else:
            lines.append(line)
    failed = [name for _, name, _, lost, _ in rows if name != "no guard" and lost != 0]
    bare = next(r for r in rows if r[1] == "no guard")
    if failed:
        names = " and ".join(failed)
        return lines + wrapped(f"The {names} lost updates, which a guard that lets one thread in at a "
                               "time never does."), 1
    if bare[3] > 0:
        return lines + ["  Only a guard keeps these totals exact: a plain load and store of one",
                        "  thread can fall on either side of the other's store whenever nothing",
                        "  keeps them apart."], 0
    why = "its line says why" if bare[4] else "its threads may never have met"
    return lines + wrapped(f"With no guard nothing was lost this time: {why}.  Whenever the threads do run "
                           "at once, a plain load and store of one can fall on either side of the other's "
                           "store, and only a guard keeps them apart."), 0


# The commands, by name: the arguments each takes, and the function that
# computes its lines (and, for some, a status).
COMMANDS = {
    "lost": (("BARETALLY.out", "RECORD", "INCREMENTS"), lost),
    "semaphore": (("RECORD",), semaphore),
    "own-count": (("FIRST.out", "SECOND.out", "SECOND_RECORD"), own_count),
    "in-the-way": (("NAMEDSEM", "NAME", "PROGRAM"), in_the_way),
    "shared": (("FIRST_RECORD", "SECOND_RECORD"), shared),
    "turns": (("TOGETHER_US", "ALONE_US", "PROCESSORS"), turns),
    "pages": (("RECORD",), pages),
    "guards": (("GUARDS.out",), guards),
}


def demo(what, args):
    """Prints the lines of the command `what`; its status."""
    result = COMMANDS[what][1](*args)
    lines, status = result if isinstance(result, tuple) else (result, 0)
    for line in lines:
        print(line)
    return status
