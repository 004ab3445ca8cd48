// The three counter programs: namedtally (a named semaphore), baretally (no
// guard) and dispatchtally (a dispatch semaphore).
#include "runner.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <semaphore.h>
#include <thread>

namespace {

const char named_report[] = "Final Counter Value (with semaphores): 400000\n";

class NamedTally : public ::testing::Test {
  protected:
    // A run that was killed may have left the semaphore behind at 0.
    void SetUp() override
    {
        sem_unlink("/mysem");
    }
    void TearDown() override
    {
        sem_unlink("/mysem");
    }
};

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
    EXPECT_EQ(r.out, named_report);
    EXPECT_EQ(r.exit_status, 0);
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

TEST_F(NamedTally, TwoInstancesShareTheSemaphoreAndEachCountsItsOwn)
{
    Process a = start(NAMEDTALLY);
    Process b = start(NAMEDTALLY);
    RunResult ra = finish(a);
    RunResult rb = finish(b);
    for (const RunResult &r : {ra, rb}) {
        ASSERT_TRUE(ended_with(r, 0, named_report, ""));
    }
    EXPECT_FALSE(named_semaphore_exists("/mysem"));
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

#ifdef DISPATCHTALLY
// dispatchtally

TEST(DispatchTally, PrintsTheExactTotal)
{
    for (int i = 0; i < 3; i++) {
        RunResult r = run(DISPATCHTALLY);
        ASSERT_TRUE(ended_with(r, 0, "Final Counter Value (with semaphores): 200000\n", ""));
    }
}

TEST(DispatchTally, SemaphoreThatCannotBeCreatedEndsTheRun)
{
    RunResult r = run(DISPATCHTALLY, failing("dispatch_semaphore_create", 1, 0));
    ASSERT_TRUE(ended_with(r, 1, "", "dispatch_semaphore_create failed\n"));
}
#endif

// A worker that can't start, the first or the last: no partial total, and
// the guard is given back.
struct WorkerFailure {
    const char *path;
    int at;
};

class WorkerThatCannotStart : public ::testing::TestWithParam<WorkerFailure> {
  protected:
    void SetUp() override
    {
        sem_unlink("/mysem");
    }
};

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
