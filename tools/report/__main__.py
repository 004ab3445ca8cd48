"""The reports of make bench and make timeline, from the files their runs
write: tables in Markdown, data and scripts for gnuplot, the trace JSON and
the summaries.  Python's standard library only.  Run from tools/ as a
package: PYTHONPATH=tools python3 -P -m report COMMAND ...

    python3 -m report programs TIMES.json INCREMENTS.tsv LOST.txt OUT_DIR
        bench.md (each program's time as a whole process, the updates lost
        by each baretally run), lost.dat and lost-updates.gp
    python3 -m report guards GUARDS.json [FUTEX.tsv] OUT_DIR
        guards.md (the guard benchmark's tables and the conclusions, each
        marked as this run bore it out or not), guards-*.dat and guards.gp
    python3 -m report timeline TIMELINE.tsv OUT_DIR
        the summary on standard output, timeline.json (Trace Event Format),
        timeline-*.dat and timeline.gp
    python3 -m report stepthrough BARE.bin BARE.out INCREMENTS PLAIN_SECONDS
                      WATCHED_SECONDS OUT_DIR
        from the records of every access to baretally's counter (as
        tools/perfaccesses writes them): stepthrough.txt, accesses.tsv and
        stepthrough.svg; exits with 1 when the records disagree
    python3 -m report guarded GUARDED.bin GUARDED.out INCREMENTS OUT_DIR
        guardedtally's records of the same kind: guarded.tsv, and its lines
        added to stepthrough.txt; exits with 1 when they show an update lost
    python3 -m report contrast NAMED.bin NAMED.out OUT_DIR
        namedtally's records of the same kind, added to stepthrough.txt
"""

import os
import sys

from .guards import FUTEX_WAITS, FUTEX_WAKES, futex_filter, guards_report
from .programs import programs
from .stepthrough import contrast, guarded, stepthrough
from .timeline import timeline


def main(argv):
    if len(argv) >= 2 and argv[1] == "futex-filter" and len(argv) == 3:
        print(futex_filter(FUTEX_WAITS if argv[2] == "waits" else FUTEX_WAKES))
    elif len(argv) == 6 and argv[1] == "programs":
        programs(*argv[2:])
    elif len(argv) in (4, 5) and argv[1] == "guards":
        guards_report(argv[2], argv[3] if len(argv) == 5 else None, argv[-1])
    elif len(argv) == 4 and argv[1] == "timeline":
        timeline(argv[2], argv[3])
    elif len(argv) == 8 and argv[1] == "stepthrough":
        status = stepthrough(*argv[2:])
        # Millions of records need no freeing one by one: the process ends.
        sys.stdout.flush()
        os._exit(status)
    elif len(argv) == 6 and argv[1] == "guarded":
        return guarded(*argv[2:])
    elif len(argv) == 5 and argv[1] == "contrast":
        contrast(*argv[2:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
