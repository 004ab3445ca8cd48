// The three counter programs: namedtally (a named semaphore), baretally
// (nothing between its threads) and dispatchtally (a dispatch semaphore).
#include "in_the_way.h"
#include "runner.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <semaphore.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

const char named_report[] = "Final Counter Value (with semaphores): 400000\n";

using NamedTally = NamesClear;

TEST_F(NamedTally, PrintsTheExactTotalAndRemovesTheSemaphore)
{
    for (int i = 0; i < 3; i++) {
        RunResult r = run(NAMEDTALLY);
        ASSERT_TRUE(ended_with(r, 0, named_report, ""));
        EXPECT_FALSE(named_semaphore_exists("/mysem"));
    }
}

TEST_F(NamedTally, IgnoresArguments)
{
    RunResult r = run(NAMEDTALLY, {.args = {"-h", "--version"}});
    ASSERT_TRUE(ended_with(r, 0, named_report, ""));
}

// An existing "/mysem" is opened with the value it has: at 0 the workers
// wait until somebody else posts it.
TEST_F(NamedTally, OpensAnExistingSemaphoreWithItsValue)
{
    sem_t *sem = sem_open("/mysem", O_CREAT | O_EXCL, 0644, 0);
    ASSERT_NE(sem, SEM_FAILED) << std::strerror(errno);

    Process p = start(NAMEDTALLY);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(running(p)) << "it did not wait for the semaphore";
    int value = -1;
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 0);

    ASSERT_EQ(sem_post(sem), 0);
    RunResult r = finish(p);
    ASSERT_TRUE(ended_with(r, 0, named_report, ""));

    // Every wait was matched by a post on the test's own semaphore.
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(named_semaphore_exists("/mysem"));
    sem_close(sem);
}

// Two instances share the test's "/mysem", held at 0: the second, started
// while the first already waits, must open the same semaphore and wait too
// (one that removed the name after its open would let the second make a
// semaphore of its own and finish at once).  One post from the test lets
// both through, and every wait of either was matched by a post.
TEST_F(NamedTally, TwoInstancesShareTheSemaphoreAndEachCountsItsOwn)
{
    sem_t *sem = sem_open("/mysem", O_CREAT | O_EXCL, 0644, 0);
    ASSERT_NE(sem, SEM_FAILED) << std::strerror(errno);

    Process a = start_held(NAMEDTALLY);
    resume(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(running(a)) << "the first did not wait for the semaphore";
    Process b = start_held(NAMEDTALLY);
    resume(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(running(a) && running(b)) << "they did not both wait for the semaphore";

    ASSERT_EQ(sem_post(sem), 0);
    RunResult ra = finish(a);
    RunResult rb = finish(b);
    for (const RunResult &r : {ra, rb}) {
        ASSERT_TRUE(ended_with(r, 0, named_report, ""));
    }
    int value = -1;
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(named_semaphore_exists("/mysem"));
    sem_close(sem);
}

// The file behind the semaphore, looked at while the program has it open
// (it stops itself right after the open), has the program's permission bits.
TEST_F(NamedTally, SemaphoreFileHasModeRwRR)
{
    Process p = start_held(NAMEDTALLY);
    struct stat st {};
    int stat_errno = stat("/dev/shm/sem.mysem", &st) == 0 ? 0 : errno;
    resume(p);
    RunResult r = finish(p);
    ASSERT_EQ(stat_errno, 0) << std::strerror(stat_errno);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    ASSERT_TRUE(ended_with(r, 0, named_report, ""));
}

// Ended by a signal from the terminal or the system, while its workers wait
// on the test's "/mysem" held at 0, it removes the name (whoever made it)
// and ends by that same signal; SIGKILL can't be caught and leaves it, and
// so do SIGUSR1 and SIGALRM, as any other signal that ends a process by its
// default action does.
struct Ending {
    const char *name;
    int signal;
    bool name_left;
};

void
PrintTo(const Ending &ending, std::ostream *os)
{
    *os << ending.name;
}

using NamedTallyEndedBy = NamesClearWithParam<Ending>;

TEST_P(NamedTallyEndedBy, SignalRemovesTheNameFirstOrLeavesIt)
{
    sem_t *sem = sem_open("/mysem", O_CREAT | O_EXCL, 0644, 0);
    ASSERT_NE(sem, SEM_FAILED) << std::strerror(errno);
    // A core that SIGQUIT dumps lands in a folder of the test's own.
    ScratchFolder folder("syncdemos-core");
    Process p = start_held(NAMEDTALLY, {.cwd = folder.path});
    resume(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(p.pid, GetParam().signal);
    RunResult r = finish(p);
    sem_close(sem);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, GetParam().signal);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(named_semaphore_exists("/mysem"), GetParam().name_left);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, NamedTallyEndedBy,
    ::testing::Values(Ending{"SIGINT", SIGINT, false}, Ending{"SIGTERM", SIGTERM, false},
                      Ending{"SIGHUP", SIGHUP, false}, Ending{"SIGQUIT", SIGQUIT, false},
                      Ending{"SIGKILL", SIGKILL, true}, Ending{"SIGUSR1", SIGUSR1, true},
                      Ending{"SIGALRM", SIGALRM, true}),
    [](const auto &p) { return std::string(p.param.name); });

// A background job of a script starts with SIGINT ignored, and it stays so.
TEST_F(NamedTally, SignalTheCallerIgnoresStaysIgnored)
{
    sem_t *sem = sem_open("/mysem", O_CREAT | O_EXCL, 0644, 0);
    ASSERT_NE(sem, SEM_FAILED) << std::strerror(errno);
    RunOptions options;
    options.ignored_signals = {SIGINT};
    Process p = start_held(NAMEDTALLY, options);
    resume(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(p.pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(running(p));
    EXPECT_TRUE(named_semaphore_exists("/mysem"));
    ASSERT_EQ(sem_post(sem), 0);
    ASSERT_TRUE(ended_with(finish(p), 0, named_report, ""));
    sem_close(sem);
}

// The atomic addition alone: with "/mysem" made at 4 beforehand all four
// workers are let in at once, so the semaphore keeps nothing apart, and the
// total can still be exact on every run only because each addition is
// atomic in itself.  (A load and a separate store would lose updates here.)
TEST_F(NamedTally, AtomicAdditionKeepsTheTotalExactWithoutExclusion)
{
    for (int i = 0; i < 5; i++) {
        sem_t *sem = sem_open("/mysem", O_CREAT | O_EXCL, 0644, 4);
        ASSERT_NE(sem, SEM_FAILED) << std::strerror(errno);
        RunResult r = run(NAMEDTALLY);
        sem_close(sem);
        ASSERT_TRUE(ended_with(r, 0, named_report, ""));
    }
}

TEST_F(NamedTally, FailedOpenIsReportedAndStartsNothing)
{
    RunResult r = run(NAMEDTALLY, failing("sem_open", 1, EACCES));
    ASSERT_TRUE(
        ended_with(r, 1, "", std::string("sem_open failed: ") + std::strerror(EACCES) + "\n"));
    EXPECT_FALSE(named_semaphore_exists("/mysem"));
}

// baretally

const long all_increments = 2 * 1000000;

// The total from one run, which must be well formed and within its bounds.
long
checked_total(const RunResult &r)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    const std::string prefix = "Final Counter Value (without semaphores): ";
    long total = -1;
    bool well_formed = r.out.starts_with(prefix) && r.out.ends_with("\n");
    if (well_formed) {
        const char *end = r.out.data() + r.out.size() - 1;
        auto [last, error] = std::from_chars(r.out.data() + prefix.size(), end, total);
        well_formed = error == std::errc{} && last == end;
    }
    EXPECT_TRUE(well_formed) << r.out;
    if (!well_formed)
        return -1;
    // Each worker's last store holds at least one increment of its own.
    EXPECT_GE(total, 2);
    EXPECT_LE(total, all_increments);
    return total;
}

TEST(BareTally, TotalIsNeverAboveAllIncrements)
{
    for (int i = 0; i < 5; i++)
        checked_total(run(BARETALLY));
}

// Lost updates need both workers on processors at once, so this asks only
// that some run out of many loses any, and nothing of a single run.
TEST(BareTally, RunsLoseUpdatesWhenWorkersRunInParallel)
{
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0) << std::strerror(errno);
    if (CPU_COUNT(&cpus) < 2)
        GTEST_SKIP() << "only one processor is available, so the workers never overlap";

    const int max_runs = 200;
    int runs = 0;
    long total = all_increments;
    while (total == all_increments && runs < max_runs && !HasFailure()) {
        total = checked_total(run(BARETALLY));
        runs++;
    }
    EXPECT_LT(total, all_increments) << "no update was lost in " << runs << " runs";
}

// A run under a semaphore takes well under a second; one whose workers wait
// for ever (a semaphore made at 0, say) fails its test within this time.
const std::chrono::seconds semaphore_limit{30};

#ifdef DISPATCHTALLY
// dispatchtally

TEST(DispatchTally, PrintsTheExactTotal)
{
    for (int i = 0; i < 3; i++) {
        RunResult r = run(DISPATCHTALLY, {.time_limit = semaphore_limit});
        ASSERT_TRUE(ended_with(r, 0, "Final Counter Value (with semaphores): 200000\n", ""));
    }
}

// The shipped dispatchtally under the watch library, as a student runs it.
// Linked with the static libdispatch, it makes its dispatch calls within
// itself, where the library can't see them, and libdispatch's own waits
// and posts of its unnamed semaphores reach the library instead: the
// record must say that there was no dispatch library to watch, give no
// count of dispatch calls (a 0 would claim that none was made), claim no
// wait, post or thread between the two on a named semaphore, and count
// libdispatch's calls apart, as of unnamed semaphores.
// Every key is checked, so that none can say more unchecked.  Linked with
// the shared libdispatch, its record is the full one of every wait and post.
TEST(DispatchTally, TheShippedProgramsRecordSaysNothingFalse)
{
    Observed o = observe(DISPATCHTALLY, {}, {}, {}, semaphore_limit);
    ASSERT_TRUE(ended_with(o.result, 0, "Final Counter Value (with semaphores): 200000\n", ""));
    std::set<std::string> keys;
    for (const auto &[key, lines] : o.record)
        keys.insert(key);
    std::set<std::string> expected = {"threads_created",  "threads_joined",   "joins_out_of_order",
                                      "sem_wait",         "sem_post",         "max_holders",
                                      "unpaired",         "held_while_open",  "sem_wait_unnamed",
                                      "sem_post_unnamed", "dispatch_watched", "thread"};
#ifdef DISPATCHTALLY_STATIC
    EXPECT_EQ(recorded(o.record, "dispatch_watched"), 0);
    EXPECT_EQ(recorded(o.record, "max_holders"), 0);
#else
    expected.insert({"dispatch_semaphore_wait", "dispatch_semaphore_signal",
                     "dispatch_semaphore_wait_timed", "dispatch_semaphore_create",
                     "joined_at_release"});
    EXPECT_EQ(recorded(o.record, "dispatch_watched"), 1);
    EXPECT_EQ(recorded(o.record, "max_holders"), 1);
    EXPECT_EQ(recorded(o.record, "sem_wait_unnamed"), 0);
    EXPECT_EQ(recorded(o.record, "sem_post_unnamed"), 0);
    EXPECT_EQ(recorded(o.record, "dispatch_semaphore_wait"), 200000);
    EXPECT_EQ(recorded(o.record, "dispatch_semaphore_signal"), 200000);
    EXPECT_EQ(recorded(o.record, "dispatch_semaphore_wait_timed"), 0);
    EXPECT_EQ(recorded(o.record, "dispatch_semaphore_create"), 1);
    EXPECT_EQ(recorded(o.record, "joined_at_release"), 2);
#endif
    EXPECT_EQ(keys, expected);
    for (const char *key :
         {"sem_wait", "sem_post", "unpaired", "held_while_open", "joins_out_of_order"})
        EXPECT_EQ(recorded(o.record, key), 0) << key;
    EXPECT_EQ(recorded(o.record, "threads_created"), 2);
    EXPECT_EQ(recorded(o.record, "threads_joined"), 2);
    EXPECT_EQ(o.record["thread"].size(), 2U);
}

#ifdef DISPATCHTALLY_INJECTABLE
TEST(DispatchTally, SemaphoreThatCannotBeCreatedEndsTheRun)
{
    RunResult r = run(DISPATCHTALLY_INJECTABLE, failing("dispatch_semaphore_create"));
    ASSERT_TRUE(ended_with(r, 1, "", "dispatch_semaphore_create failed\n"));
}

// The atomic addition alone: a dispatch semaphore made at 2 lets both
// workers in at once, and the total can still be exact on every run only
// because each addition is atomic in itself.
TEST(DispatchTally, AtomicAdditionKeepsTheTotalExactWithoutExclusion)
{
    for (int i = 0; i < 5; i++) {
        Observed o =
            observe(DISPATCHTALLY_INJECTABLE, {"INJECT_DISPATCH_VALUE=2"}, {}, {}, semaphore_limit);
        ASSERT_TRUE(ended_with(o.result, 0, "Final Counter Value (with semaphores): 200000\n", ""));
        EXPECT_EQ(recorded(o.record, "dispatch_semaphore_create"), 2)
            << "the setting took no effect";
    }
}

// Every wait waits for as long as it takes (DISPATCH_TIME_FOREVER): one
// given DISPATCH_TIME_NOW would let a worker through whenever the other is
// between its wait and its signal, and when the two never overlap no total
// and no count of threads let in at once would show it.
TEST(DispatchTally, EveryWaitWaitsForAsLongAsItTakes)
{
    Observed o = observe(DISPATCHTALLY_INJECTABLE, {}, {}, {}, semaphore_limit);
    ASSERT_TRUE(ended_with(o.result, 0, "Final Counter Value (with semaphores): 200000\n", ""));
    EXPECT_EQ(recorded(o.record, "dispatch_semaphore_wait_timed"), 0);
}
#else
// Without a shared libdispatch there is nothing to inject into: said, not
// passed over in silence.
TEST(DispatchTally, SemaphoreThatCannotBeCreatedEndsTheRun)
{
    GTEST_SKIP() << "no shared libdispatch, so its calls can't be watched or made to fail";
}
#endif
#endif

// What the totals can't show, since every addition is atomic by itself:
// the semaphore is created as the program says, lets one worker in at a
// time, and is waited on and posted once per increment, in the same
// thread.
struct UnderSemaphore {
    const char *name;
    const char *path;
    int workers;
    long increments; // per worker
    const char *wait;
    const char *post;
    const char *creation; // the record's key and its one line
    const char *created;
    const char *destroyed; // the key that counts the joins made before it was closed or released
    long dispatch_watched; // 1 where a shared libdispatch is loaded
};

void
PrintTo(const UnderSemaphore &under, std::ostream *os)
{
    *os << under.name;
}

using CounterUnderSemaphore = NamesClearWithParam<UnderSemaphore>;

TEST_P(CounterUnderSemaphore, LetsOneWorkerInAtATimeAroundEveryIncrement)
{
    const UnderSemaphore &g = GetParam();
    Observed o = observe(g.path, {}, {}, {}, semaphore_limit);
    const long total = g.workers * g.increments;
    ASSERT_TRUE(ended_with(
        o.result, 0, "Final Counter Value (with semaphores): " + std::to_string(total) + "\n", ""));
    EXPECT_EQ(o.record[g.creation], std::vector<std::string>{g.created});
    // A dispatch semaphore has no name: nothing is opened by one.
    EXPECT_EQ(o.record.count("sem_open"), g.creation == std::string("sem_open") ? 1U : 0U);
    EXPECT_EQ(recorded(o.record, "threads_created"), g.workers);
    EXPECT_EQ(recorded(o.record, "threads_joined"), g.workers);
    EXPECT_EQ(recorded(o.record, "joins_out_of_order"), 0);
    EXPECT_EQ(recorded(o.record, g.wait), total);
    EXPECT_EQ(recorded(o.record, g.post), total);
    EXPECT_EQ(recorded(o.record, "max_holders"), 1);
    EXPECT_EQ(recorded(o.record, "unpaired"), 0);
    // Every wait and post was of the program's semaphore, and seen.
    EXPECT_EQ(recorded(o.record, "sem_wait_unnamed"), 0);
    EXPECT_EQ(recorded(o.record, "sem_post_unnamed"), 0);
    EXPECT_EQ(recorded(o.record, "dispatch_watched"), g.dispatch_watched);
    // A named semaphore that let a worker in reads 0 until it is posted.
    EXPECT_EQ(recorded(o.record, "held_while_open"), 0);
    // Closed or released only once every worker that uses it has been
    // joined.  (The watch library says so in every build, the sanitizers'
    // too, and on every run; memcheck would see an early release only as a
    // use after free, at many times the cost.)
    EXPECT_EQ(recorded(o.record, g.destroyed), g.workers);
}

const std::vector<UnderSemaphore> under_semaphores = {
    // sem_open's flags and mode in octal: O_CREAT alone, rw-r--r--
    {"namedtally", NAMEDTALLY, 4, 100000, "sem_wait", "sem_post", "sem_open", "/mysem 100 644 1",
     "joined_at_close", 0},
#ifdef DISPATCHTALLY_INJECTABLE
    {"dispatchtally", DISPATCHTALLY_INJECTABLE, 2, 100000, "dispatch_semaphore_wait",
     "dispatch_semaphore_signal", "dispatch_semaphore_create", "1", "joined_at_release", 1},
#endif
};

INSTANTIATE_TEST_SUITE_P(Counters, CounterUnderSemaphore, ::testing::ValuesIn(under_semaphores),
                         [](const auto &p) { return std::string(p.param.name); });

// With the workers made to run one after another (each start routine holds
// one lock), nothing can be lost: every counter prints its full total,
// which only a program that ran every worker's full count and joined them
// all before printing can do.
struct Serial {
    const char *name;
    const char *path;
    const char *report;
    int workers;
};

void
PrintTo(const Serial &serial, std::ostream *os)
{
    *os << serial.name;
}

using CounterRunSerially = NamesClearWithParam<Serial>;

// The increments each program makes, as the build lists them for the
// scripts (its programs.tsv: name, path, increments).
std::string
listed_increments(const std::string &program)
{
    std::istringstream lines(read_file(PROGRAMS_LIST));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, path, increments;
        std::getline(fields, name, '\t');
        std::getline(fields, path, '\t');
        std::getline(fields, increments, '\t');
        if (name == program)
            return increments;
    }
    return "";
}

TEST_P(CounterRunSerially, PrintsTheFullTotal)
{
    Observed o = observe(GetParam().path, {"INJECT_SERIAL=1"}, {}, {}, semaphore_limit);
    ASSERT_TRUE(ended_with(o.result, 0, GetParam().report, ""));
    EXPECT_EQ(recorded(o.record, "threads_created"), GetParam().workers);
    EXPECT_EQ(recorded(o.record, "threads_joined"), GetParam().workers);
    // The full total is the count that the build lists for the scripts.
    std::string report = GetParam().report;
    EXPECT_EQ(listed_increments(GetParam().name),
              report.substr(report.rfind(' ') + 1, report.size() - report.rfind(' ') - 2));
}

const std::vector<Serial> serial = {
    {"namedtally", NAMEDTALLY, named_report, 4},
    {"baretally", BARETALLY, "Final Counter Value (without semaphores): 2000000\n", 2},
#ifdef DISPATCHTALLY
    {"dispatchtally", DISPATCHTALLY, "Final Counter Value (with semaphores): 200000\n", 2},
#endif
};

INSTANTIATE_TEST_SUITE_P(Counters, CounterRunSerially, ::testing::ValuesIn(serial),
                         [](const auto &p) { return std::string(p.param.name); });

// A worker that can't start, the first or the last: no partial total, and
// the semaphore is closed or released.
struct WorkerFailure {
    const char *path;
    int at;
};

void
PrintTo(const WorkerFailure &failure, std::ostream *os)
{
    *os << failure.path << ", worker " << failure.at;
}

using WorkerThatCannotStart = NamesClearWithParam<WorkerFailure>;

TEST_P(WorkerThatCannotStart, EndsTheRunWithoutATotal)
{
    RunResult r = run(GetParam().path, failing("pthread_create", GetParam().at, EAGAIN));
    ASSERT_TRUE(
        ended_with(r, 1, "", std::string("pthread_create: ") + std::strerror(EAGAIN) + "\n"));
    EXPECT_FALSE(named_semaphore_exists("/mysem"));
}

const std::vector<WorkerFailure> worker_failures = {
    {NAMEDTALLY, 1},    {NAMEDTALLY, 4},    {BARETALLY, 1}, {BARETALLY, 2},
#ifdef DISPATCHTALLY
    {DISPATCHTALLY, 1}, {DISPATCHTALLY, 2},
#endif
};

INSTANTIATE_TEST_SUITE_P(Counters, WorkerThatCannotStart, ::testing::ValuesIn(worker_failures),
                         [](const auto &p) {
                             std::string path = p.param.path;
                             return path.substr(path.rfind('/') + 1) + "_worker" +
                                    std::to_string(p.param.at);
                         });

} // namespace
