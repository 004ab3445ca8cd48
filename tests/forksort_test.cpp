// forksort: the child sorts its copy of the arguments, the parent keeps its own.
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using Strings = std::vector<std::string>;

// What forksort prints for arguments `given` whose sorted order is `sorted`.
std::string
expected_output(const Strings &given, const Strings &sorted)
{
    std::string out = "Debug (Child): argv after sorting:\n";
    for (size_t i = 0; i < sorted.size(); i++)
        out += "Debug (Child): argv[" + std::to_string(i + 1) + "] = " + sorted[i] + "\n";
    out += "\nSorted strings (Child):\n";
    for (const std::string &s : sorted)
        out += s + "\n";
    out += "\nUnsorted strings (Parent):\n";
    for (const std::string &s : given)
        out += s + "\n";
    return out;
}

TEST(ForkSort, WorkedExample)
{
    RunResult r = run(FORKSORT, {.args = {"pear", "apple", "fig"}});
    ASSERT_TRUE(ended_with(r, 0,
                           "Debug (Child): argv after sorting:\n"
                           "Debug (Child): argv[1] = apple\n"
                           "Debug (Child): argv[2] = fig\n"
                           "Debug (Child): argv[3] = pear\n"
                           "\n"
                           "Sorted strings (Child):\n"
                           "apple\n"
                           "fig\n"
                           "pear\n"
                           "\n"
                           "Unsorted strings (Parent):\n"
                           "pear\n"
                           "apple\n"
                           "fig\n",
                           ""));
}

struct SortCase {
    const char *name;
    Strings given;
    Strings sorted;
};

class Sorting : public ::testing::TestWithParam<SortCase> {};

TEST_P(Sorting, ChildSortsByBytesAndParentKeepsTheGivenOrder)
{
    RunResult r = run(FORKSORT, {.args = GetParam().given});
    ASSERT_TRUE(ended_with(r, 0, expected_output(GetParam().given, GetParam().sorted), ""));
}

INSTANTIATE_TEST_SUITE_P(
    ForkSort, Sorting,
    ::testing::Values(
        SortCase{"one_string", {"solo"}, {"solo"}},
        SortCase{"already_sorted", {"a", "b", "c"}, {"a", "b", "c"}},
        SortCase{"capitals_first",
                 {"apple", "Banana", "cherry", "Apple"},
                 {"Apple", "Banana", "apple", "cherry"}},
        SortCase{"repeats_together", {"b", "a", "b", "c", "a"}, {"a", "a", "b", "b", "c"}},
        SortCase{"empty_string_first", {"x", "", "a"}, {"", "a", "x"}},
        SortCase{"prefix_first", {"apples", "apple", "app"}, {"app", "apple", "apples"}},
        SortCase{"high_bytes_unsigned",
                 {"\xC3\xA9t\xC3\xA9", "zebra", "Zulu"},
                 {"Zulu", "zebra", "\xC3\xA9t\xC3\xA9"}},
        SortCase{"formats_printed_literally",
                 {"%s", "100%", "%n", "%d%%"},
                 {"%d%%", "%n", "%s", "100%"}},
        SortCase{"spaces_kept", {"b c", "a b", " z"}, {" z", "a b", "b c"}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(ForkSort, NoStringsGivesTheUsageLine)
{
    RunResult r = run(FORKSORT, {.argv0 = "./forksort"});
    ASSERT_TRUE(ended_with(r, 1, "", "Usage: ./forksort <string1> <string2> ...\n"));
}

TEST(ForkSort, NoArgumentVectorAtAllStillGivesAUsageLine)
{
    RunResult r = run(FORKSORT, {.empty_argv = true});
    ASSERT_TRUE(ended_with(r, 1, "", "Usage: forksort <string1> <string2> ...\n"));
}

// A caller that ignores SIGCHLD (a script or a service may) would have the
// child reaped unseen; forksort still waits for it and reports success.
TEST(ForkSort, ChildIsWaitedForEvenWhenTheCallerIgnoresSigchld)
{
    RunResult r = run(FORKSORT, {.args = {"b", "a"}, .ignored_signals = {SIGCHLD}});
    ASSERT_TRUE(ended_with(r, 0, expected_output({"b", "a"}, {"a", "b"}), ""));
}

TEST(ForkSort, FailedSplitIsReported)
{
    RunResult r = run(FORKSORT, [] {
        RunOptions options = failing("fork", 1, EAGAIN);
        options.args = {"b", "a"};
        return options;
    }());
    ASSERT_TRUE(ended_with(r, 1, "", std::string("fork: ") + std::strerror(EAGAIN) + "\n"));
}

// The parent prints only after the child has ended, and nothing is
// buffered across the split: the same bytes on a pipe, in a file and on a
// terminal.  A terminal makes standard output line-buffered, so there a
// line printed before the split, or a parent that did not wait, would show.
TEST(ForkSort, SameOutputOnAPipeInAFileAndOnATerminal)
{
    const Strings given = {"pear", "apple", "fig"};
    const std::string expected = expected_output(given, {"apple", "fig", "pear"});
    std::string path = ::testing::TempDir() + "forksort_out_" + std::to_string(getpid());
    RunResult piped = run(FORKSORT, {.args = given});
    RunResult filed = run(FORKSORT, {.args = given, .stdout_path = path});
    RunResult terminal = run(FORKSORT, {.args = given, .terminal = true});
    std::string file_content = read_file(path);
    std::remove(path.c_str());

    ASSERT_TRUE(ended_with(piped, 0, expected, ""));
    ASSERT_TRUE(ended_with(filed, 0, "", ""));
    EXPECT_EQ(file_content, expected);
    // The terminal turns each newline into a carriage return and a newline.
    std::string screen = terminal.out;
    for (size_t at = 0; (at = screen.find("\r\n", at)) != std::string::npos; at++)
        screen.erase(at, 1);
    EXPECT_TRUE(ended_with(terminal, 0, terminal.out, ""));
    EXPECT_EQ(screen, expected);
}

// A child that fails after the split leaves the parent's list, and then a
// line that says what became of the child, and status 1.
struct ChildFailure {
    const char *name;
    const char *fault;
    const char *out;
    const char *err;
};

class ChildThatFails : public ::testing::TestWithParam<ChildFailure> {};

TEST_P(ChildThatFails, IsReportedAfterTheParentsList)
{
    RunOptions options = failing(GetParam().fault, 1, 0);
    options.args = {"pear", "apple", "fig"};
    ASSERT_TRUE(ended_with(run(FORKSORT, options), 1, GetParam().out, GetParam().err));
}

INSTANTIATE_TEST_SUITE_P(
    ForkSort, ChildThatFails,
    ::testing::Values(
        // It prints everything, then dies before it can exit.
        ChildFailure{"killed_after_printing", "child_exit",
                     "Debug (Child): argv after sorting:\n"
                     "Debug (Child): argv[1] = apple\n"
                     "Debug (Child): argv[2] = fig\n"
                     "Debug (Child): argv[3] = pear\n"
                     "\nSorted strings (Child):\napple\nfig\npear\n"
                     "\nUnsorted strings (Parent):\npear\napple\nfig\n",
                     "child killed by signal 6 (Aborted)\n"},
        // Its output can't be written; the parent's still can.
        ChildFailure{"unable_to_write", "child_stdout",
                     "\nUnsorted strings (Parent):\npear\napple\nfig\n",
                     "write error: No space left on device\nchild exited with status 1\n"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(ForkSort, LongListComesOutRight)
{
    Strings given;
    unsigned x = 12345;
    for (int i = 0; i < 100000; i++) {
        x = x * 1103515245U + 12345U;
        given.push_back(std::to_string(x % 1000000));
    }
    Strings sorted = given;
    std::sort(sorted.begin(), sorted.end());

    RunResult r = run(FORKSORT, {.args = given, .time_limit = std::chrono::seconds(60)});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.out == expected_output(given, sorted)) << "the output differs";
}

} // namespace
