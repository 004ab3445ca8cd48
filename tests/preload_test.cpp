// The preload libraries refuse a setting that they can't use, so that a
// test that sets one fails instead of passing with nothing tested; and the
// injector does what its settings say, no more, in a program whose calls
// are known exactly (tests/fixtures/watched.c).
#include "runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Setting {
    const char *name;
    std::vector<std::string> env;
    std::string err;
};

void
PrintTo(const Setting &setting, std::ostream *os)
{
    *os << setting.name;
}

class Refused : public ::testing::TestWithParam<Setting> {};

// baretally starts two threads and touches no semaphore; every setting
// here would otherwise let it run and print its total.
TEST_P(Refused, WithAMessageAndStatus125)
{
    RunResult r = run(BARETALLY, injected(GetParam().env));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 125);
    EXPECT_EQ(r.err, GetParam().err);
}

const std::string numbers = "positive error numbers, separated by commas";
const std::string stops = "a list of after_sem_open, before_sem_unlink and after_sem_unlink";

INSTANTIATE_TEST_SUITE_P(
    Injector, Refused,
    ::testing::Values(
        Setting{"unknown_call",
                {"FAIL_CALL=bogus"},
                "inject: FAIL_CALL must be a call that it can fail, not 'bogus'\n"},
        Setting{"at_zero",
                {"FAIL_CALL=pthread_create", "FAIL_AT=0"},
                "inject: FAIL_AT must be a positive number, not '0'\n"},
        Setting{"at_negative",
                {"FAIL_CALL=pthread_create", "FAIL_AT=-1"},
                "inject: FAIL_AT must be a positive number, not '-1'\n"},
        Setting{"at_not_a_number",
                {"FAIL_CALL=pthread_create", "FAIL_AT=abc"},
                "inject: FAIL_AT must be a positive number, not 'abc'\n"},
        Setting{"at_after_a_space",
                {"FAIL_CALL=pthread_create", "FAIL_AT= 1"},
                "inject: FAIL_AT must be a positive number, not ' 1'\n"},
        Setting{"at_with_a_sign",
                {"FAIL_CALL=pthread_create", "FAIL_AT=+1"},
                "inject: FAIL_AT must be a positive number, not '+1'\n"},
        Setting{"at_beyond_the_calls",
                {"FAIL_CALL=pthread_create", "FAIL_AT=3"},
                "inject: FAIL_CALL=pthread_create never failed: no call 3 of it was made\n"},
        Setting{"errno_zero",
                {"FAIL_CALL=pthread_create", "FAIL_ERRNO=0"},
                "inject: FAIL_ERRNO must be " + numbers + ", not '0'\n"},
        Setting{"errno_not_a_number",
                {"FAIL_CALL=pthread_create", "FAIL_ERRNO=abc"},
                "inject: FAIL_ERRNO must be " + numbers + ", not 'abc'\n"},
        Setting{"errno_empty",
                {"FAIL_CALL=pthread_create", "FAIL_ERRNO="},
                "inject: FAIL_ERRNO must be " + numbers + ", not ''\n"},
        Setting{"errno_empty_item",
                {"FAIL_CALL=pthread_create", "FAIL_ERRNO=4,,11"},
                "inject: FAIL_ERRNO must be " + numbers + ", not '4,,11'\n"},
        Setting{"errno_empty_last_item",
                {"FAIL_CALL=pthread_create", "FAIL_ERRNO=4,"},
                "inject: FAIL_ERRNO must be " + numbers + ", not '4,'\n"},
        Setting{"dispatch_value_not_a_number",
                {"INJECT_DISPATCH_VALUE=abc"},
                "inject: INJECT_DISPATCH_VALUE must be a number of 0 or more, not 'abc'\n"},
        Setting{"dispatch_value_after_a_space",
                {"INJECT_DISPATCH_VALUE= 5"},
                "inject: INJECT_DISPATCH_VALUE must be a number of 0 or more, not ' 5'\n"},
        Setting{"hold_not_a_path",
                {"INJECT_HOLD_UNLINK=go"},
                "inject: INJECT_HOLD_UNLINK must be an absolute path, not 'go'\n"},
        Setting{"hold_in_no_folder",
                {"INJECT_HOLD_UNLINK=/syncdemos-no-such-folder/go"},
                "inject: can't open INJECT_HOLD_UNLINK's /syncdemos-no-such-folder/go.held: " +
                    std::string(std::strerror(ENOENT)) + "\n"},
        Setting{"unknown_stop",
                {"INJECT_STOP=1"},
                "inject: INJECT_STOP must be " + stops + ", not '1'\n"},
        Setting{"stop_empty_item",
                {"INJECT_STOP=,after_sem_open"},
                "inject: INJECT_STOP must be " + stops + ", not ',after_sem_open'\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// The watch library's record is never written through a symbolic link,
// and one that can't be opened ends the run before it starts.
TEST(WatchRecord, ThroughALinkOrUnopenableIsRefused)
{
    ScratchFolder folder("syncdemos-watch");
    std::string target = folder.path + "/target";
    std::string link = folder.path + "/record";
    std::FILE *f = std::fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    for (const std::string &record : {link, folder.path + "/no/such/folder"}) {
        SCOPED_TRACE(record);
        Observed o = observe(BARETALLY, {}, record);
        EXPECT_EQ(o.result.exit_status, 125);
        EXPECT_EQ(o.result.out, "");
        EXPECT_TRUE(o.result.err.starts_with("watch: can't open the record " + record + ": "))
            << o.result.err;
    }
    EXPECT_EQ(read_file(target), "");
}

// A FIFO, with no reader (whose open would wait for one) or with one, is
// no record: refused before the program starts, never a hang.
TEST(WatchRecord, AFifoIsRefused)
{
    ScratchFolder folder("syncdemos-watch");
    std::string fifo = folder.path + "/record";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    for (bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "with a reader" : "with no reader");
        int fd = reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        RunOptions options = watching({"WATCH_RECORD=" + fifo});
        options.time_limit = std::chrono::seconds(20);
        RunResult r = run(BARETALLY, options);
        if (fd != -1)
            close(fd);
        ASSERT_TRUE(ended_with(r, 125, "",
                               "watch: can't open the record " + fifo +
                                   ": neither a regular file nor a working device\n"));
    }
}

// A record that can't be written fails the run, which has printed its
// output by then.
TEST(WatchRecord, NotWrittenFailsTheRun)
{
    RunOptions options = watching({"WATCH_RECORD=/dev/full"});
    RunResult r = run(BARETALLY, options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 125);
    EXPECT_TRUE(r.out.starts_with("Final Counter Value (without semaphores): ")) << r.out;
    EXPECT_EQ(r.err, std::string("watch: can't write the record /dev/full: ") +
                         std::strerror(ENOSPC) + "\n");
}

// A record that the file can take only in part, or not at all (the
// program holds the files it writes to 100 bytes or 0, well below its
// record), fails the run as well: a reader of the part would take it for
// a record with less to show.
TEST(WatchRecord, WrittenInPartOrNotAtAllFailsTheRun)
{
    using Limit = std::pair<std::string, std::string>;
    for (auto [limit, why] : {Limit{"100", "written in part"}, Limit{"0", std::strerror(EFBIG)}}) {
        SCOPED_TRACE("a limit of " + limit + " bytes");
        ScratchFolder folder("syncdemos-watch");
        std::string record = folder.path + "/record";
        Observed o = observe(WATCHED, {}, record, {"file-size-limit", limit});
        EXPECT_TRUE(ended_with(o.result, 125, "",
                               "watch: can't write the record " + record + ": " + why + "\n"));
        EXPECT_LE(read_file(record).size(), std::stoul(limit));
    }
}

// INJECT_HOLD_UNLINK's PATH.held names a path too.  One that can't be
// opened (here a directory; for an ordinary user, one in a folder they
// can't write) ends the run before main, even where PATH exists and no
// call would have waited: the count of calls can't be left unwritten
// while the run ends with 0.  One that can't take its byte when the call
// comes (the program holds its files to 0 bytes) ends the run there.
TEST(HoldUnlink, APathThatCannotBeWrittenEndsTheRun)
{
    ScratchFolder folder("syncdemos-hold");
    std::string go = folder.path + "/go";
    ASSERT_EQ(mkdir(go.c_str(), 0700), 0);
    std::string held = go + ".held";
    ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
    RunOptions options = injected({"INJECT_HOLD_UNLINK=" + go});
    options.args = {"say", "said\n"};
    options.time_limit = std::chrono::seconds(20);
    EXPECT_TRUE(ended_with(run(WATCHED, options), 125, "",
                           "inject: can't open INJECT_HOLD_UNLINK's " + held + ": " +
                               std::strerror(EISDIR) + "\n"));
    ASSERT_EQ(rmdir(held.c_str()), 0);
    options.args = {"file-size-limit", "0"};
    EXPECT_TRUE(
        ended_with(run(WATCHED, options), 125, "", "inject: can't add a byte to " + held + "\n"));
    options.args = {"say", "said\n"};
    EXPECT_TRUE(ended_with(run(WATCHED, options), 0, "said\n", ""));
    EXPECT_EQ(read_file(held), "u") << "one call, one byte";
}

// Which calls the injector fails, in a program that goes on trying to start
// its threads after one fails: the FAIL_AT-th (the first by default), and
// one more for each further error number, no other.
struct Failed {
    const char *name;
    std::vector<std::string> env;
    long created; // of the four the fixture tries to start
    std::vector<int> errors;
};

void
PrintTo(const Failed &failed, std::ostream *os)
{
    *os << failed.name;
}

class InjectorFails : public ::testing::TestWithParam<Failed> {};

TEST_P(InjectorFails, TheCallsItIsToldAndNoOthers)
{
    const Failed &f = GetParam();
    std::vector<std::string> env = {"FAIL_CALL=pthread_create"};
    env.insert(env.end(), f.env.begin(), f.env.end());
    Observed o = observe(WATCHED, env, {}, {"start", "4"}, std::chrono::seconds(20));
    std::string err;
    for (int e : f.errors)
        err += std::string("pthread_create: ") + std::strerror(e) + "\n";
    ASSERT_TRUE(ended_with(o.result, 1, "", err));
    EXPECT_EQ(recorded(o.record, "threads_created"), f.created);
}

INSTANTIATE_TEST_SUITE_P(
    Injector, InjectorFails,
    ::testing::Values(
        Failed{"first_by_default", {}, 3, {EAGAIN}}, Failed{"at_two", {"FAIL_AT=2"}, 3, {EAGAIN}},
        Failed{"at_two_with_two_errors", {"FAIL_AT=2", "FAIL_ERRNO=11,12"}, 2, {EAGAIN, ENOMEM}},
        Failed{"the_last", {"FAIL_AT=4", "FAIL_ERRNO=12"}, 3, {ENOMEM}}),
    [](const auto &p) { return std::string(p.param.name); });

// The check that a FAIL_CALL was failed is made once, at the end of the
// process that loaded the injector: a child that ends first, having failed
// nothing itself, is no failure of the setting.
TEST(Injector, ChecksOnlyInTheProcessThatLoadedIt)
{
    Observed o =
        observe(WATCHED, {"FAIL_CALL=pthread_create"}, {}, {"fork"}, std::chrono::seconds(20));
    ASSERT_TRUE(ended_with(o.result, 1, "",
                           std::string("pthread_create: ") + std::strerror(EAGAIN) + "\n"));
    EXPECT_EQ(o.record["threads_created"], (std::vector<std::string>{"0", "0"}));
}

// A child made to abort at its exit (FAIL_CALL=child_exit) has its
// buffered output written first, as forksort's child's own flush would:
// a program that leaves its output in the buffer at exit loses none of it.
TEST(Injector, AChildEndedAtItsExitWritesItsBufferedOutputFirst)
{
    RunOptions options = failing("child_exit");
    options.args = {"fork-say", "a line\npart of one"};
    options.time_limit = std::chrono::seconds(20);
    ASSERT_TRUE(ended_with(run(WATCHED, options), 1, "a line\npart of one",
                           "child killed by signal " + std::to_string(SIGABRT) + "\n"));
}

// INJECT_DISPATCH_VALUE in place of the program's 1, 0 included: at 0 not
// one wait that does not wait gets through, at 3 three do, and the record
// shows the value as the library passed it on.
TEST(Injector, DispatchValueIsTheSemaphoresValue)
{
    for (auto [value, free] : {std::pair{"", 1}, std::pair{"0", 0}, std::pair{"3", 3}}) {
        SCOPED_TRACE(std::string("INJECT_DISPATCH_VALUE=") + value);
        std::vector<std::string> env;
        if (*value != '\0')
            env = {std::string("INJECT_DISPATCH_VALUE=") + value};
        Observed o = observe(WATCHED, env, {}, {"dispatch-free"}, std::chrono::seconds(20));
        ASSERT_TRUE(ended_with(o.result, 0, "free " + std::to_string(free) + "\n", ""));
        EXPECT_EQ(recorded(o.record, "dispatch_semaphore_create"), free);
    }
}

// INJECT_HOLD_FIRST_WAIT holds one thread alone, the one whose wait was
// the process's first: on a semaphore above 1 the others get through, and
// the held one does not in a second more.  Without it all get through.
TEST(Injector, HoldFirstWaitHoldsOneThreadAlone)
{
    const char name[] = "/syncdemos-held-first";
    sem_unlink(name);
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        RunOptions options = injected(hold ? std::vector<std::string>{"INJECT_HOLD_FIRST_WAIT=1"}
                                           : std::vector<std::string>{});
        options.args = {"through", name, "3", hold ? "1" : "0"};
        options.time_limit = std::chrono::seconds(20);
        ASSERT_TRUE(ended_with(run(WATCHED, options), 0, hold ? "through 2\n" : "through 3\n", ""));
    }
}

// INJECT_LINE_BUFFERED: stopped before it ends, the program has written
// every whole line and kept the part after the last newline; without it,
// on a pipe, it has written nothing yet.
TEST(Injector, LineBufferedWritesWholeLines)
{
    for (bool line_buffered : {true, false}) {
        SCOPED_TRACE(line_buffered ? "line-buffered" : "as on a pipe");
        RunOptions options;
        options.args = {"say", "a line\npart of one"};
        options.time_limit = std::chrono::seconds(20);
        if (line_buffered)
            options.env = {"INJECT_LINE_BUFFERED=1"};
        Process p = start_stopping(WATCHED, "before_sem_unlink", options);
        wait_stopped(p);
        EXPECT_EQ(output_so_far(p), line_buffered ? "a line\n" : "");
        resume(p);
        ASSERT_TRUE(ended_with(finish(p), 0, "a line\npart of one", ""));
    }
}

} // namespace
