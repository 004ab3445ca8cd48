"""The pictures in docs/ that make timeline and make stepthrough draw,
each drawn by the code that draws it there, from the run kept in
docs/data:

    timeline.svg     from timeline.tsv (make timeline's table)
    stepthrough.svg  from accesses.tsv (the rows of make stepthrough's
                     table that its picture draws, the largest erase)

A picture whose input is not in docs/data is not drawn, and said so."""

import os

from . import timeline
from .common import Malformed


def stepthrough(table, svg):
    """The step-through's picture of the largest erase in `table`.  numpy,
    which it needs, is imported only here."""
    from .stepthrough import picture_of_table

    picture_of_table(table, svg)


# Each picture: its file name, the input it is drawn from in docs/data, and
# the function that draws it from that input at a path.
PICTURES = (
    ("timeline.svg", "timeline.tsv", timeline.picture),
    ("stepthrough.svg", "accesses.tsv", stepthrough),
)


def draw(data, out):
    """Draws into the directory `out` every picture whose input is in the
    directory `data`; returns the names drawn and, for the rest, a line
    that says which input is missing.  Each file is put in place whole."""
    if not os.path.isdir(data):
        raise Malformed(data, "not a directory of the runs that the pictures are drawn from")
    drawn = []
    missing = []
    for name, source, picture in PICTURES:
        if not os.path.isfile(os.path.join(data, source)):
            missing.append(f"{name} is not drawn: no {source} among the runs")
            continue
        picture(os.path.join(data, source), os.path.join(out, name))
        drawn.append(name)
    return drawn, missing


def pictures(data, out):
    """make pictures: the docs' pictures drawn afresh; each drawn, and each
    left out, said in one line."""
    drawn, missing = draw(data, out)
    for name in drawn:
        print(f"pictures: drew {name} in {out}")
    for line in missing:
        print(f"pictures: {line}")
