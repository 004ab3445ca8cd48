"""The pictures in docs/, each drawn by the code that draws it for make
timeline and make bench, from the runs kept in docs/data:

    timeline.svg      from timeline.tsv (make timeline's table)
    lost-updates.svg  from baretally-totals.txt and programs.tsv (make
                      bench's totals, and the increments that baretally
                      makes)
    guards.svg        from guards.json (the guard benchmark's own), with
                      futex.json where it is there

A picture whose inputs are not in docs/data is not drawn, and said so."""

import contextlib
import io
import os
import shutil
import tempfile

from . import timeline
from .common import Malformed, put_in_place

# Each picture: its file name, the inputs it needs in docs/data, those it
# takes where they are there, and the report command that draws it.
PICTURES = (
    ("timeline.svg", ("timeline.tsv",), (), "timeline-picture"),
    ("lost-updates.svg", ("baretally-totals.txt", "programs.tsv"), (), "lost"),
    ("guards.svg", ("guards.json",), ("futex.json",), "guards"),
)


def draw(data, out):
    """Draws into the directory `out` every picture whose inputs are in the
    directory `data`; returns the names drawn and, for the rest, a line
    that says which input is missing.  An input that its report can't read
    ends it, with the report's one line on standard error and status 1."""
    from .__main__ import run

    if not os.path.isdir(data):
        raise Malformed(data, "not a directory of the runs that the pictures are drawn from")
    drawn = []
    missing = []
    for name, needs, takes, command in PICTURES:
        absent = [n for n in needs if not os.path.isfile(os.path.join(data, n))]
        if absent:
            missing.append(f"{name} is not drawn: no {' and no '.join(absent)} among the runs")
            continue
        inputs = [os.path.join(data, n) for n in needs]
        inputs += [os.path.join(data, n) for n in takes if os.path.isfile(os.path.join(data, n))]
        if command == "timeline-picture":
            timeline.picture(inputs[0], os.path.join(out, name))
        else:
            # The report writes its tables beside the picture: they are
            # made in a directory of their own, and the picture alone kept.
            work = tempfile.mkdtemp(prefix="pictures.")
            try:
                # Its summary is the report's, not the picture's.
                with contextlib.redirect_stdout(io.StringIO()):
                    status = run(["report", command, *inputs, work])
                if status != 0:
                    return drawn, missing, status
                made = os.path.join(work, name)
                put_in_place(out, {name: lambda to: shutil.copyfile(made, to)})
            finally:
                shutil.rmtree(work)
        drawn.append(name)
    return drawn, missing, 0


def pictures(data, out):
    """make pictures: the docs' pictures drawn afresh; each drawn, and each
    left out, said in one line."""
    drawn, missing, status = draw(data, out)
    for name in drawn:
        print(f"pictures: drew {name}")
    if drawn:
        print(f"pictures: wrote them in {out}")
    for line in missing:
        print(f"pictures: {line}")
    return status
