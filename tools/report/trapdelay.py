"""bench/trap-delay's table: how long after a watched store perf stamps
its record, from runs of bench/trapdelay under `perf record -k
CLOCK_MONOTONIC`.  Each run's directory holds:

    run.txt      rest or load, the processor, the load average as the run
                 began and the processor's steal time over it (USER_HZ
                 ticks, /proc/stat)
    probe.txt    the probe's two readings of the clock around each store,
                 BEFORE AFTER in ns, a store a line
    stamps.txt   perf's stamp of each store's record, in ns, in order
    events.txt   the stamps of the interrupts, softirqs and switches that
                 perf recorded on the probe's thread, in ns
    cpuid.txt    the same probe's readings around a CPUID instead of the
                 store, which a virtual machine's processor leaves to the
                 hypervisor every time, run without the breakpoint; with
                 cpuid-events.txt, the events perf recorded on its thread
    plain.txt    the readings around the same store without the
                 breakpoint; with plain-events.txt
    fault.txt    the readings around stores that are each a page fault,
                 with fault-stamps.txt, perf's page-faults event's stamps
                 (others too, of the program's other faults), and
                 fault-events.txt
    pair.txt     two threads' watched stores made at once: TID BEFORE AFTER,
                 with pair-stamps.txt and pair-events.txt, TID NS a line
    no-events    there where no interrupts or switches were recorded (as
                 another user than root): none is left out, and the table
                 shows "-"

The stamp less BEFORE is the time from the store to the stamp (the
trap's delivery and perf's handler up to its stamp), AFTER less the stamp
the rest of the handler and the return.  A fault's stamp less its BEFORE
is the same for an exception that the kernel takes by itself, stamped by
the same perf code.  A store with an interrupt or a switch between BEFORE
and its stamp is left out of the first, the time being the interrupt's;
so is, in the controls, a CPUID or a plain store with one between its two
readings.  The two threads' stores, taken in the order of their BEFORE
readings (each store follows its reading by some ns), are put as the
step-through puts its accesses, and their stamps fall out of that order
as baretally's do: by how much is the disorder that the time to the stamp
makes.
"""

import os
import textwrap

import numpy

from .common import Malformed

HEAD = ["", f"{'run':<4} {'cpu':>3} {'load':>5} {'store to stamp, µs':>21} {'left':>5} {'stamp to':>8} "
            f"{'fault to':>8} {'CPUID, µs':>12} {'>100':>5}",
        f"{'':<4} {'':>3} {'':>5} {'median':>7} {'max':>7} {'>100':>5} {'out':>5} {'return':>8} {'stamp':>8} "
        f"{'median':>7} {'>100':>4} {'plain':>5}"]


def read_numbers(path, columns):
    """A file of whole numbers, `columns` a line, as an array of int64."""
    if os.path.getsize(path) == 0:
        return numpy.zeros((0, columns), dtype=numpy.int64)
    try:
        values = numpy.loadtxt(path, dtype=numpy.int64, ndmin=2)
    except ValueError as e:
        raise Malformed(path, f"not {columns} whole numbers a line ({e})") from None
    if values.shape[1] != columns:
        raise Malformed(path, f"{values.shape[1]} numbers a line, not {columns}")
    return values


def one_run(d):
    """A run's figures, in ns, from its directory."""
    path = os.path.join(d, "run.txt")
    with open(path, encoding="utf-8") as f:
        fields = f.read().split()
    if len(fields) != 4 or fields[0] not in ("rest", "load"):
        raise Malformed(path, "not: rest|load PROCESSOR LOAD STEAL")
    probe = read_numbers(os.path.join(d, "probe.txt"), 2)
    stamps = read_numbers(os.path.join(d, "stamps.txt"), 1)[:, 0]
    events = numpy.sort(read_numbers(os.path.join(d, "events.txt"), 1)[:, 0])
    if len(probe) == 0:
        raise Malformed(os.path.join(d, "probe.txt"), "no stores")
    if len(stamps) != len(probe):
        raise Malformed(os.path.join(d, "stamps.txt"),
                        f"{len(stamps)} stamps for {len(probe)} stores: perf lost records")
    before, after = probe[:, 0], probe[:, 1]
    pre, post = stamps - before, after - stamps
    if (pre <= 0).any() or (post <= 0).any():
        raise Malformed(os.path.join(d, "stamps.txt"), "a stamp outside its store's two readings of the clock")
    # An event stamped between a store's BEFORE and its stamp.
    interrupted = numpy.searchsorted(events, stamps) > numpy.searchsorted(events, before)
    trap = pre[~interrupted]
    # How much one store's time to its stamp differs from the next's, where
    # neither had an interrupt.
    calm_pairs = ~interrupted[:-1] & ~interrupted[1:]
    differ = numpy.abs(numpy.diff(pre))[calm_pairs]
    looked = not os.path.exists(os.path.join(d, "no-events"))
    controls = {}
    for name in ("cpuid", "plain"):
        readings = read_numbers(os.path.join(d, f"{name}.txt"), 2)
        if len(readings) == 0:
            raise Malformed(os.path.join(d, f"{name}.txt"), "no readings")
        times = numpy.sort(read_numbers(os.path.join(d, f"{name}-events.txt"), 1)[:, 0])
        took = readings[:, 1] - readings[:, 0]
        if (took < 0).any():
            raise Malformed(os.path.join(d, f"{name}.txt"), "a reading after the one that follows it")
        calm = numpy.searchsorted(times, readings[:, 1]) == numpy.searchsorted(times, readings[:, 0])
        controls[name] = took[calm]
    readings = read_numbers(os.path.join(d, "fault.txt"), 2)
    path = os.path.join(d, "fault-stamps.txt")
    times = numpy.sort(read_numbers(path, 1)[:, 0])
    first = numpy.searchsorted(times, readings[:, 0])
    if len(readings) == 0 or (numpy.searchsorted(times, readings[:, 1], side="right") - first != 1).any():
        raise Malformed(path, "not one stamp between the two readings of each fault")
    faulted = times[first]
    events = numpy.sort(read_numbers(os.path.join(d, "fault-events.txt"), 1)[:, 0])
    calm = numpy.searchsorted(events, faulted) == numpy.searchsorted(events, readings[:, 0])
    fault = (faulted - readings[:, 0])[calm]
    breaks, apart, paired = pair_disorder(d)
    return {
        "pair_stores": paired, "pair_broken": len(breaks),
        "pair_median": float(numpy.median(breaks)) if len(breaks) else 0.0,
        "pair_p90": float(numpy.percentile(breaks, 90)) if len(breaks) else 0.0,
        "pair_max": int(breaks.max()) if len(breaks) else 0,
        "pair_apart": float(numpy.median(apart)),
        "fault": float(numpy.median(fault)),
        "kind": fields[0], "cpu": fields[1], "load": fields[2], "steal": fields[3],
        "stores": len(probe), "left_out": str(int(interrupted.sum())) if looked else "-",
        "median": float(numpy.median(trap)), "p999": float(numpy.percentile(trap, 99.9)),
        "max": int(trap.max()), "over100": int((trap > 100000).sum()),
        "differ50": float(numpy.median(differ)) if len(differ) else 0.0,
        "differ90": float(numpy.percentile(differ, 90)) if len(differ) else 0.0,
        "post_median": float(numpy.median(post)), "post_max": int(post.max()),
        "cpuid": float(numpy.median(controls["cpuid"])), "cpuid_over100": int((controls["cpuid"] > 100000).sum()),
        "plain_over100": int((controls["plain"] > 100000).sum()),
        "cpuids": len(controls["cpuid"]), "plains": len(controls["plain"]),
    }


def pair_disorder(d):
    """The two threads' stores that an interrupt or a switch did not come
    between, in the order of their first readings: by how much each one
    that falls after a later-stamped one is stamped earlier than the
    latest stamp before it (ns), the times between each thread's
    consecutive stamps, and how many stores were taken."""
    readings = read_numbers(os.path.join(d, "pair.txt"), 3)
    path = os.path.join(d, "pair-stamps.txt")
    stamped = read_numbers(path, 2)
    happened = read_numbers(os.path.join(d, "pair-events.txt"), 2)
    tids = sorted(set(readings[:, 0].tolist()))
    if len(tids) != 2:
        raise Malformed(os.path.join(d, "pair.txt"), f"{len(tids)} threads, not 2")
    before, stamp, apart = [], [], []
    for tid in tids:
        mine = readings[readings[:, 0] == tid]
        stamps = stamped[stamped[:, 0] == tid, 1]
        if len(stamps) != len(mine):
            raise Malformed(path, f"{len(stamps)} stamps for thread {tid}'s {len(mine)} stores: perf lost records")
        if ((stamps - mine[:, 1]) <= 0).any() or ((mine[:, 2] - stamps) <= 0).any():
            raise Malformed(path, "a stamp outside its store's two readings of the clock")
        events = numpy.sort(happened[happened[:, 0] == tid, 1])
        calm = numpy.searchsorted(events, stamps) == numpy.searchsorted(events, mine[:, 1])
        before.append(mine[calm, 1])
        stamp.append(stamps[calm])
        apart.append(numpy.diff(stamps))
    before, stamp = numpy.concatenate(before), numpy.concatenate(stamp)
    stamp = stamp[numpy.argsort(before, kind="stable")]
    latest = numpy.maximum.accumulate(stamp)
    breaks = (latest[:-1] - stamp[1:])[stamp[1:] < latest[:-1]]
    return breaks, numpy.concatenate(apart), len(stamp)


def us(ns, width):
    return f"{ns / 1000:>{width},.1f}"


def span(values):
    low, high = min(values), max(values)
    return f"{low / 1000:,.1f}" if f"{low / 1000:,.1f}" == f"{high / 1000:,.1f}" else \
        f"{low / 1000:,.1f} to {high / 1000:,.1f}"


def trap_delay(dirs):
    """The table of every run, then for runs at rest and under load the
    range of each figure over them."""
    runs = [one_run(d) for d in dirs]
    lines = list(HEAD)
    for r in runs:
        lines.append(f"{r['kind']:<4} {r['cpu']:>3} {r['load']:>5} {us(r['median'], 7)} {us(r['max'], 7)} "
                     f"{r['over100']:>5} {r['left_out']:>5} {us(r['post_median'], 8)} {us(r['fault'], 8)} "
                     f"{us(r['cpuid'], 7)} {r['cpuid_over100']:>4} {r['plain_over100']:>5}")
    lines.append("")
    for kind, words in (("rest", "At rest"), ("load", "Under a busy loop on every processor")):
        chosen = [r for r in runs if r["kind"] == kind]
        if not chosen:
            continue
        stores = sum(r["stores"] for r in chosen)
        counted = [int(r["left_out"]) for r in chosen if r["left_out"] != "-"]
        left = (f"with no interrupt or switch on the thread in between ({sum(counted):,} left out that had "
                "one)") if len(counted) == len(chosen) else "interrupts and switches on the thread not looked for"
        text = (f"{words}, {len(chosen)} run{'s' if len(chosen) > 1 else ''} of {stores:,} stores: "
                f"store to stamp {span([r['median'] for r in chosen])} µs at the median, "
                f"{span([r['p999'] for r in chosen])} µs at the 99.9th percentile, "
                f"{span([r['max'] for r in chosen])} µs at most, {left}; one store's time and the next's differ by "
                f"{span([r['differ50'] for r in chosen])} µs or less half the time, and by "
                f"{span([r['differ90'] for r in chosen])} µs or less nine times in ten; stamp to return "
                f"{span([r['post_median'] for r in chosen])} µs at the median; a page fault to its stamp "
                f"{span([r['fault'] for r in chosen])} µs; a CPUID "
                f"{span([r['cpuid'] for r in chosen])} µs; over 100 µs, "
                f"{sum(r['over100'] for r in chosen)} of {stores - sum(counted):,} stores to their stamps, "
                f"{sum(r['cpuid_over100'] for r in chosen)} of {sum(r['cpuids'] for r in chosen):,} CPUIDs and "
                f"{sum(r['plain_over100'] for r in chosen)} of {sum(r['plains'] for r in chosen):,} plain "
                f"stores; steal "
                f"{', '.join(r['steal'] for r in chosen)} ticks of 10 ms.")
        paired = [r for r in chosen if r["pair_broken"]]
        broken = sum(r["pair_broken"] for r in chosen)
        text += (f"  Two threads storing at once: {broken:,} of {sum(r['pair_stores'] for r in chosen):,} stores "
                 "stamped before a store made earlier (by the readings)")
        if paired:
            text += (f", half of them by {span([r['pair_median'] for r in paired])} µs or less, nine in ten by "
                     f"{span([r['pair_p90'] for r in paired])} µs or less, {span([r['pair_max'] for r in paired])} "
                     "µs at most")
        text += (f", where one thread's stamps are {span([r['pair_apart'] for r in chosen])} µs apart at the "
                 "median.")
        lines += textwrap.wrap(text, 80)
    return lines
