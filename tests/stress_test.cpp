// Many instances at once, and the two semaphore programs side by side.
#include "forksort_output.h"
#include "in_the_way.h"
#include "runner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <thread>

namespace {

using Stress = NamesClear;

// All eight are started before the first is waited for, so their runs can overlap on the one
// semaphore name; a count lost in any of them would change its total from 400000.
TEST_F(Stress, EightNamedTallyAtOnceEachCountExactly)
{
    std::vector<Process> processes;
    for (int i = 0; i < 8; i++)
        processes.push_back(start(NAMEDTALLY));
    for (Process &p : processes) {
        RunResult r = finish(p);
        ASSERT_TRUE(ended_with(r, 0, "Final Counter Value (with semaphores): 400000\n", ""));
    }
    // Checked only after every process has ended, since one still running could have the name in
    // place.
    EXPECT_FALSE(named_semaphore_exists("/mysem"));
}

// "/mysem" and "/my_sem" are different semaphores: shadowcount's posts
// never let a waiting namedtally through.
TEST_F(Stress, ShadowCountDoesNotTouchNamedTallysSemaphore)
{
    // O_EXCL makes this fail if the name is left over, so the value is surely 0 and the tally
    // blocks at its first wait.
    sem_t *held = sem_open("/mysem", O_CREAT | O_EXCL, 0644, 0);
    ASSERT_NE(held, SEM_FAILED) << std::strerror(errno);
    Process tally = start(NAMEDTALLY);

    for (int i = 0; i < 5; i++) {
        RunResult r = run(SHADOWCOUNT);
        EXPECT_EQ(r.out, "Initial semaphore value: 5\nSemaphore value after extra posts: 8\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_status, 0);
    }
    // Starts at -1 so that a failed sem_getvalue can't pass for the expected 0.
    int value = -1;
    sem_getvalue(held, &value);
    EXPECT_EQ(value, 0);
    // A value of 0 is not enough alone: a stray post could have been taken by the tally, which
    // would then have run on.
    EXPECT_TRUE(running(tally));
    EXPECT_FALSE(named_semaphore_exists("/my_sem"));

    // The test's only post: the tally must reach its full count from this one.
    sem_post(held);
    RunResult r = finish(tally);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "Final Counter Value (with semaphores): 400000\n");
    EXPECT_EQ(r.exit_status, 0);
    sem_close(held);
}

TEST_F(Stress, NamedTallyAndShadowCountRunTogether)
{
    Process tally = start(NAMEDTALLY);
    Process count = start(SHADOWCOUNT);
    RunResult rc = finish(count);
    RunResult rt = finish(tally);
    EXPECT_EQ(rc.out, "Initial semaphore value: 5\nSemaphore value after extra posts: 8\n");
    EXPECT_EQ(rc.exit_status, 0);
    EXPECT_EQ(rt.out, "Final Counter Value (with semaphores): 400000\n");
    EXPECT_EQ(rt.exit_status, 0);
    EXPECT_FALSE(named_semaphore_exists("/mysem"));
    EXPECT_FALSE(named_semaphore_exists("/my_sem"));
}

// Each process gets its own pair of words, so output that crossed between processes would show.
// For i = 3 the arguments are z3 a3, and the sorted order expected is a3 z3.
TEST_F(Stress, TwentyForkSortAtOnceEachGiveTheirOwnOutput)
{
    std::vector<Process> processes;
    for (int i = 0; i < 20; i++) {
        std::string n = std::to_string(i);
        processes.push_back(start(FORKSORT, {.args = {"z" + n, "a" + n}}));
    }
    for (int i = 0; i < 20; i++) {
        std::string n = std::to_string(i);
        RunResult r = finish(processes[static_cast<size_t>(i)]);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, forksort_output({"z" + n, "a" + n}, {"a" + n, "z" + n}));
        EXPECT_EQ(r.exit_status, 0);
    }
}

} // namespace
