"""stepthrough.html: one run's lost updates as a page to step through,
access by access, in any browser, offline.  One file: the data as JSON in
a <script type="application/json">, its script and style inline (the
template page.html beside this module), and a Content-Security-Policy
that lets the page load nothing, run no other script and send nothing
anywhere.  With scripts off it shows the text of stepthrough.txt.

The page's data, as page.json holds it (every number a whole number):

    program      the program recorded ("baretally")
    printed      the total it printed
    made         the increments its workers made
    lost         made less printed
    text         the text of stepthrough.txt, shown whole on the page
    provenance   where the records come from, each a string but accesses:
        kernel, processor, compiler, flags   of the machine and the build
        program_sha256   the SHA-256 of the program's file
        date             when it was recorded (UTC)
        accesses         how many accesses perf recorded, a number
        address          the counter's address ("0x..."), and
        word_address     the semaphore's word's, where it was recorded
        times            what the times are and how far they are from the
                         order shown, as the text says it
    instructions a list of {"address": "0x...", "text": "mov ..."}: the
                 instructions that made the accesses
    episodes     a list, each:
        title        "The largest erase", "A typical one", ...
        summary      what the text says of it, in one line
        table        the table its accesses are rows of ("accesses.tsv")
        first_row    the row of its first access there (from 1, after
                     the header)
        made_before, counter_before   the increments made, and the
                     counter, just before its first access
        word_before  the semaphore's word then (where it has one)
        lost         the increments its accesses lost: what its stale
                     stores erased less what its stores gave back
        steps        its accesses, one list a column, all of one length:
            worker   1 or 2
            access   "load" or "store"
            value    the value loaded or stored (for the semaphore's word,
                     the word after the access)
            time_ns  the time by its record, in ns from the table's first
                     access
            ip       the instruction's index in instructions
            object   (where the semaphore is recorded) "counter" or
                     "semaphore"
        marks        what the account says of single accesses, each with
                     "at" (the access's index in steps, from 0):
            {"kind": "stale", "load": INDEX, "over": VALUE, "erases": N,
             "erased": [INDEX, ...]}   a store of no more than the value
                     standing (over), with the load it came from, the
                     increments it erases and the stores of them shown here
            {"kind": "gives_back", "gives": N}   a store of more than one
                     above the value standing
        folds        [FIRST, LAST] index pairs: runs of one worker's
                     accesses, no other worker's between, shown as one step
                     until opened

    python3 -m report page PAGE.json OUT_DIR
        stepthrough.html in OUT_DIR, from page.json as above
"""

import base64
import hashlib
import html
import json
import os
import re

from .common import Malformed, read_json

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page.html")

TITLE = "One run of baretally, access by access"


def policy(template):
    """The Content-Security-Policy of a page made from the template: its one
    style sheet and its one script, by their hashes, and nothing else."""
    style = re.search(r"<style>(.*?)</style>", template, re.S).group(1)
    script = re.search(r"<script>(.*?)</script>", template, re.S).group(1)

    def digest(text):
        return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"

    return (f"default-src 'none'; script-src {digest(script)}; style-src {digest(style)}; "
            "img-src 'none'; form-action 'none'; base-uri 'none'")


def embedded(data):
    """Data as JSON that can stand inside a <script> element: no "<", ">"
    or "&" left to end it or to be read as markup."""
    text = json.dumps(data, ensure_ascii=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def head(data):
    """What the run printed, and the increments made and lost, as a line of
    the page's head."""
    e = html.escape
    return (f"{e(data['program'])} printed <strong id=\"printed\">{data['printed']}</strong>: "
            f"<strong id=\"made-all\">{data['made']:,}</strong> increments were made, and "
            f"<strong id=\"lost-all\">{data['lost']:,}</strong> of them were lost.")


PROVENANCE = (
    ("kernel", "kernel"),
    ("processor", "processor"),
    ("compiler", "compiler"),
    ("flags", "compiler flags"),
    ("program_sha256", "the program's SHA-256"),
    ("date", "recorded"),
    ("accesses", "accesses recorded"),
    ("address", "the counter's address"),
    ("word_address", "the semaphore's word's address"),
    ("times", "the times"),
)


def provenance(p):
    """Where the records come from, as a list of terms."""
    rows = []
    for key, term in PROVENANCE:
        if key not in p:
            continue
        value = f"{p[key]:,}" if isinstance(p[key], int) else p[key]
        rows.append(f"<dt>{html.escape(term)}</dt><dd id=\"provenance-{key}\">{html.escape(value)}</dd>")
    return "<dl>\n" + "\n".join(rows) + "\n</dl>"


def render(data):
    """The page, as text, from its data."""
    with open(TEMPLATE, encoding="utf-8") as f:
        template = f.read()
    shown = dict(data)
    text = shown.pop("text")
    parts = {
        "policy": html.escape(policy(template)),
        "title": html.escape(TITLE),
        "head": head(data),
        "provenance": provenance(data["provenance"]),
        "text": html.escape(text, quote=False),
        "data": embedded(shown),
    }
    return re.sub(r"\{\{([a-z]+)\}\}", lambda m: parts[m.group(1)], template)


def write_page(path, data):
    """Writes the page."""
    with open(path, "w", encoding="utf-8") as f:
        f.write(render(data))


def check(data, path):
    """The page's data is what the page reads, or Malformed names what is
    wrong with it."""

    def need(ok, what):
        if not ok:
            raise Malformed(path, what)

    def whole(x):
        return isinstance(x, int) and not isinstance(x, bool)

    need(isinstance(data, dict), "not an object")
    for key in ("program", "text"):
        need(isinstance(data.get(key), str), f"no {key} (a string)")
    for key in ("printed", "made", "lost"):
        need(whole(data.get(key)), f"no {key} (a whole number)")
    p = data.get("provenance")
    need(isinstance(p, dict), "no provenance (an object)")
    for key, _ in PROVENANCE:
        if key in p:
            need(whole(p[key]) if key == "accesses" else isinstance(p[key], str), f"provenance: {key} is not "
                 + ("a whole number" if key == "accesses" else "a string"))
    ins = data.get("instructions")
    need(isinstance(ins, list) and all(isinstance(i, dict) and isinstance(i.get("address"), str)
                                       and isinstance(i.get("text"), str) for i in ins),
         "instructions: not a list of addresses and texts")
    episodes = data.get("episodes")
    need(isinstance(episodes, list) and episodes, "no episodes (a list)")
    for n, ep in enumerate(episodes, 1):
        where = f"episode {n}"
        need(isinstance(ep, dict), f"{where}: not an object")
        for key in ("title", "summary", "table"):
            need(isinstance(ep.get(key), str), f"{where}: no {key} (a string)")
        for key in ("first_row", "made_before", "counter_before", "lost"):
            need(whole(ep.get(key)), f"{where}: no {key} (a whole number)")
        steps = ep.get("steps")
        need(isinstance(steps, dict), f"{where}: no steps (an object)")
        columns = ["worker", "access", "value", "time_ns", "ip"] + (["object"] if "object" in steps else [])
        for key in columns:
            need(isinstance(steps.get(key), list), f"{where}: steps: no {key} (a list)")
        length = len(steps["worker"])
        need(length > 0, f"{where}: no steps")
        for key in columns:
            need(len(steps[key]) == length, f"{where}: steps: {key} has {len(steps[key])} entries, not {length}")
        need(all(w in (1, 2) for w in steps["worker"]), f"{where}: steps: a worker other than 1 or 2")
        need(all(a in ("load", "store") for a in steps["access"]), f"{where}: steps: an access not a load or store")
        need(all(whole(v) for v in steps["value"] + steps["time_ns"]), f"{where}: steps: a value or time "
             "that is not a whole number")
        need(all(whole(i) and 0 <= i < len(ins) for i in steps["ip"]), f"{where}: steps: an ip not in instructions")
        if "object" in steps:
            need(all(o in ("counter", "semaphore") for o in steps["object"]), f"{where}: steps: an object "
                 "not the counter or the semaphore")
            need(whole(ep.get("word_before")), f"{where}: no word_before (a whole number)")
        for m in ep.get("marks", []):
            need(isinstance(m, dict) and whole(m.get("at")) and 0 <= m["at"] < length,
                 f"{where}: a mark at no step")
            if m.get("kind") == "stale":
                need(whole(m.get("load")) and 0 <= m["load"] < m["at"] and whole(m.get("over"))
                     and whole(m.get("erases")) and isinstance(m.get("erased", []), list)
                     and all(whole(i) and 0 <= i < length for i in m.get("erased", [])),
                     f"{where}: a stale store's mark without its load, over, erases and erased")
            else:
                need(m.get("kind") == "gives_back" and whole(m.get("gives")), f"{where}: a mark of no known kind")
        last = -1
        for f in ep.get("folds", []):
            need(isinstance(f, list) and len(f) == 2 and all(whole(i) for i in f) and last < f[0] <= f[1] < length,
                 f"{where}: folds: not pairs of steps in order")
            last = f[1]


def page(data_path, out):
    """stepthrough.html in out, from the page's data in data_path."""
    data = read_json(data_path)
    check(data, data_path)
    write_page(os.path.join(out, "stepthrough.html"), data)
