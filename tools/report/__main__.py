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
        marked as this run bore it out or not) and guards.svg, with a short
        summary
    python3 -m report timeline TIMELINE.tsv OUT_DIR
        the summary on standard output (short) and in timeline.md (whole),
        timeline.json (Trace Event Format) and timeline.svg
    python3 -m report stepthrough BARE.bin BARE.out INCREMENTS PLAIN_SECONDS
                      WATCHED_SECONDS OUT_DIR ORDERACCESSES
        from the records of every access to baretally's counter (as
        tools/perfaccesses writes them), put in order by ORDERACCESSES
        (tools/orderaccesses): stepthrough.txt, accesses.tsv and
        stepthrough.svg; exits with 1 when no order fits the records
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
    python3 -m report stepthrough-picture ACCESSES.tsv OUT.svg
        the picture of the largest erase in a table of accesses, or a part
        of one (docs/stepthrough.svg is drawn from docs/data's)
    python3 -m report page PAGE.json OUT_DIR
        stepthrough.html, the step-through as a page to step through in a
        browser, from its data (report/page.py says what PAGE.json holds)
    python3 -m report page BARE.bin BARE.out INCREMENTS BARETALLY ADDRESS OUT_DIR
                      ORDERACCESSES [WORD_ADDRESS]
        stepthrough.html beside OUT_DIR's stepthrough.txt (and guarded.tsv),
        from the records that it tells of, put in the same order (BARETALLY
        the program recorded, ADDRESS its counter's, WORD_ADDRESS the
        guarded run's semaphore's word's)
"""

import os
import sys

from . import guards, page, programs
from .common import Malformed, check_tsv_shape, read_json
from . import guarded
from .stepthrough import contrast, picture_of_table, stepthrough
from .timeline import timeline


def run(argv):
    if len(argv) == 5 and argv[1] in ("programs", "lost"):
        try:
            if argv[1] == "programs":
                programs.programs(*argv[2:])
            else:
                programs.lost_updates(*argv[2:])
        except (OSError, programs.Malformed) as e:
            print(f"report: {e}", file=sys.stderr)
            return 1
    elif len(argv) in (4, 5) and argv[1] == "guards":
        try:
            guards.guards_report(argv[2], argv[3] if len(argv) == 5 else None, argv[-1])
        except (OSError, guards.Malformed) as e:
            print(f"report: {e}", file=sys.stderr)
            return 1
    elif len(argv) == 4 and argv[1] == "timeline":
        timeline(argv[2], argv[3])
    elif len(argv) == 9 and argv[1] == "stepthrough":
        status = stepthrough(*argv[2:])
        # Millions of records need no freeing one by one: the process ends.
        sys.stdout.flush()
        os._exit(status)
    elif len(argv) == 8 and argv[1] == "guarded":
        return guarded.guarded(*argv[2:])
    elif len(argv) == 5 and argv[1] == "contrast":
        return contrast(*argv[2:])
    elif len(argv) == 4 and argv[1] == "stepthrough-picture":
        picture_of_table(*argv[2:])
    elif len(argv) == 3 and argv[1] == "semaphore-word":
        print(f"{guarded.semaphore_word(argv[2]):#x}")
    elif len(argv) == 4 and argv[1] == "page":
        page.page(*argv[2:])
    elif len(argv) in (9, 10) and argv[1] == "page":
        page.stepthrough_page(*argv[2:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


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
        sys.stderr.write(f"report: {e.filename}: {e.strerror}\n")
    except (ValueError, KeyError, IndexError, TypeError) as e:
        # What a report found wrong without knowing which of its inputs.
        inputs = ", ".join(arg for arg in argv[2:] if os.path.isfile(arg))
        sys.stderr.write(f"report: malformed input in {inputs}: {type(e).__name__}: {e}\n")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
