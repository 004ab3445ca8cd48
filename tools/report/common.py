"""What the reports share: numbers written as a reader wants them, input
files read with one line for what is wrong with them, file names kept in
the output directory, outputs put in place whole, sentences wrapped for an
80-column screen, and pictures saved as SVG."""

import errno
import json
import os
import re
import stat
import tempfile
import textwrap


class Malformed(Exception):
    """An input file that is not what its report reads: its path, and what
    is wrong with it, said in one line."""

    def __init__(self, path, what):
        super().__init__(f"{path}: {what}")
        self.path = path
        self.what = what


def read_json(path):
    """The contents of a JSON file."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except json.JSONDecodeError as e:
        raise Malformed(path, f"not JSON: {e.msg} at line {e.lineno}, column {e.colno}") from None
    except UnicodeDecodeError:
        raise Malformed(path, "not UTF-8 text") from None


def read_tsv(path, columns, whole_numbers=()):
    """The rows of a file of tab-separated values whose first line names
    exactly `columns`: a dict for each row, by column, with the columns in
    `whole_numbers` read as integers."""
    whole = set(whole_numbers)
    rows = []
    try:
        with open(path, encoding="utf-8") as f:
            header = f.readline().rstrip("\n").split("\t")
            if header != list(columns):
                raise Malformed(path, "line 1 is not the header " + " ".join(columns))
            number = 1
            for line in f:
                number += 1
                fields = line.rstrip("\n").split("\t")
                if len(fields) != len(columns):
                    raise Malformed(path, f"line {number} has {len(fields)} fields, not {len(columns)}")
                row = {}
                for name, value in zip(columns, fields):
                    if name in whole:
                        if re.fullmatch(r"-?[0-9]+", value) is None:
                            raise Malformed(path, f"line {number}: {name} is {value!r}, not a whole number")
                        value = int(value)
                    row[name] = value
                rows.append(row)
    except UnicodeDecodeError:
        raise Malformed(path, "not UTF-8 text") from None
    return rows


def check_tsv_shape(path):
    """Every line of a file of tab-separated values has as many fields as
    its header."""
    try:
        with open(path, encoding="utf-8") as f:
            width = len(f.readline().split("\t"))
            number = 1
            for line in f:
                number += 1
                fields = len(line.split("\t"))
                if fields != width:
                    raise Malformed(path, f"line {number} has {fields} fields, not {width} as its header")
    except UnicodeDecodeError:
        raise Malformed(path, "not UTF-8 text") from None


def inside(out, name):
    """The path of the file `name` in the directory `out`: `name`, which may
    come from data, must be a plain file name, so that the file can be
    nowhere else."""
    if name in ("", ".", "..") or "/" in name or "\0" in name:
        raise ValueError(f"not a plain file name: {name!r}")
    return os.path.join(out, name)


def put_in_place(out, outputs):
    """Writes each output into the directory `out` whole.  `outputs` maps a
    file name to a function that writes that file at the path it is given.
    Every file is written first under a temporary name in `out` (on the same
    filesystem), and only when all are written is each renamed onto its
    name: a write that fails (a full filesystem) leaves the earlier files as
    they were and no part of a new one.  A name already taken by anything
    but a regular file (a directory, a symbolic link) is refused before
    anything is written."""
    paths = {name: inside(out, name) for name in outputs}
    for path in paths.values():
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            continue
        if not stat.S_ISREG(st.st_mode):
            raise OSError(errno.EEXIST, "not a regular file, so not written over; nothing was written", path)
    mask = os.umask(0)
    os.umask(mask)
    written = []
    try:
        for name, write in outputs.items():
            fd, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=out)
            written.append((temporary, paths[name]))
            os.fchmod(fd, 0o666 & ~mask)
            os.close(fd)
            try:
                write(temporary)
            except OSError as e:
                # Said of the file that the temporary one stands for.
                raise OSError(e.errno, f"{e.strerror}; nothing was written", paths[name]) from None
        for temporary, path in written:
            os.replace(temporary, path)
    finally:
        for temporary, _ in written:
            if os.path.lexists(temporary):
                os.unlink(temporary)


def counter_total(line, where, guard="without semaphores"):
    """The total of a counter program, from the one line it prints."""
    printed = f"Final Counter Value ({guard}): "
    number = line[len(printed):]
    if not line.startswith(printed) or re.fullmatch(r"0|[1-9][0-9]*", number) is None:
        raise Malformed(where, f"{line!r} is not the line of a counter, {printed}N")
    return int(number)


def wrapped(text, indent="  ", more=None, width=80):
    """A paragraph as lines of at most `width` columns, the first after
    `indent` and the rest after `more` (the same by default)."""
    return textwrap.wrap(text, width=width, initial_indent=indent,
                         subsequent_indent=indent if more is None else more,
                         break_long_words=False, break_on_hyphens=False)


def fmt(x):
    """A number with three significant digits, as a reader wants it."""
    if x == 0:
        return "0"
    if abs(x) >= 100:
        return f"{x:.0f}"
    return f"{x:.3g}"


def span(median, low, high, unit=""):
    if low == high:
        return f"{fmt(median)}{unit}"
    return f"{fmt(median)}{unit} ({fmt(low)}–{fmt(high)})"


def pyplot():
    """matplotlib's pyplot, set to draw SVG with every text taken as it is
    (no $...$ read as mathematics, no TeX) and kept as text, and to write
    the same file for the same data."""
    import matplotlib

    matplotlib.use("svg")
    matplotlib.rcParams.update({
        "text.usetex": False,
        "text.parse_math": False,
        "svg.fonttype": "none",
        "svg.hashsalt": "syncdemos",
        # The font that lays out every word first, then the one it was
        # made from (the same widths) and the nearest a viewer may have
        # instead; each text names them.
        "font.family": "sans-serif",
        "font.sans-serif": ["DejaVu Sans", "Bitstream Vera Sans", "Verdana"],
        "font.size": 10,
    })
    import matplotlib.pyplot as plt

    return plt


# The attributes of an SVG element that place it, in the picture's points:
# their numbers are written to a hundredth of a point.
PLACING = ("d", "x", "y", "width", "height", "x1", "y1", "x2", "y2", "cx", "cy", "r", "transform")
PLACED = re.compile(r'(\s)(' + "|".join(PLACING) + r')="([^"]*)"')
# The kinds of group that matplotlib names by a count of its own.
DRAWN = ("figure", "axes", "patch", "line2d", "text", "xtick", "ytick", r"matplotlib\.axis", "legend",
         "LineCollection", "PathCollection", "PolyCollection", "BrokenBarHCollection", "QuadMesh")
NUMBER = re.compile(r"-?[0-9]+\.[0-9]+")


def hundredths(match):
    """A number of an SVG file to a hundredth, with no zeros after its
    point."""
    text = f"{round(float(match.group(0)), 2):.2f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def placed(match):
    """One placing attribute of an SVG element, its numbers to a hundredth
    of a point and its path on one line.  A transform that scales, skews
    or is a matrix is kept as it is; a rotation by no angle is dropped."""
    space, name, value = match.groups()
    if name == "transform":
        if re.fullmatch(r"rotate\(-?0 [-0-9. ]+\)", value):
            return ""
        if re.search(r"matrix|scale|skew", value):
            return match.group(0)
    value = NUMBER.sub(hundredths, " ".join(value.split()))
    return f'{space}{name}="{value}"'


def small_svg(text):
    """An SVG file that matplotlib wrote, made small without changing what
    it shows: in each tag but the outermost (whose size and view box stay
    exact), the numbers that place an element to a hundredth of a point and
    each path on one line; matplotlib's own group names and the
    indentation between tags dropped; and each style written often a class
    (classed).  Words, colours and widths are left as they are.  Text
    between tags (the words) is never touched: a tag is the only place
    these attributes can be, as an attribute's value holds no '<', '>' or
    '"'."""
    def tag(m):
        if m.group(0).startswith("<svg"):
            return m.group(0)
        return PLACED.sub(placed, m.group(0))
    text = re.sub(r"<[^<>]*>", tag, text)
    # The names that matplotlib gives each group of what it draws (no
    # reference names them), and the indentation between one tag and the
    # next, show nothing.
    text = re.sub(r'<g id="(?:' + "|".join(DRAWN) + r')_[0-9]+">', "<g>", text)
    text = re.sub(r">\n[ ]+<", ">\n<", text)
    return classed(text)


def classed(text, often=5):
    """An SVG file whose style attributes written `often` times or more are
    each a class of the file's style sheet instead, named in the order
    they first come: the same properties on the same elements (a class
    outweighs the sheet's rule for every element, and the sheet has no
    other), written once."""
    tags = re.findall(r"<[^<>]*>", text)
    styles = [m.group(1) for t in tags for m in re.finditer(r' style="([^"]*)"', t)]
    counts = {}
    for style in styles:
        counts[style] = counts.get(style, 0) + 1
    names = {}
    for style in styles:
        if counts[style] >= often and style not in names:
            names[style] = f"s{len(names)}"
    if not names:
        return text
    sheet = '<style type="text/css">*{stroke-linejoin: round; stroke-linecap: butt}'
    if text.count(sheet) != 1:
        return text
    rules = "".join(f"\n.{name}{{{style}}}" for style, name in names.items())
    text = text.replace(sheet, sheet + rules, 1)

    def one(m):
        return f' class="{names[m.group(1)]}"' if m.group(1) in names else m.group(0)
    return re.sub(r"<[^<>]*>", lambda t: re.sub(r' style="([^"]*)"', one, t.group(0)), text)


def save_svg(figure, path):
    """Writes a figure as a small SVG file (small_svg) and checks that it
    is well-formed XML."""
    import io
    import xml.etree.ElementTree as ElementTree

    drawn = io.StringIO()
    figure.savefig(drawn, format="svg", metadata={"Date": None})
    with open(path, "w", encoding="utf-8") as f:
        f.write(small_svg(drawn.getvalue()))
    ElementTree.parse(path)


def two_groups(values, ratio=2.0):
    """Values that fall into two groups far apart, sorted: the two groups,
    split at the largest step from one value to the next when that step is
    more than `ratio` times and each side holds at least two values (one
    value apart is no group); else all of them as one."""
    values = sorted(values)
    best, at = ratio, None
    for i in range(2, len(values) - 1):
        if values[i - 1] > 0 and values[i] / values[i - 1] > best:
            best, at = values[i] / values[i - 1], i
    return [values[:at], values[at:]] if at is not None else [values]
