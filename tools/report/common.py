"""What the reports share: numbers written as a reader wants them, and a
path handed to gnuplot as one of its strings."""


def gq(path):
    """A path as a gnuplot string, whatever characters it holds."""
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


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
    """matplotlib's pyplot, drawing SVG with its text kept as text (and so
    escaped as XML), the same bytes from the same data."""
    import matplotlib
    matplotlib.use("svg")
    matplotlib.rcParams["svg.fonttype"] = "none"
    matplotlib.rcParams["svg.hashsalt"] = "syncdemos"
    import matplotlib.pyplot as plt
    return plt
