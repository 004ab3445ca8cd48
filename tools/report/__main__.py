"""The reports of make bench and make timeline, from the files their runs
write: tables in Markdown, pictures drawn by matplotlib, the trace JSON
and the summaries.  Python's standard library, and for the pictures
Debian's matplotlib (/usr/bin/python3).  An input it can't read ends it with one line that
names the file and what is wrong, and status 1.  Run from tools/ as a
package: PYTHONPATH=tools python3 -P -m report COMMAND ...

    python3 -m report programs TIMES.json INCREMENTS.tsv OUT_DIR
        bench.md, each program's time as a whole process, with a short
        summary
    python3 -m report lost TOTALS.txt INCREMENTS.tsv OUT_DIR
        the updates lost by each baretally run, added to bench.md, and
        lost-updates.svg, with a short summary
    python3 -m report guards GUARDS.json [FUTEX.json] OUT_DIR
        guards.md (the guard benchmark's tables and the conclusions, each
        marked as this run bore it out, or not, or could not test it) and
        guards.svg, with a short summary
    python3 -m report interference REST.json... -- LOAD.json...
        how many cells the guard benchmark marked in runs at rest and in
        runs under a busy loop on every processor
    python3 -m report guards-picture GUARDS.json OUT.svg
    python3 -m report lost-picture TOTALS.txt INCREMENTS.tsv OUT.svg
        the picture alone, as make bench draws it, from the same inputs
    python3 -m report timeline-table RUNS RECORD INCREMENTS OUT_DIR
        timeline.tsv, from make timeline's runs: each line of RUNS an
        affinity, a run's number and the line baretally printed, separated
        by tabs, and RECORD the watch library's record of them all
    python3 -m report timeline TIMELINE.tsv OUT_DIR
        the summary on standard output (short) and in timeline.md (whole),
        timeline.json (Trace Event Format) and timeline.svg
    python3 -m report timeline-picture TIMELINE.tsv SVG
        the picture alone, written at SVG
    python3 -m report pictures DATA_DIR OUT_DIR
        docs/timeline.svg's and docs/stepthrough.svg's pictures, from their
        runs in DATA_DIR (report/pictures.py), written in OUT_DIR: make
        pictures draws docs/ from docs/data
    python3 -m report demo WHAT ARGUMENT...
        one of the lines that make demo computes from its runs (see
        report/demo.py): lost, semaphore, own-count, in-the-way, shared,
        turns, pages, guards; exits with 1 where the run did not show what
        the demo says it shows, and in-the-way with 3 or 4 where something
        is at the name
    python3 -m report stepthrough BARE.bin BARE.out INCREMENTS PLAIN_SECONDS
                      WATCHED_SECONDS OUT_DIR ORDERACCESSES
                      [BARETALLY ADDRESS PAGE_PART]
        from the records of every access to baretally's counter (as
        tools/perfaccesses writes them), put in order by ORDERACCESSES
        (tools/orderaccesses): stepthrough.txt, accesses.tsv and
        stepthrough.svg; exits with 1 when no order fits the records.
        With BARETALLY (the program recorded) and ADDRESS (its counter's),
        also the page's data from the same account, at PAGE_PART, for the
        page command below to make the page of
    python3 -m report guarded GUARDED.bin GUARDED.out INCREMENTS WORD_ADDRESS
                      OUT_DIR ORDERACCESSES
        guardedtally's records of its counter and its semaphore's word
        (at WORD_ADDRESS): guarded.tsv, and its lines added to
        stepthrough.txt; exits with 1 when they show an update lost
    python3 -m report contrast NAMED.bin NAMED.out OUT_DIR
        namedtally's records of the same kind, added to stepthrough.txt
    python3 -m report semaphore-word RECORDS.bin
        the address of the semaphore that a recorded run of guardedtally
        mapped, from perfaccesses' records of it
    python3 -m report stepthrough-picture ACCESSES.tsv OUT.svg [LOAD STORE]
        the picture of the largest erase in a table of accesses, or a part
        of one (docs/stepthrough.svg is drawn from docs/data's), or of the
        erase whose load and store are the rows LOAD and STORE (from 0,
        after the header)
    python3 -m report page PAGE.json OUT_DIR
        stepthrough.html, the step-through as a page to step through in a
        browser, from its data (report/page.py says what PAGE.json holds)
    python3 -m report page PAGE_PART OUT_DIR WORD_ADDRESS
        stepthrough.html beside OUT_DIR's stepthrough.txt (and guarded.tsv),
        from the page's data that the stepthrough command wrote at
        PAGE_PART (WORD_ADDRESS the guarded run's semaphore's word's), as
        make stepthrough makes it
    python3 -m report page BARE.bin BARE.out INCREMENTS BARETALLY ADDRESS OUT_DIR
                      ORDERACCESSES [WORD_ADDRESS]
        stepthrough.html beside OUT_DIR's stepthrough.txt (and guarded.tsv),
        from the records that it tells of, put in the same order (BARETALLY
        the program recorded, ADDRESS its counter's, WORD_ADDRESS the
        guarded run's semaphore's word's)
    python3 -m report trap-delay RUN_DIR...
        bench/trap-delay's table: how long after each watched store perf
        stamps its record (report/trapdelay.py says what RUN_DIR holds)
"""

import os
import sys

from . import demo, guards, pictures, programs, timeline
from .common import Malformed, check_tsv_shape, read_json, save_svg


def run(argv):
    if len(argv) == 5 and argv[1] == "programs":
        programs.programs(*argv[2:])
    elif len(argv) == 5 and argv[1] == "lost":
        programs.lost_updates(*argv[2:])
    elif len(argv) in (4, 5) and argv[1] == "guards":
        guards.guards_report(argv[2], argv[3] if len(argv) == 5 else None, argv[-1])
    elif len(argv) > 4 and argv[1] == "interference" and argv.count("--") == 1 and \
            2 < argv.index("--") < len(argv) - 1:
        at = argv.index("--")
        guards.interference_report(argv[2:at], argv[at + 1:])
    elif len(argv) == 4 and argv[1] == "guards-picture":
        save_svg(guards.draw(guards.Results(argv[2])), argv[3])
    elif len(argv) == 5 and argv[1] == "lost-picture":
        made = programs.read_increments(argv[3]).get("baretally")
        if made is None:
            raise Malformed(argv[3], "no increments for baretally")
        totals = programs.read_totals(argv[2], made)
        save_svg(programs.draw_lost([made - t for t in totals], made), argv[4])
    elif len(argv) == 6 and argv[1] == "timeline-table":
        timeline.table(*argv[2:])
    elif len(argv) == 4 and argv[1] == "timeline":
        timeline.timeline(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "timeline-picture":
        timeline.picture(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "pictures":
        pictures.pictures(argv[2], argv[3])
    elif (len(argv) >= 3 and argv[1] == "demo" and argv[2] in demo.COMMANDS and
          len(argv) - 3 == len(demo.COMMANDS[argv[2]][0])):
        return demo.demo(argv[2], argv[3:])
    # numpy, which the step-through needs, takes a tenth of a second to
    # import: only these commands import it.
    elif len(argv) in (9, 12) and argv[1] == "stepthrough":
        from .stepthrough import stepthrough
        with_account = None
        if len(argv) == 12:
            from . import page
            program, address_text, part = argv[9:]

            def with_account(acc, count, printed):
                page.page_part(acc, count, printed, program, address_text, argv[3], part)
        status = stepthrough(*argv[2:9], with_account)
        # Millions of records need no freeing one by one: the process ends.
        sys.stdout.flush()
        os._exit(status)
    elif len(argv) == 8 and argv[1] == "guarded":
        from . import guarded
        return guarded.guarded(*argv[2:])
    elif len(argv) == 5 and argv[1] == "contrast":
        from .stepthrough import contrast
        return contrast(*argv[2:])
    elif len(argv) in (4, 6) and argv[1] == "stepthrough-picture":
        from .stepthrough import picture_of_table
        picture_of_table(*argv[2:])
    elif len(argv) == 3 and argv[1] == "semaphore-word":
        from . import guarded
        print(f"{guarded.semaphore_word(argv[2]):#x}")
    elif len(argv) == 4 and argv[1] == "page":
        from . import page
        page.page(*argv[2:])
    elif len(argv) == 5 and argv[1] == "page":
        from . import page
        page.page_of_part(*argv[2:])
    elif len(argv) in (9, 10) and argv[1] == "page":
        from . import page
        page.stepthrough_page(*argv[2:])
    elif len(argv) > 2 and argv[1] == "trap-delay":
        from . import trapdelay
        print("\n".join(trapdelay.trap_delay(argv[2:])))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


def out_dir(argv):
    """The directory that a command writes in: its last argument, or, for
    the step-through's, the one before the program that orders the
    accesses."""
    if len(argv) in (9, 10) and argv[1] == "page":
        return argv[7]
    if len(argv) == 5 and argv[1] == "page":
        return argv[3]
    if len(argv) in (9, 12) and argv[1] == "stepthrough":
        return argv[7]
    return argv[-2] if len(argv) > 2 and argv[1] == "guarded" else argv[-1]


def main(argv):
    """Runs a report; an input that it can't read ends it with one line
    that names the file and what is wrong, and status 1."""
    try:
        # Every JSON input parses, and every TSV input has its header's
        # number of fields on each line, before any report reads them.
        for arg in argv[2:]:
            if arg.endswith(".json"):
                read_json(arg)
            elif arg.endswith(".tsv"):
                check_tsv_shape(arg)
        return run(argv)
    except Malformed as e:
        sys.stderr.write(f"report: {e}\n")
    except OSError as e:
        # A write that fails (a full filesystem) names no file: every
        # command's last argument is the directory it writes in.
        where = e.filename if e.filename is not None else f"writing in {out_dir(argv)}"
        sys.stderr.write(f"report: {where}: {e.strerror}\n")
    except (ValueError, KeyError, IndexError, TypeError) as e:
        # What a report found wrong without knowing which of its inputs.
        inputs = ", ".join(arg for arg in argv[2:] if os.path.isfile(arg))
        sys.stderr.write(f"report: malformed input in {inputs}: {type(e).__name__}: {e}\n")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
