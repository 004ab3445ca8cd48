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
                         (else the page calls it the first 8 bytes of
                         its sem_t)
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
            access   "load" or "store" (or, for the semaphore's word,
                     "update": a wait's or a post's change of it)
            value    the value loaded or stored (for the semaphore's word,
                     the word after the access: its value in the low 32
                     bits, its waiters in the high 32)
            time_ns  the time by its record, in ns from the table's first
                     access
            ip       the instruction's index in instructions, where the
                     table's records give it
            object   (where the semaphore is recorded) "counter" or
                     "semaphore"
        marks        what the account says of single accesses, each with
                     "at" (the access's index in steps, from 0):
            {"kind": "stale", "load": INDEX, "over": VALUE, "erases": N,
             "erased": [INDEX, ...], "sure": BOOL}   a store of no more
                     than the value standing (over), with the load it came
                     from, the increments it erases, the stores of them
                     shown here, and whether every order the records allow
                     gives it that value standing (true where not given)
            {"kind": "gives_back", "gives": N, "sure": BOOL}   a store of
                     more than one above the value standing
        folds        [FIRST, LAST] index pairs: runs of one worker's
                     accesses, no other worker's between, shown as one step
                     until opened

    python3 -m report page PAGE.json OUT_DIR
        stepthrough.html in OUT_DIR, from page.json as above (or from a
        page, PAGE.html, made again from the data it holds)
    python3 -m report page BARE.bin BARE.out INCREMENTS BARETALLY ADDRESS
                      OUT_DIR ORDERACCESSES [WORD_ADDRESS]
        stepthrough.html beside OUT_DIR's stepthrough.txt, as make
        stepthrough writes it: baretally's records put in the order the
        text's account is of, and guardedtally's run from OUT_DIR's
        guarded.tsv where there is one
"""

import base64
import datetime
import hashlib
import html
import json
import os
import re
import subprocess
import tempfile

# accesses and stepthrough (numpy) are imported where the account is read:
# a page made from its data needs neither.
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
        columns = ["worker", "access", "value", "time_ns"] + [k for k in ("ip", "object") if k in steps]
        for key in columns:
            need(isinstance(steps.get(key), list), f"{where}: steps: no {key} (a list)")
        length = len(steps["worker"])
        need(length > 0, f"{where}: no steps")
        for key in columns:
            need(len(steps[key]) == length, f"{where}: steps: {key} has {len(steps[key])} entries, not {length}")
        need(all(w in (1, 2) for w in steps["worker"]), f"{where}: steps: a worker other than 1 or 2")
        objects = steps.get("object", ["counter"] * length)
        need(all(a in ("load", "store") or (a == "update" and o == "semaphore")
                 for a, o in zip(steps["access"], objects)),
             f"{where}: steps: an access not a load or store (or an update of the semaphore's word)")
        need(all(whole(v) for v in steps["value"] + steps["time_ns"]), f"{where}: steps: a value or time "
             "that is not a whole number")
        need(all(whole(i) and 0 <= i < len(ins) for i in steps.get("ip", [])),
             f"{where}: steps: an ip not in instructions")
        if "object" in steps:
            need(all(o in ("counter", "semaphore") for o in steps["object"]), f"{where}: steps: an object "
                 "not the counter or the semaphore")
            need(whole(ep.get("word_before")), f"{where}: no word_before (a whole number)")
        for m in ep.get("marks", []):
            need(isinstance(m, dict) and whole(m.get("at")) and 0 <= m["at"] < length,
                 f"{where}: a mark at no step")
            need(isinstance(m.get("sure", True), bool), f"{where}: a mark whose sure is not true or false")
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


def read_page(path):
    """The data and the text that a page made here holds."""
    try:
        with open(path, encoding="utf-8") as f:
            shown = f.read()
    except UnicodeDecodeError:
        raise Malformed(path, "not UTF-8 text") from None
    found = re.search(r'<script type="application/json" id="data">(.*?)</script>', shown, re.S)
    text = re.search(r'<pre id="text">(.*?)</pre>', shown, re.S)
    if found is None or text is None:
        raise Malformed(path, "not a page made by this report: no data or no text in it")
    try:
        data = json.loads(found.group(1))
    except json.JSONDecodeError as e:
        raise Malformed(path, f"its data is not JSON: {e.msg}") from None
    if isinstance(data, dict):
        data["text"] = html.unescape(text.group(1))
    return data


def page(data_path, out):
    """stepthrough.html in out, from the page's data in data_path: a JSON
    file, or a page made here, to make it again (as docs/stepthrough.html
    is made again from itself)."""
    data = read_page(data_path) if data_path.endswith(".html") else read_json(data_path)
    check(data, data_path)
    write_page(os.path.join(out, "stepthrough.html"), data)


def kernel():
    """The kernel, as uname -srvm gives it."""
    u = os.uname()
    return f"{u.sysname} {u.release} {u.version} {u.machine}"


def processor():
    """The processor's model, as /proc/cpuinfo names it, and how many this
    system has."""
    model = None
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() in ("model name", "Model", "cpu model", "Processor") and value.strip():
                    model = value.strip()
                    break
    except OSError:
        pass
    count = os.cpu_count()
    return f"{model or os.uname().machine}, {count} {'processor' if count == 1 else 'processors'}"


def output_of(command):
    """What a command printed, or None where it could not be run."""
    try:
        return subprocess.run(command, capture_output=True, text=True, check=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None


def compiler_of(program):
    """The compiler that built the program, by the note it left in the
    program's .comment section."""
    notes = output_of(["readelf", "-p", ".comment", program]) or ""
    found = re.findall(r"^\s*\[\s*[0-9a-f]+\]\s+(.*\S)", notes, re.M)
    return "; ".join(found) if found else "not named in the program"


def flags_of(program):
    """The flags its C++ compilation was given, as CMake wrote them in the
    build for the program's target (its flags.make, beside the program)."""
    name = os.path.basename(program)
    path = os.path.join(os.path.dirname(program), "CMakeFiles", f"{name}.dir", "flags.make")
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("CXX_FLAGS = "):
                    return line[len("CXX_FLAGS = "):].strip()
    except OSError:
        pass
    return "not recorded by this build"


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def date_of(path):
    """When the file was last written, in UTC, to the minute."""
    when = datetime.datetime.fromtimestamp(os.stat(path).st_mtime, datetime.timezone.utc)
    return when.strftime("%Y-%m-%d %H:%M UTC")


def base_of(program, address):
    """Where the program was loaded in the run that was recorded: the
    counter's address less the counter's offset in the program's symbol
    table."""
    for line in (output_of(["nm", program]) or "").splitlines():
        fields = line.split()
        if len(fields) == 3 and "counter" in fields[2] and fields[1] in "bBdD":
            return address - int(fields[0], 16)
    return None


def instructions_of(program, base, ips):
    """The instruction that made each access, by the address that its record
    holds: a hardware breakpoint on data traps once the instruction is
    done, so that the record holds the address of the instruction after
    it.  Returns a dict from the record's address to (the instruction's
    address, its text as objdump gives it)."""
    listing = output_of(["objdump", "-d", "--no-show-raw-insn", program]) or ""
    lines = re.findall(r"^\s*([0-9a-f]+):\t(.*)$", listing, re.M)
    found = {}
    if base is None:
        return found
    for (at, text), (after, _) in zip(lines, lines[1:]):
        ip = base + int(after, 16)
        if ip in ips:
            found[ip] = (base + int(at, 16), re.sub(r"\s+", " ", text.split("#")[0].strip()))
    return found



# The other worker's accesses shown on either side of a folded run, as the
# text shows them.
FEW = 4
# The accesses shown before the load of an episode's stale store: the
# store that the load read among them.
BEFORE = 2
# The erases shown of each size group, besides the largest and a typical one.
EACH_GROUP = 3


def folds_of(worker, first, last):
    """The run of accesses first to last, all of one worker's, folded but
    for FEW at each end, where it is longer than 3 * FEW."""
    if last - first + 1 <= 3 * FEW or len(set(worker[first:last + 1])) != 1:
        return []
    return [[first + FEW, last - FEW]]


def tsv_time(text):
    """A time in µs written with three decimals, as ns, exactly."""
    whole, _, fraction = text.partition(".")
    ns = int(whole.lstrip("-") or "0") * 1000 + int((fraction + "000")[:3])
    return -ns if whole.startswith("-") else ns


# guardedtally opens its semaphore with the value 1.
WORD_OPENED = 1
# What guarded.tsv's lines hold (report/guarded.py writes them).
GUARDED_HEADER = ["time_us", "worker", "object", "access", "value", "counter_after"]


def guarded_told(text):
    """What stepthrough.txt says of guardedtally's run, unwrapped: its
    paragraph up to the lines that it shows."""
    m = re.search(r"^(guardedtally \(.*?Where the semaphore lets the other worker in:)$", text, re.M | re.S)
    return " ".join(m.group(1).split()) if m else None


def guarded_episode(path, text, before=6, after=12):
    """guardedtally's run, from its table: as the text shows it, the
    accesses from `before` before the first post after which the other
    worker's wait takes the word, to `after` after it.  A row of the word
    holds its value after the access (the semaphore's value in the low 32
    bits, its waiters in the high 32)."""
    rows = []
    turn = last_post = None
    word = None
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        if header != GUARDED_HEADER:
            raise Malformed(path, "line 1 is not the header " + " ".join(GUARDED_HEADER))
        for number, line in enumerate(f, 2):
            fields = line.rstrip("\n").split("\t")
            if (len(fields) != len(header) or fields[1] not in ("1", "2")
                    or fields[2] not in ("counter", "semaphore")
                    or fields[3] not in (("load", "store") if fields[2] == "counter" else ("load", "store", "update"))):
                raise Malformed(path, f"line {number} is not an access")
            try:
                row = (int(fields[1]), fields[3], int(fields[4]), tsv_time(fields[0]), int(fields[5]), fields[2])
            except ValueError:
                raise Malformed(path, f"line {number} has a field that is not a number") from None
            rows.append(row)
            if row[5] == "semaphore":
                now = row[2] & 0xFFFFFFFF
                if turn is None and word is not None and row[1] == "update":
                    if word == 0 and now == 1:
                        last_post = len(rows) - 1
                    elif word == 1 and now == 0 and last_post is not None and row[0] != rows[last_post][0]:
                        turn = last_post
                word = now
            if turn is not None and len(rows) >= turn + after:
                break
    if turn is None:
        raise Malformed(path, "no post after which the other worker's wait takes the word")
    lo = max(0, turn - before)
    shown = rows[lo:turn + after]
    counter_before = made_before = 0
    word_before = WORD_OPENED
    for _, kind, value, _, after_it, thing in rows[:lo]:
        if thing == "counter" and kind == "store":
            made_before += 1
            counter_before = after_it
        elif thing == "semaphore":
            word_before = value
    steps = {"worker": [r[0] for r in shown], "access": [r[1] for r in shown], "value": [r[2] for r in shown],
             "time_ns": [r[3] for r in shown], "object": [r[5] for r in shown]}
    told = guarded_told(text)
    summary = told or ("guardedtally, the same loop with a named semaphore around each increment: a wait before "
                       "the load, a post after the store.")
    return {"title": "The guarded run", "summary": summary, "table": os.path.basename(path), "first_row": lo + 1,
            "made_before": made_before, "counter_before": counter_before, "word_before": word_before, "lost": 0,
            "steps": steps, "marks": [], "folds": []}


def plural(n, word, many=None):
    return f"{n:,} {word if n == 1 else many or word + 's'}"


def named_erased(acc, lo, store):
    """The stores that a stale store erases, among the accesses from lo to
    it: the latest store of each value from the one it writes to the one
    it is written over, made since its load.  Empty where those are not
    all there."""
    from . import accesses

    order = acc.order
    written, over, load = int(order.value[store]), int(acc.before[store]), int(acc.load_of[store])
    latest = {}
    for i in range(max(lo, load + 1), store):
        if order.kind[i] == accesses.STORE and written <= order.value[i] <= over:
            latest[int(order.value[i])] = i
    if len(latest) != int(acc.erased[store]):
        return []
    return [i - lo for i in sorted(latest.values())]


def summary_of(heading, acc, ep):
    """What the text says of an episode, in one line: the heading that the
    text gives it, unwrapped."""
    from . import stepthrough

    lines = []
    for line in stepthrough.told_episode(acc, heading, ep):
        if line.startswith("  "):
            break
        lines.append(line)
    return " ".join(lines)


def account_episode(heading, title, acc, ep, table="accesses.tsv"):
    """One episode of the account: the accesses from BEFORE before the
    load of its stale store to the one after the store, with what the
    account says of each store among them."""
    from . import accesses

    order = acc.order
    lo, hi = max(0, ep.load - BEFORE), min(len(order), ep.store + 2)
    kinds = order.kind[lo:hi]
    steps = {"worker": order.worker[lo:hi].tolist(),
             "access": ["store" if k == accesses.STORE else "load" for k in kinds.tolist()],
             "value": order.value[lo:hi].tolist(), "time_ns": order.time[lo:hi].tolist(),
             "ip": order.instruction[lo:hi].tolist()}
    made_before = int((order.kind[:lo] == accesses.STORE).sum())
    made_after = made_before + int((kinds == accesses.STORE).sum())
    counter_before, counter_after = int(acc.before[lo]), int(acc.after[hi - 1])
    marks = []
    for i in range(lo, hi):
        if acc.erased[i] > 0 and acc.load_of[i] >= lo:
            marks.append({"at": i - lo, "kind": "stale", "load": int(acc.load_of[i]) - lo,
                          "over": int(acc.before[i]), "erases": int(acc.erased[i]),
                          "erased": named_erased(acc, lo, i), "sure": bool(acc.sure[i])})
        elif acc.given_back[i] > 0:
            marks.append({"at": i - lo, "kind": "gives_back", "gives": int(acc.given_back[i]),
                          "sure": bool(acc.sure[i])})
    # The other worker's accesses between the load and the store, folded
    # but for FEW at each end, where they are all that is between.
    folds = []
    if len(ep.between) == ep.store - ep.load - 1:
        folds = folds_of(steps["worker"], ep.load + 1 - lo, ep.store - 1 - lo)
    return {"title": title, "summary": summary_of(heading, acc, ep), "table": table, "first_row": lo + 1,
            "made_before": made_before, "counter_before": counter_before,
            "lost": (made_after - counter_after) - (made_before - counter_before),
            "steps": steps, "marks": marks, "folds": folds}


def account_episodes(acc):
    """The episodes that the account chose: the largest erase, a typical
    one, then the handful of each size group, each once."""
    from . import accesses

    chosen, seen = [], set()

    def add(heading, title, ep):
        if ep is not None and ep.store not in seen:
            seen.add(ep.store)
            chosen.append(account_episode(heading, title, acc, ep))

    if acc.largest is not None:
        heading = accesses.largest_heading(acc)
        add(heading, f"{heading}, {acc.largest.erased:,}", acc.largest)
    if acc.typical is not None:
        add("A typical one, of the most common size", f"A typical one, {acc.typical.erased:,}", acc.typical)
    for _, _, label in accesses.GROUPS:
        for ep in acc.handful.get(label, ()):
            add("An erase", f"An erase of {ep.erased:,}", ep)
    return chosen


def from_account(acc, count, printed, text, program, address_text, recorded):
    """The page's data, from the account of baretally's records, the
    number of records (count), what it printed and the text of
    stepthrough.txt."""
    order = acc.order
    ips = [int(ip) for ip in order.instructions]
    address = int(address_text, 16)
    found = instructions_of(program, base_of(program, address), set(ips))
    instructions = [{"address": f"0x{found[ip][0]:x}" if ip in found else f"before 0x{ip:x}",
                     "text": found[ip][1] if ip in found else "(not found in the program)"} for ip in ips]
    return {
        "program": "baretally", "printed": printed, "made": acc.made, "lost": acc.lost, "text": text,
        "provenance": {
            "kernel": kernel(), "processor": processor(), "compiler": compiler_of(program),
            "flags": flags_of(program), "program_sha256": sha256_of(program), "date": date_of(recorded),
            "accesses": count, "address": address_text,
            "times": (f"each access's time is its own record's time stamp, taken when the processor traps on "
                      f"the access, by one clock for every processor (CLOCK_MONOTONIC); in the order shown, "
                      f"{plural(order.moved, 'access', 'accesses')} "
                      f"{'comes' if order.moved == 1 else 'come'} after one recorded at a later time, by "
                      f"{order.largest_break / 1000:,.1f} µs at the most"),
        },
        "instructions": instructions, "episodes": account_episodes(acc),
    }


def hexadecimal(text, what):
    """Refuses an address that is not a number in hexadecimal."""
    if re.fullmatch(r"0x[0-9a-f]+", text) is None:
        raise ValueError(f"{what} is {text!r}, not a number in hexadecimal")


def page_part(acc, count, printed, program, address_text, recorded, path):
    """The page's data from the account of baretally's records, but for the
    text and the guarded run, which page_of_part adds: written at `path` as
    JSON, its text null, for the page to be made once stepthrough.txt is
    whole."""
    hexadecimal(address_text, "the counter's address")
    data = from_account(acc, count, printed, None, program, address_text, recorded)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, separators=(",", ":"))


def page_of_part(part, out, word_text=None):
    """stepthrough.html in out, from the page's data that page_part wrote
    at `part`: with the text of out's stepthrough.txt, and guardedtally's
    run where out holds its guarded.tsv, its semaphore's word at
    word_text."""
    if word_text is not None:
        hexadecimal(word_text, "the semaphore's word's address")
    data = read_json(part)
    if not isinstance(data, dict) or "text" not in data or data["text"] is not None:
        raise Malformed(part, "not the page's data as the step-through's report writes it")
    with open(os.path.join(out, "stepthrough.txt"), encoding="utf-8") as f:
        data["text"] = f.read()
    guarded = os.path.join(out, "guarded.tsv")
    if isinstance(data.get("episodes"), list) and os.path.exists(guarded):
        data["episodes"].append(guarded_episode(guarded, data["text"]))
        if word_text is not None and isinstance(data.get("provenance"), dict):
            data["provenance"]["word_address"] = word_text
    check(data, part)
    write_page(os.path.join(out, "stepthrough.html"), data)


def stepthrough_page(bare, bare_out, made_text, program, address_text, out, orderaccesses, word_text=None):
    """stepthrough.html in out, beside the text that it shows, from
    baretally's records put in the one order and told by its account, as
    the text is; with guardedtally's run where out holds its guarded.tsv,
    its semaphore's word at word_text.  (make stepthrough has the page's data
    written, page_part, from the account that the text's report hands on,
    and makes the page of it.)"""
    from . import accesses, stepthrough

    made = stepthrough.whole_number(bare_out, made_text, "the increments made")
    printed = stepthrough.printed_total(bare_out)
    hexadecimal(address_text, "the counter's address")
    if word_text is not None:
        hexadecimal(word_text, "the semaphore's word's address")
    threads = accesses.counter_threads(accesses.read_records(bare))
    workers = accesses.workers_of(threads)
    problems = accesses.check_counter(workers, made)
    if problems:
        raise Malformed(bare, problems[0])
    try:
        order = accesses.find_order(workers, printed, orderaccesses)
    except accesses.NoOrder as e:
        raise Malformed(bare, stepthrough.no_order_told(e, workers)) from None
    # The records are in the order now: millions of numbers not needed
    # again but their count.
    count = sum(len(t[0]) for t in threads.values())
    del threads, workers
    acc = accesses.account(order, made)
    with tempfile.TemporaryDirectory() as d:
        part = os.path.join(d, "page.part")
        page_part(acc, count, printed, program, address_text, bare_out, part)
        del acc, order
        page_of_part(part, out, word_text)
