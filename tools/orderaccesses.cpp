/* orderaccesses.cpp

   A helper for make stepthrough's report (tools/report/accesses.py): puts
   two workers' recorded accesses to one or two objects in one order.  Each
   worker's accesses come in the order it made them; what the records
   leave open is how the two workers' fell between each other.  An order
   the records allow is one in which

   - every access that reads a value (its value before it is known) reads
     the value that the latest access to its object left, or the object's
     value at the start;
   - every access falls after its own worker's previous record's time
     stamp and no later than its own, each widened by SLACK ns: the trap
     that stamps the record is taken after the access, before the thread
     goes on, and one clock stamps every record.

   Of these, it finds the one that ends with object 0 at FINAL (where
   FINAL is given) and puts the fewest pairs of accesses against their time
   stamps, and for each access the lowest and highest value its object
   holds just before it, and the fewest and most of the other worker's
   accesses before it, over every order the records allow that ends so.
   Not one of the programs, and never installed.

       orderaccesses <IN >OUT

   It also counts, over the same orders, the stores of object 0 (its
   accesses whose value before is not given) by their gap, the value
   before less the value written plus one, in CLASSES, each a range of
   gaps: for each class the fewest and most such stores, and the least and
   most of their gaps' sum; and the least and most of the largest gap.

   IN: "ORDERIN1", then 64-bit numbers: the number of objects (1 or 2),
   SLACK, FINAL (INT64_MIN for none), the two workers' counts of accesses,
   each object's value at the start, the number of classes and each
   class's lowest and highest gap; then for each worker its accesses'
   objects (only where there are two), time stamps, values before and
   values after, each a block of its count of numbers.  INT64_MIN is a value the records do not give
   (a store's value before it): it fits any.

   OUT: "ORDEROUT", then 64-bit numbers: the count of accesses, the pairs
   of accesses the order puts against their time stamps, the accesses that
   come after one with a later time stamp, and the largest such difference
   in ns; for each class its fewest and most stores and least and most
   sum; the least and most largest gap; then, in the order found, each
   access's worker (0 or 1, 8 bits), the lowest and highest value before
   it (64 bits each), and the fewest and most of the other worker's
   accesses before it (32 bits each), each a block.

   Exits with 3 where the records allow no order, with one line on
   standard error: "stuck I J" (no order that the records allow goes on
   from I accesses of the first worker and J of the second, the furthest
   any order reaches) or "end V..." (every order ends with object 0 at one
   of those values, not FINAL); with 1 and a message on any other failure.

   The search: a state is how many accesses of each worker are placed and,
   for each object, which worker made the latest access to it (or none).
   Each worker's next access can be placed where its value before fits
   the latest access's value after, and where the time stamps allow it
   between the other worker's accesses either side; each placement costs
   the other worker's unplaced accesses that were stamped before it.  The
   states are taken a row (a count of the first worker's accesses) at a
   time, and in each row only the counts of the second worker's that the
   time stamps allow, a few: the cheapest way into each state is kept,
   then followed back from the cheapest end.  A second pass, from the
   ends back, marks the states that some allowed order passes through;
   the ranges are taken over the placements between two such states.
*/
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

const std::int64_t unknown = std::numeric_limits<std::int64_t>::min();
const std::int64_t never = std::numeric_limits<std::int64_t>::max();

struct Worker {
    std::vector<std::int64_t> time, after;
    // Each access's value before it: none given (0), its value after
    // (1), or given[k] (2); given is kept only where some access needs it.
    std::vector<std::uint8_t> reads;
    std::vector<std::int64_t> given;
    std::vector<std::uint8_t> object;
    std::size_t n = 0;
    // latest[o][k]: the index of this worker's latest access to object o
    // among its first k, or -1; kept only where there are two objects
    // (with one, it is k - 1).
    std::vector<std::int32_t> latest[2];
    // At least and at most how many of the other worker's accesses can
    // come before each access, by the time stamps; and how many of the
    // other's were stamped before it.
    std::vector<std::int32_t> fewest, most, stamped_before;
};

bool
read_all(void *data, std::size_t size)
{
    return std::fread(data, 1, size, stdin) == size;
}

bool
write_all(const void *data, std::size_t size)
{
    return size == 0 || std::fwrite(data, 1, size, stdout) == size;
}

// The lower end of access k's interval: its worker's previous stamp.
std::int64_t
lower(const Worker &w, std::size_t k)
{
    return k == 0 ? std::numeric_limits<std::int64_t>::min() / 2 : w.time[k - 1];
}

// For each access of w: at least and at most how many of o's accesses the
// time stamps let come before it.  o's access m may come before w's k
// unless m's interval lies wholly after k's (lower(m) - slack >= time(k) +
// slack), and must unless it lies wholly before (time(m) + slack <=
// lower(k) - slack).
void
bounds(Worker &w, const Worker &o, std::int64_t slack)
{
    w.fewest.resize(w.n);
    w.most.resize(w.n);
    w.stamped_before.resize(w.n);
    std::size_t must = 0, may = 0, before = 0;
    for (std::size_t k = 0; k < w.n; k++) {
        while (must < o.n && o.time[must] + slack <= lower(w, k) - slack)
            must++;
        while (may < o.n && lower(o, may) - slack < w.time[k] + slack)
            may++;
        while (before < o.n && o.time[before] < w.time[k])
            before++;
        w.fewest[k] = static_cast<std::int32_t>(must);
        w.most[k] = static_cast<std::int32_t>(may);
        w.stamped_before[k] = static_cast<std::int32_t>(before);
    }
}

// The states: for each worker's access count i of the first worker (a
// row), the second worker's counts from first[i] to last[i], and for each
// of those every combination of latest accessors (each object's: 0 none,
// 1 the first worker, 2 the second).
struct States {
    std::vector<std::int32_t> first, last;
    std::vector<std::int64_t> offset;
    int combinations = 0;
    // For each state: bit 7, some order reaches it from the start; bit 6,
    // some order goes on from it to an end; bit 5, it was entered by
    // placing the second worker's access (else the first's); bits 0-3, the
    // combination of the state it was entered from.
    std::vector<std::uint8_t> mark;

    std::int64_t width(std::size_t i) const
    {
        return std::int64_t{last[i]} - first[i] + 1;
    }
    std::size_t at(std::size_t i, std::int64_t j, int c) const
    {
        return static_cast<std::size_t>(offset[i] + (j - first[i]) * combinations + c);
    }
};

const std::uint8_t reached = 0x80, ends = 0x40, by_second = 0x20;

// Which worker (0, 1, or -1 for none) made the latest access to object ob
// in combination c.
int
accessor_of(int c, int ob)
{
    return (ob == 0 ? c % 3 : c / 3) - 1;
}

int
with_accessor(int c, int ob, int worker)
{
    return ob == 0 ? (c / 3) * 3 + worker + 1 : (worker + 1) * 3 + c % 3;
}

// The value that object ob holds in state (i, j, c).
std::int64_t
holds(const Worker w[2], const std::vector<std::int64_t> &start, std::size_t i, std::int64_t j,
      int c, int ob)
{
    int by = accessor_of(c, ob);
    if (by < 0)
        return start[static_cast<std::size_t>(ob)];
    std::size_t count = by == 0 ? i : static_cast<std::size_t>(j);
    std::int32_t k =
        w[by].latest[ob].empty() ? static_cast<std::int32_t>(count) - 1 : w[by].latest[ob][count];
    // The combination names a worker only once it has made such an access.
    return k < 0 ? never : w[by].after[static_cast<std::size_t>(k)];
}

std::int64_t
before_of(const Worker &w, std::size_t k)
{
    return w.reads[k] == 0 ? unknown : w.reads[k] == 1 ? w.after[k] : w.given[k];
}

bool
fits(std::int64_t before, std::int64_t held)
{
    return held != never && (before == unknown || held == unknown || before == held);
}

} // namespace

int
main()
{
    char magic[8];
    std::int64_t head[5];
    if (!read_all(magic, sizeof magic) || std::memcmp(magic, "ORDERIN1", 8) != 0 ||
        !read_all(head, sizeof head)) {
        std::fprintf(stderr, "orderaccesses: standard input is not a list of accesses\n");
        return 1;
    }
    std::int64_t objects = head[0], slack = head[1], final = head[2];
    if (objects < 1 || objects > 2 || slack < 0 || head[3] < 0 || head[4] < 0 ||
        head[3] > INT32_MAX || head[4] > INT32_MAX) {
        std::fprintf(stderr, "orderaccesses: standard input is not a list of accesses\n");
        return 1;
    }
    std::vector<std::int64_t> start(static_cast<std::size_t>(objects));
    Worker w[2];
    std::int64_t count = 0;
    bool whole = read_all(start.data(), start.size() * 8) && read_all(&count, sizeof count) &&
                 count >= 0 && count <= 16;
    std::vector<std::pair<std::int64_t, std::int64_t>> classes(
        whole ? static_cast<std::size_t>(count) : 0);
    for (auto &range : classes)
        whole = whole && read_all(&range.first, 8) && read_all(&range.second, 8);
    std::vector<std::int64_t> column;
    for (int k = 0; k < 2 && whole; k++) {
        Worker &v = w[k];
        v.n = static_cast<std::size_t>(head[3 + k]);
        v.time.resize(v.n);
        v.after.resize(v.n);
        v.object.assign(v.n, 0);
        column.resize(v.n);
        if (objects == 2) {
            whole = read_all(column.data(), v.n * 8);
            for (std::size_t i = 0; i < v.n && whole; i++) {
                whole = column[i] >= 0 && column[i] < objects;
                v.object[i] = static_cast<std::uint8_t>(column[i]);
            }
        }
        whole = whole && read_all(v.time.data(), v.n * 8) && read_all(column.data(), v.n * 8) &&
                read_all(v.after.data(), v.n * 8);
        v.reads.resize(v.n);
        bool given = false;
        for (std::size_t i = 0; i < v.n && whole; i++) {
            whole = i == 0 || v.time[i] >= v.time[i - 1];
            v.reads[i] = column[i] == unknown ? 0 : column[i] == v.after[i] ? 1 : 2;
            given = given || v.reads[i] == 2;
        }
        if (given)
            v.given.swap(column);
    }
    if (!whole) {
        std::fprintf(stderr, "orderaccesses: standard input is cut short or out of order\n");
        return 1;
    }
    column = std::vector<std::int64_t>();
    for (Worker &v : w) {
        for (int ob = 0; ob < objects && objects == 2; ob++) {
            v.latest[ob].resize(v.n + 1);
            std::int32_t latest = -1;
            for (std::size_t k = 0; k <= v.n; k++) {
                v.latest[ob][k] = latest;
                if (k < v.n && v.object[k] == ob)
                    latest = static_cast<std::int32_t>(k);
            }
        }
    }
    bounds(w[0], w[1], slack);
    bounds(w[1], w[0], slack);

    const std::size_t n0 = w[0].n, n1 = w[1].n;
    States s;
    s.combinations = objects == 1 ? 3 : 9;
    s.first.resize(n0 + 1);
    s.last.resize(n0 + 1);
    s.offset.resize(n0 + 2);
    s.offset[0] = 0;
    for (std::size_t i = 0; i <= n0; i++) {
        // In row i the second worker has placed at least as many as the
        // first worker's access i - 1 had before it, and at most as many as
        // its access i may have.
        s.first[i] = i > 0 ? w[0].fewest[i - 1] : 0;
        s.last[i] = i < n0 ? w[0].most[i] : static_cast<std::int32_t>(n1);
        if (s.last[i] < s.first[i])
            s.last[i] = s.first[i] - 1;
        s.offset[i + 1] = s.offset[i] + std::max<std::int64_t>(0, s.width(i)) * s.combinations;
    }
    s.mark.assign(static_cast<std::size_t>(s.offset[n0 + 1]), 0);

    // The forward pass: the cheapest way into each state, and each class's
    // tallies over every way into it, two rows at a time.  With one object
    // no state but the first has the combination "none" (every other has
    // an access placed): a row's tallies are kept for the other two
    // combinations, and the first state's apart, in `origin`.
    const std::size_t fields = 4 * classes.size() + 2;
    const std::int64_t none = std::numeric_limits<std::int64_t>::min();
    std::vector<std::int64_t> cost_previous, cost, tally_previous, tally;
    const int kept = objects == 1 ? 2 : s.combinations;
    std::vector<std::int64_t> origin(fields, 0);
    origin[fields - 2] = none;
    origin[fields - 1] = none;
    // The tallies of state (j, c) of a row that begins at `first` and
    // keeps them for `span` counts of the second worker's in turn: the
    // whole row, but for the last, which no row follows (there only the
    // state before is read, and at its end the end's).
    auto tallies = [&](std::vector<std::int64_t> &row, std::int32_t first, std::int64_t span,
                       std::int64_t j, int c) -> std::int64_t * {
        if (kept < s.combinations && c == 0)
            return origin.data();
        std::size_t slot =
            static_cast<std::size_t>((j - first) % span * kept + c - (s.combinations - kept));
        return &row[slot * fields];
    };
    std::int64_t span = 1, span_previous = 1;
    std::int64_t furthest = -1;
    std::size_t stuck_i = 0;
    std::int64_t stuck_j = 0;
    std::vector<std::int64_t> candidate(fields);
    for (std::size_t i = 0; i <= n0; i++) {
        std::size_t states =
            static_cast<std::size_t>(std::max<std::int64_t>(0, s.width(i)) * s.combinations);
        cost.assign(states, never);
        // A state's tallies are written when it is first entered, and only
        // a state entered is read.
        span =
            std::max<std::int64_t>(1, i == n0 ? std::min<std::int64_t>(2, s.width(i)) : s.width(i));
        tally.resize(static_cast<std::size_t>(span) * static_cast<std::size_t>(kept) * fields);
        for (std::int64_t j = s.first[i]; j <= s.last[i]; j++) {
            for (int c = 0; c < s.combinations; c++) {
                std::size_t here = static_cast<std::size_t>((j - s.first[i]) * s.combinations + c);
                std::int64_t *t = tallies(tally, s.first[i], span, j, c);
                std::int64_t best = never;
                std::uint8_t how = 0;
                std::int64_t best_time = 0;
                bool any = false;
                // One way in: from a state with tallies `from`, placing
                // worker k's access a, whose object held `held` before it,
                // at a cost of `paid` in all.
                auto enter = [&](const std::int64_t *from, int k, std::size_t a, std::int64_t held,
                                 std::int64_t paid, std::uint8_t code) {
                    bool store = w[k].object[a] == 0 && w[k].reads[a] == 0 && held != unknown;
                    std::int64_t gap = store ? held - w[k].after[a] + 1 : 0;
                    // The first way in is written into the state's
                    // tallies at once; another is made apart and merged.
                    std::int64_t *into = any ? candidate.data() : t;
                    std::copy(from, from + fields, into);
                    if (store) {
                        for (std::size_t q = 0; q < classes.size(); q++) {
                            if (gap >= classes[q].first && gap <= classes[q].second) {
                                for (int f = 0; f < 4; f++)
                                    into[4 * q + static_cast<std::size_t>(f)] += f < 2 ? 1 : gap;
                            }
                        }
                        into[fields - 2] = std::max(into[fields - 2], gap);
                        into[fields - 1] = std::max(into[fields - 1], gap);
                    }
                    if (!any) {
                        any = true;
                    } else {
                        for (std::size_t f = 0; f < fields; f++)
                            t[f] = (f % 2 == 0) ? std::min(t[f], candidate[f])
                                                : std::max(t[f], candidate[f]);
                    }
                    if (paid < best || (paid == best && w[k].time[a] > best_time)) {
                        best = paid;
                        how = code;
                        best_time = w[k].time[a];
                    }
                };
                if (i == 0 && j == 0 && c == 0) {
                    best = 0;
                    any = true;
                    if (t != origin.data()) {
                        std::fill(t, t + fields, 0);
                        t[fields - 2] = none;
                        t[fields - 1] = none;
                    }
                }
                // Entered by placing the first worker's access i - 1 from
                // (i - 1, j, p).
                if (i > 0 && j >= s.first[i - 1] && j <= s.last[i - 1] && j >= w[0].fewest[i - 1] &&
                    j <= w[0].most[i - 1]) {
                    std::size_t k = i - 1;
                    int ob = w[0].object[k];
                    if (accessor_of(c, ob) == 0) {
                        for (int p = 0; p < s.combinations; p++) {
                            if (with_accessor(p, ob, 0) != c)
                                continue;
                            std::size_t from =
                                static_cast<std::size_t>((j - s.first[i - 1]) * s.combinations + p);
                            std::int64_t before = cost_previous[from];
                            std::int64_t held = holds(w, start, k, j, p, ob);
                            if (before == never || !fits(before_of(w[0], k), held))
                                continue;
                            enter(tallies(tally_previous, s.first[i - 1], span_previous, j, p), 0,
                                  k, held,
                                  before + std::max<std::int64_t>(0, w[0].stamped_before[k] - j),
                                  static_cast<std::uint8_t>(p));
                        }
                    }
                }
                // Entered by placing the second worker's access j - 1 from
                // (i, j - 1, p).
                if (j > s.first[i]) {
                    std::size_t k = static_cast<std::size_t>(j - 1);
                    int ob = w[1].object[k];
                    auto placed = static_cast<std::int64_t>(i);
                    if (accessor_of(c, ob) == 1 && placed >= w[1].fewest[k] &&
                        placed <= w[1].most[k]) {
                        for (int p = 0; p < s.combinations; p++) {
                            if (with_accessor(p, ob, 1) != c)
                                continue;
                            std::size_t from =
                                static_cast<std::size_t>((j - 1 - s.first[i]) * s.combinations + p);
                            std::int64_t before = cost[from];
                            std::int64_t held = holds(w, start, i, j - 1, p, ob);
                            if (before == never || !fits(before_of(w[1], k), held))
                                continue;
                            enter(tallies(tally, s.first[i], span, j - 1, p), 1, k, held,
                                  before +
                                      std::max<std::int64_t>(0, w[1].stamped_before[k] - placed),
                                  static_cast<std::uint8_t>(by_second | p));
                        }
                    }
                }
                if (best != never) {
                    cost[here] = best;
                    s.mark[s.at(i, j, c)] = static_cast<std::uint8_t>(reached | how);
                    if (static_cast<std::int64_t>(i) + j > furthest) {
                        furthest = static_cast<std::int64_t>(i) + j;
                        stuck_i = i;
                        stuck_j = j;
                    }
                }
            }
        }
        cost_previous.swap(cost);
        tally_previous.swap(tally);
        span_previous = span;
    }

    for (Worker &v : w)
        v.stamped_before = std::vector<std::int32_t>();

    // The ends: every access placed, object 0 at FINAL where it is given.
    std::int64_t best = never;
    int best_c = -1;
    std::vector<std::int64_t> endings, totals;
    auto n1_signed = static_cast<std::int64_t>(n1);
    if (n1_signed >= s.first[n0] && n1_signed <= s.last[n0]) {
        for (int c = 0; c < s.combinations; c++) {
            std::int64_t paid = cost_previous[static_cast<std::size_t>(
                (n1_signed - s.first[n0]) * s.combinations + c)];
            if (paid == never)
                continue;
            std::int64_t value = holds(w, start, n0, n1_signed, c, 0);
            if (final != unknown && value != final && value != unknown) {
                if (std::find(endings.begin(), endings.end(), value) == endings.end())
                    endings.push_back(value);
                continue;
            }
            s.mark[s.at(n0, n1_signed, c)] |= ends;
            const std::int64_t *t =
                tallies(tally_previous, s.first[n0], span_previous, n1_signed, c);
            if (totals.empty()) {
                totals.assign(t, t + fields);
            } else {
                for (std::size_t f = 0; f < fields; f++)
                    totals[f] =
                        (f % 2 == 0) ? std::min(totals[f], t[f]) : std::max(totals[f], t[f]);
            }
            if (paid < best) {
                best = paid;
                best_c = c;
            }
        }
    }
    if (best_c < 0) {
        if (!endings.empty()) {
            std::fprintf(stderr, "end");
            for (std::int64_t v : endings)
                std::fprintf(stderr, " %lld", static_cast<long long>(v));
            std::fprintf(stderr, "\n");
        } else {
            std::fprintf(stderr, "stuck %zu %lld\n", stuck_i, static_cast<long long>(stuck_j));
        }
        return 3;
    }

    // The rows of the forward pass go first.
    for (std::vector<std::int64_t> *row : {&cost_previous, &cost, &tally_previous, &tally})
        std::vector<std::int64_t>().swap(*row);

    // The cheapest order, followed back from its end (the backward pass
    // below marks other bits of each state).
    std::vector<std::uint8_t> order(n0 + n1);
    {
        std::size_t i = n0;
        std::int64_t j = n1_signed;
        int c = best_c;
        for (std::size_t p = n0 + n1; p-- > 0;) {
            std::uint8_t m = s.mark[s.at(i, j, c)];
            c = m & 0x0f;
            if (m & by_second) {
                order[p] = 1;
                j--;
            } else {
                order[p] = 0;
                i--;
            }
        }
    }

    std::int64_t moved = 0, largest = 0, latest = std::numeric_limits<std::int64_t>::min();
    {
        std::size_t taken[2] = {0, 0};
        for (std::uint8_t k : order) {
            std::int64_t t = w[k].time[taken[k]++];
            if (t < latest) {
                moved++;
                largest = std::max(largest, latest - t);
            } else {
                latest = t;
            }
        }
    }

    // The time stamps are not needed again.
    for (Worker &v : w)
        v.time = std::vector<std::int64_t>();

    // The backward pass: a state goes on to an end where some placement
    // from it, allowed and fitting, enters a state that does.  Each such
    // placement widens its access's ranges.
    std::vector<std::int64_t> low[2], high[2];
    std::vector<std::int32_t> fewest[2], most[2];
    for (int k = 0; k < 2; k++) {
        low[k].assign(w[k].n, never);
        high[k].assign(w[k].n, std::numeric_limits<std::int64_t>::min());
        fewest[k].assign(w[k].n, std::numeric_limits<std::int32_t>::max());
        most[k].assign(w[k].n, -1);
    }
    auto widen = [&](int k, std::size_t a, std::int64_t value, std::int64_t placed) {
        if (value != unknown) {
            low[k][a] = std::min(low[k][a], value);
            high[k][a] = std::max(high[k][a], value);
        }
        fewest[k][a] = std::min(fewest[k][a], static_cast<std::int32_t>(placed));
        most[k][a] = std::max(most[k][a], static_cast<std::int32_t>(placed));
    };
    for (std::size_t i = n0 + 1; i-- > 0;) {
        for (std::int64_t j = s.last[i]; j >= s.first[i]; j--) {
            for (int c = 0; c < s.combinations; c++) {
                std::uint8_t &m = s.mark[s.at(i, j, c)];
                if (!(m & reached))
                    continue;
                // Placing the first worker's access i.
                if (i < n0 && j >= w[0].fewest[i] && j <= w[0].most[i] && j >= s.first[i + 1] &&
                    j <= s.last[i + 1]) {
                    int ob = w[0].object[i];
                    std::int64_t value = holds(w, start, i, j, c, ob);
                    if (fits(before_of(w[0], i), value) &&
                        (s.mark[s.at(i + 1, j, with_accessor(c, ob, 0))] & ends)) {
                        m |= ends;
                        widen(0, i, value, j);
                    }
                }
                // Placing the second worker's access j.
                if (j < static_cast<std::int64_t>(n1) && j + 1 <= s.last[i]) {
                    auto k = static_cast<std::size_t>(j);
                    int ob = w[1].object[k];
                    auto placed = static_cast<std::int64_t>(i);
                    std::int64_t value = holds(w, start, i, j, c, ob);
                    if (placed >= w[1].fewest[k] && placed <= w[1].most[k] &&
                        fits(before_of(w[1], k), value) &&
                        (s.mark[s.at(i, j + 1, with_accessor(c, ob, 1))] & ends)) {
                        m |= ends;
                        widen(1, k, value, placed);
                    }
                }
            }
        }
    }

    s.mark = std::vector<std::uint8_t>();
    // Only the order and the ranges are written: the rest goes first.
    for (Worker &v : w)
        v = Worker();
    s = States();
    std::int64_t counts[4] = {static_cast<std::int64_t>(n0 + n1), best, moved, largest};
    bool written = write_all("ORDEROUT", 8) && write_all(counts, sizeof counts) &&
                   write_all(totals.data(), totals.size() * 8) &&
                   write_all(order.data(), order.size());
    // Each range's block, in the order found.
    std::vector<std::int64_t> wide(n0 + n1);
    std::vector<std::int32_t> narrow(n0 + n1);
    for (int field = 0; field < 4 && written; field++) {
        std::size_t taken[2] = {0, 0};
        for (std::size_t p = 0; p < order.size(); p++) {
            int k = order[p];
            std::size_t a = taken[k]++;
            std::int64_t v = field == 0   ? low[k][a]
                             : field == 1 ? high[k][a]
                             : field == 2 ? fewest[k][a]
                                          : most[k][a];
            if (field < 2) {
                // An access whose every fitting place had an unknown value
                // before it gives none.
                wide[p] = v == never || v == std::numeric_limits<std::int64_t>::min() ? unknown : v;
            } else {
                narrow[p] = static_cast<std::int32_t>(v);
            }
        }
        written = field < 2 ? write_all(wide.data(), wide.size() * 8)
                            : write_all(narrow.data(), narrow.size() * 4);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !written) {
        std::perror("orderaccesses: standard output");
        return 1;
    }
    return 0;
}
