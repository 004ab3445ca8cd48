// Output that can't be written is a failure in every program: on a full
// disk or a closed descriptor it is reported, and the status is 1.
#include "in_the_way.h"
#include "runner.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <semaphore.h>

namespace {

struct Program {
    const char *name;
    const char *path;
    std::vector<std::string> args;
    int writers;      // processes that print: forksort's child and parent both do
    const char *then; // what follows the write errors on standard error
};

struct Destination {
    const char *name;
    RunOptions options;
    int err;
};

using UnwritableOutput = NamesClearWithParam<std::tuple<Program, Destination>>;

TEST_P(UnwritableOutput, IsReportedAsAWriteError)
{
    const auto &[program, destination] = GetParam();
    RunOptions options = destination.options;
    options.args = program.args;
    RunResult r = run(program.path, options);
    std::string line = std::string("write error: ") + std::strerror(destination.err) + "\n";
    std::string expected;
    for (int i = 0; i < program.writers; i++)
        expected += line;
    expected += program.then;
    ASSERT_TRUE(ended_with(r, 1, "", expected));
    EXPECT_FALSE(named_semaphore_exists("/mysem"));
    EXPECT_FALSE(named_semaphore_exists("/my_sem"));
}

const std::vector<Program> programs = {
    {"namedtally", NAMEDTALLY, {}, 1, ""},
    {"baretally", BARETALLY, {}, 1, ""},
#ifdef DISPATCHTALLY
    {"dispatchtally", DISPATCHTALLY, {}, 1, ""},
#endif
    {"shadowcount", SHADOWCOUNT, {}, 1, ""},
    // The parent reports the child's failure after its own.
    {"forksort", FORKSORT, {"pear", "apple", "fig"}, 2, "child exited with status 1\n"},
};

INSTANTIATE_TEST_SUITE_P(
    AllPrograms, UnwritableOutput,
    ::testing::Combine(
        ::testing::ValuesIn(programs),
        ::testing::Values(Destination{"full_disk", {.stdout_path = "/dev/full"}, ENOSPC},
                          // Each line is written as it is printed, as on a
                          // terminal: the error comes before the last flush.
                          Destination{"full_disk_line_buffered",
                                      [] {
                                          RunOptions options = injected({"INJECT_LINE_BUFFERED=1"});
                                          options.stdout_path = "/dev/full";
                                          return options;
                                      }(),
                                      ENOSPC},
                          Destination{"closed", {.close_stdout = true}, EBADF})),
    [](const auto &p) {
        return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
    });

// INJECT_LINE_BUFFERED takes effect, or the line-buffered cases above would
// test nothing of their own: stopped after its removal, before it ends,
// shadowcount has already written both lines down the pipe.
TEST(LineBuffered, OutputLeavesAtEachNewline)
{
    const std::string lines = "Initial semaphore value: 5\nSemaphore value after extra posts: 8\n";
    sem_unlink("/my_sem");
    for (bool line_buffered : {true, false}) {
        SCOPED_TRACE(line_buffered ? "line-buffered" : "as on a pipe");
        RunOptions options;
        if (line_buffered)
            options.env = {"INJECT_LINE_BUFFERED=1"};
        Process p = start_stopping(SHADOWCOUNT, "after_sem_unlink", options);
        wait_stopped(p);
        EXPECT_EQ(output_so_far(p), line_buffered ? lines : "");
        resume(p);
        ASSERT_TRUE(ended_with(finish(p), 0, lines, ""));
    }
}

} // namespace
