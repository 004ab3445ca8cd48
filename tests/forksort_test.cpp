// forksort: the child sorts its copy of the arguments, the parent keeps its own.
#include "forksort_output.h"
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <unistd.h>

namespace {

using Strings = std::vector<std::string>;

// The worked example's strings, as given and as sorted.
const Strings fruit = {"pear", "apple", "fig"};
const Strings fruit_sorted = {"apple", "fig", "pear"};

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
    ASSERT_TRUE(ended_with(r, 0, forksort_output(GetParam().given, GetParam().sorted), ""));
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
    if (emulated(FORKSORT))
        GTEST_SKIP() << "qemu-user can't start a program with no argument vector";
    RunResult r = run(FORKSORT, {.empty_argv = true});
    ASSERT_TRUE(ended_with(r, 1, "", "Usage: forksort <string1> <string2> ...\n"));
}

// A caller that ignores SIGCHLD (a script or a service may) would have the
// child reaped unseen; forksort still waits for it and reports success.
TEST(ForkSort, ChildIsWaitedForEvenWhenTheCallerIgnoresSigchld)
{
    RunResult r = run(FORKSORT, {.args = {"b", "a"}, .ignored_signals = {SIGCHLD}});
    ASSERT_TRUE(ended_with(r, 0, forksort_output({"b", "a"}, {"a", "b"}), ""));
}

// A child inherited from whatever ran before exec, ended already with status
// 3, is not taken for forksort's own: the parent still waits for its own
// child before it prints, and reports nothing of the other.
TEST(ForkSort, AnInheritedChildIsNotTakenForItsOwn)
{
    RunResult r = run(FORKSORT, {.args = {"b", "a"}, .inherited_child = 3});
    ASSERT_TRUE(ended_with(r, 0, forksort_output({"b", "a"}, {"a", "b"}), ""));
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
    const std::string expected = forksort_output(fruit, fruit_sorted);
    std::string path = ::testing::TempDir() + "forksort_out_" + std::to_string(getpid());
    RunResult piped = run(FORKSORT, {.args = fruit});
    RunResult filed = run(FORKSORT, {.args = fruit, .stdout_path = path});
    RunResult terminal = run(FORKSORT, {.args = fruit, .terminal = true});
    std::string file_content = read_file(path);
    std::remove(path.c_str());

    ASSERT_TRUE(ended_with(piped, 0, expected, ""));
    ASSERT_TRUE(ended_with(filed, 0, "", ""));
    EXPECT_EQ(file_content, expected);
    // The terminal turns each newline into a carriage return and a newline.
    for (size_t at = 0; (at = terminal.out.find("\r\n", at)) != std::string::npos; at++)
        terminal.out.erase(at, 1);
    EXPECT_TRUE(ended_with(terminal, 0, piped.out, "")) << "as the pipe had it, CR-LF undone";
}

// A process that fails after the split: the parent still prints its list
// when only the child failed, then a line that says what became of the
// child; and the status is 1 whichever of them failed.
struct FailureAfterSplit {
    const char *name;
    const char *fault;
    bool core_dumps;
    std::string out;
    std::string err;
};

class FailureAfterTheSplit : public ::testing::TestWithParam<FailureAfterSplit> {};

TEST_P(FailureAfterTheSplit, IsReportedWithStatusOne)
{
    const FailureAfterSplit &f = GetParam();
    RunOptions options = failing(f.fault);
    options.args = fruit;
    // A core, where one is allowed, is written in a folder of the test's own.
    std::string folder = ::testing::TempDir() + "forksort-core-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr) << std::strerror(errno);
    options.cwd = folder;
    options.core_dumps = f.core_dumps;
    RunResult r = run(FORKSORT, options);
    // The kernel names a core "core"; qemu-user, which writes its program's
    // core itself, a name of its own.
    bool dumped = !std::filesystem::is_empty(folder);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(ended_with(r, 1, f.out, f.err));
    if (f.core_dumps && !dumped)
        std::printf("note: no core was dumped here, so the core dump's flag went untested\n");
}

INSTANTIATE_TEST_SUITE_P(
    ForkSort, FailureAfterTheSplit,
    ::testing::Values(
        // It prints everything, then dies before it can exit.
        FailureAfterSplit{"child_killed_after_printing", "child_exit", false,
                          forksort_output(fruit, fruit_sorted),
                          "child killed by signal 6 (Aborted)\n"},
        // The same with a core dumped: the signal is named, not the whole
        // status that carries the core's flag as well.
        FailureAfterSplit{"child_dumps_core", "child_exit", true,
                          forksort_output(fruit, fruit_sorted),
                          "child killed by signal 6 (Aborted)\n"},
        // Its output can't be written; the parent's still can.
        FailureAfterSplit{"child_unable_to_write", "child_stdout", false,
                          forksort_parent_output(fruit),
                          "write error: No space left on device\nchild exited with status 1\n"},
        // Only the parent's output can't be written.
        FailureAfterSplit{"parent_unable_to_write", "parent_stdout", false,
                          forksort_child_output(fruit_sorted),
                          "write error: No space left on device\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// A wait that is interrupted is made again; one that fails is reported on
// standard error.  The child, not waited for, prints when it likes, so its
// lines and the parent's may come in either order.
TEST(ForkSort, FailedWaitIsReported)
{
    RunOptions options = injected({"FAIL_CALL=waitpid", "FAIL_ERRNO=" + std::to_string(EINTR) +
                                                            "," + std::to_string(ECHILD)});
    options.args = fruit;
    RunResult r = run(FORKSORT, options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, std::string("waitpid: ") + std::strerror(ECHILD) + "\n");
    EXPECT_TRUE(r.out == forksort_output(fruit, fruit_sorted) ||
                r.out == forksort_parent_output(fruit) + forksort_child_output(fruit_sorted))
        << r.out;
}

// The same with output that can't be written either: the wait's own error
// is named, not the one the parent's write left.  The child's line may come
// before, between or after the parent's two.
TEST(ForkSort, FailedWaitIsReportedWithItsOwnErrorAfterAWriteError)
{
    RunOptions options = failing("waitpid", 1, ECHILD);
    options.args = fruit;
    options.stdout_path = "/dev/full";
    RunResult r = run(FORKSORT, options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    std::string write_error = std::string("write error: ") + std::strerror(ENOSPC) + "\n";
    std::string wait_error = std::string("waitpid: ") + std::strerror(ECHILD) + "\n";
    EXPECT_TRUE(r.err == write_error + write_error + wait_error ||
                r.err == write_error + wait_error + write_error)
        << r.err;
}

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
    EXPECT_TRUE(r.out == forksort_output(given, sorted)) << "the output differs";
}

// One reading of the page that holds argv's middle entry, from an
// "argv_page" line of the watch library's record.
struct PageReading {
    std::string when, pid, index, address, frame, held, string;
};

std::map<std::string, PageReading>
page_readings(const std::vector<std::string> &lines, const std::string &parent_pid)
{
    std::map<std::string, PageReading> readings;
    for (const std::string &line : lines) {
        std::istringstream in(line);
        PageReading r;
        in >> r.when >> r.pid >> r.index >> r.address >> r.frame >> r.held >> r.string;
        readings[(r.pid == parent_pid ? "parent " : "child ") + r.when] = r;
    }
    return readings;
}

// After the fork both processes map one page of argv's pointers at the
// same address, until the child's sort writes to it: the kernel then gives
// the child a copy, and the parent keeps its frame and its order.  With
// 1200 strings the page in the middle of the pointer array holds nothing
// else, so that only the sort writes to it.  The frames are read from
// /proc/self/pagemap, which gives them only to CAP_SYS_ADMIN; without it
// what the one address holds still differs.
TEST(ForkSort, ChildsSortCopiesThePageOfArgvsPointers)
{
    Strings given;
    for (int i = 1200; i >= 1; i--)
        given.push_back(std::to_string(i));
    Strings sorted = given;
    std::sort(sorted.begin(), sorted.end());
    Observed o = observe(FORKSORT, {}, {}, given);
    ASSERT_TRUE(ended_with(o.result, 0, forksort_output(given, sorted), ""));

    const std::vector<std::string> &lines = o.record["argv_page"];
    ASSERT_EQ(lines.size(), 5U) << "at the fork and the end in the parent; around the sort and "
                                   "at the end in the child";
    std::string parent_pid;
    for (const std::string &line : lines)
        if (line.starts_with("at_fork "))
            parent_pid = line.substr(8, line.find(' ', 8) - 8);
    std::map<std::string, PageReading> r = page_readings(lines, parent_pid);
    for (const char *key : {"parent at_fork", "parent at_exit", "child before_qsort",
                            "child after_qsort", "child at_exit"})
        ASSERT_EQ(r.count(key), 1U) << key;
    for (const auto &[key, reading] : r) {
        EXPECT_EQ(reading.index, "601") << key;
        EXPECT_EQ(reading.address, r["parent at_fork"].address) << key;
    }
    EXPECT_EQ(r["child before_qsort"].string, "600");
    EXPECT_EQ(r["parent at_exit"].string, "600");
    EXPECT_NE(r["child after_qsort"].string, "600");

    if (r["parent at_fork"].frame == "0x0") {
        EXPECT_EQ(r["child after_qsort"].frame, "0x0");
        GTEST_SKIP() << "page frames need CAP_SYS_ADMIN, so only the contents were checked: "
                        "run make check as root for the frames";
    }
    EXPECT_EQ(r["child before_qsort"].frame, r["parent at_fork"].frame) << "one page, shared";
    EXPECT_NE(r["child after_qsort"].frame, r["child before_qsort"].frame) << "copied by the sort";
    EXPECT_EQ(r["child at_exit"].frame, r["child after_qsort"].frame);
    EXPECT_EQ(r["parent at_exit"].frame, r["parent at_fork"].frame) << "the parent's unchanged";
}

} // namespace
