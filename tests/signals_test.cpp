// namedtally and shadowcount remove their semaphore's name when SIGINT,
// SIGTERM or SIGHUP ends them, exactly once, and leave every other name
// alone.  Each test puts a signal in one of the windows where that could go
// wrong, by stopping the program there (INJECT_STOP) and signalling it while
// it is stopped, so that the window is hit on every run.
#include "named_semaphores.h"
#include "runner.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Program {
    const char *name;
    const char *path;
    const char *sem_name;
    int threads; // while it works: the main thread and its workers
    std::string out;
};

const Program programs[] = {
    {"namedtally", NAMEDTALLY, "/mysem", 5, "Final Counter Value (with semaphores): 400000\n"},
    {"shadowcount", SHADOWCOUNT, "/my_sem", 1,
     "Initial semaphore value: 5\nSemaphore value after extra posts: 8\n"},
};

void
PrintTo(const Program &program, std::ostream *os)
{
    *os << program.name;
}

using Signals = NamedSemaphoresWithParam<Program>;

// A stop that the program reaches a second time, wrongly, fails the test
// within this time rather than the suite's.
const RunOptions limited{.time_limit = std::chrono::seconds(20)};

// The thread IDs of the process's threads now.
std::vector<pid_t>
threads_in(const Process &p)
{
    std::vector<pid_t> threads;
    std::string folder = "/proc/" + std::to_string(p.pid) + "/task";
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return threads;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            threads.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
    closedir(dir);
    return threads;
}

int
threads_of(const Process &p)
{
    return static_cast<int>(threads_in(p).size());
}

// Waits, within a time limit, until the process has all its threads.
bool
wait_for_threads(const Process &p, int threads)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (threads_of(p) < threads)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// Sent while it is stopped right after its open, before the handler is in
// place, the signal waits until the handler is: the name goes, and the run
// ends by that signal.
TEST_P(Signals, RightAfterTheOpenRemovesTheName)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Process p = start_held(GetParam().path);
        kill(p.pid, sig);
        resume(p);
        RunResult r = finish(p);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(named_semaphore_exists(GetParam().sem_name));
    }
}

// A signal the caller blocked stays blocked, and one it ignored stays
// ignored: the run ends normally, as if no signal had come.
TEST_P(Signals, BlockedOrIgnoredByTheCallerChangesNothing)
{
    for (bool blocked : {true, false}) {
        SCOPED_TRACE(blocked ? "blocked" : "ignored");
        RunOptions options;
        (blocked ? options.blocked_signals : options.ignored_signals) = {SIGINT};
        Process p = start_held(GetParam().path, options);
        kill(p.pid, SIGINT);
        resume(p);
        ASSERT_TRUE(ended_with(finish(p), 0, GetParam().out, ""));
        EXPECT_FALSE(named_semaphore_exists(GetParam().sem_name));
    }
}

// Waits, within a time limit, until the file at `path` exists.
bool
wait_for_file(const std::string &path)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access(path.c_str(), F_OK) != 0)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The threads of the process that are waiting in the futex call now, as
// a thread does in sem_wait or pthread_join.
int
threads_waiting(const Process &p)
{
    int waiting = 0;
    for (pid_t thread : threads_in(p)) {
        std::string call = read_file("/proc/" + std::to_string(p.pid) + "/task/" +
                                     std::to_string(thread) + "/syscall");
        if (call.starts_with(std::to_string(SYS_futex) + " "))
            waiting++;
    }
    return waiting;
}

// Sends `sig` to each of the process's threads.
void
signal_every_thread(const Process &p, int sig)
{
    for (pid_t thread : threads_in(p))
        syscall(SYS_tgkill, p.pid, thread, sig);
}

// The same signal again, to every thread, while the thread that caught the
// first is held in the handler before its removal and the others go on:
// each ending signal is blocked in the handler and the others find it still
// installed in every thread, so none can end the run before the name is
// gone, and none but the first removes it (each sem_unlink adds a byte to
// the held file).  namedtally is signalled while its four workers wait on a
// "/mysem" held at 0.
TEST_P(Signals, SignalledAgainInTheHandlerStillRemovesTheNameOnce)
{
    const Program &program = GetParam();
    sem_t *held = SEM_FAILED;
    if (program.threads > 1) {
        held = sem_open(program.sem_name, O_CREAT | O_EXCL, 0644, 0);
        ASSERT_NE(held, SEM_FAILED) << std::strerror(errno);
    }
    ScratchFolder folder("syncdemos-hold");
    std::string go = folder.path + "/go";
    RunOptions options = limited;
    options.env = {"INJECT_HOLD_UNLINK=" + go};
    Process p = start_stopping(program.path, "after_sem_open", options);
    wait_stopped(p);
    // The threads that are not the program's (an emulator's own), counted
    // while it has only its main thread.
    int others = threads_of(p) - 1;
    if (program.threads > 1) {
        resume(p);
        ASSERT_TRUE(wait_for_threads(p, program.threads + others));
        kill(p.pid, SIGTERM);
    } else {
        kill(p.pid, SIGTERM);
        resume(p);
    }
    wait_for_file(go + ".held");
    EXPECT_TRUE(named_semaphore_exists(program.sem_name));
    signal_every_thread(p, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(running(p)) << "a second signal ended the run before the name was removed";
    int fd = open(go.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_NE(fd, -1);
    close(fd);
    RunResult r = finish(p);
    if (held != SEM_FAILED)
        sem_close(held);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_FALSE(named_semaphore_exists(program.sem_name));
    EXPECT_EQ(read_file(go + ".held").size(), 1U) << "calls of sem_unlink";
}

// A program whose open failed has no name to remove, and installs no
// handler: a signal that comes as the open returns (it is stopped there)
// ends it by the default action, and somebody else's semaphore of that name
// stays as it was.
TEST_P(Signals, AfterAFailedOpenLeavesSomebodyElsesSemaphore)
{
    const Program &program = GetParam();
    sem_t *other = sem_open(program.sem_name, O_CREAT | O_EXCL, 0644, 2);
    ASSERT_NE(other, SEM_FAILED) << std::strerror(errno);
    RunOptions options = failing("sem_open", 1, EACCES);
    options.time_limit = limited.time_limit;
    Process p = start_stopping(program.path, "after_sem_open", options);
    wait_stopped(p);
    kill(p.pid, SIGTERM);
    resume(p);
    RunResult r = finish(p);
    int value = -1;
    sem_getvalue(other, &value);
    sem_close(other);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_TRUE(named_semaphore_exists(program.sem_name));
    EXPECT_EQ(value, 2);
}

// Once its own name is gone, a signal ends the run by its default action:
// the handler does not run again, so another process's new semaphore of the
// same name, made meanwhile, is left alone.
TEST_P(Signals, AfterTheRemovalLeavesAnotherProcesssSemaphore)
{
    const Program &program = GetParam();
    Process p = start_stopping(program.path, "after_sem_unlink", limited);
    wait_stopped(p);
    sem_t *other = sem_open(program.sem_name, O_CREAT | O_EXCL, 0644, 0);
    ASSERT_NE(other, SEM_FAILED) << std::strerror(errno);
    kill(p.pid, SIGINT);
    resume(p);
    RunResult r = finish(p);
    sem_close(other);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_TRUE(named_semaphore_exists(program.sem_name));
}

// As timeout(1) ends a program: the signal to the program, then the same
// to its whole process group, at every moment of a run.  No run may leave
// the name behind.
TEST_P(Signals, EndedByTimeoutNeverLeavesTheName)
{
    std::string command = commands({GetParam().path}) + "/" + GetParam().name;
    for (const char *after : {"0.001", "0.003", "0.01", "0.03"}) {
        for (int i = 0; i < 10; i++) {
            RunResult r = run("/usr/bin/timeout", {.args = {"-s", "TERM", after, command}});
            ASSERT_FALSE(r.timed_out);
            ASSERT_FALSE(named_semaphore_exists(GetParam().sem_name))
                << "left after " << after << " s, run " << i;
        }
    }
}

using SharedSemaphore = NamedSemaphores;

// Two runs share "/mysem" and its value.  One ended by a signal while one of
// its threads holds the semaphore removes the name but never posts it: the
// other then waits for ever, with nothing left to remove, until it is
// killed.
TEST_F(SharedSemaphore, RunEndedWhileHoldingItLeavesTheOtherWaiting)
{
    RunOptions options = injected({"INJECT_HOLD_FIRST_WAIT=1"});
    options.time_limit = limited.time_limit;
    Process holder = start(NAMEDTALLY, options);
    Process other = start_held(NAMEDTALLY, limited);
    // The other has opened the holder's semaphore; once it reads 0 the
    // holder's first worker holds it for good.
    sem_t *sem = sem_open("/mysem", 0);
    ASSERT_NE(sem, SEM_FAILED) << std::strerror(errno);
    int value = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sem_getvalue(sem, &value) == 0 && value != 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(value, 0);
    kill(holder.pid, SIGTERM);
    RunResult ended = finish(holder);
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_FALSE(named_semaphore_exists("/mysem"));
    resume(other);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(running(other)) << "the other run did not wait";
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 0);
    kill(other.pid, SIGKILL);
    RunResult stopped = finish(other);
    sem_close(sem);
    ASSERT_FALSE(stopped.timed_out);
    EXPECT_EQ(stopped.signal, SIGKILL);
    EXPECT_EQ(stopped.out, "");
}

// A file at the name that no sem_open made, which the programs open as
// their semaphore, ends the run as their pages say: an empty one with
// SIGBUS, one of other bytes (here 0xA5 throughout, as random bytes would
// be) with SIGABRT once the C library's futex call on it fails.  The
// sanitizers are told to leave both signals alone.
TEST_P(Signals, AFileThatNoSemOpenMadeEndsTheRunAsThePageSays)
{
    const Program &program = GetParam();
    struct Foreign {
        const char *name;
        std::string bytes;
        int signal;
        std::string err;
    };
    const Foreign files[] = {
        {"empty", "", SIGBUS, ""},
        {"other bytes", std::string(32, '\xA5'), SIGABRT,
         "The futex facility returned an unexpected error code.\n"},
    };
    std::string path = std::string("/dev/shm/sem.") + (program.sem_name + 1);
    for (const Foreign &file : files) {
        SCOPED_TRACE(file.name);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_NE(fd, -1) << std::strerror(errno);
        ASSERT_EQ(write(fd, file.bytes.data(), file.bytes.size()),
                  static_cast<ssize_t>(file.bytes.size()));
        close(fd);
        RunOptions options = limited;
        options.env = {"ASAN_OPTIONS=handle_sigbus=0:handle_abort=0:detect_leaks=0",
                       "TSAN_OPTIONS=handle_sigbus=0:handle_abort=0"};
        RunResult r = run(program.path, options);
        unlink(path.c_str());
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, file.signal);
        EXPECT_EQ(r.out, "");
        // Each of namedtally's workers may say it.
        EXPECT_TRUE(r.err.starts_with(file.err)) << r.err;
    }
}

// A signal caught by a worker while another thread is ending the run, held
// in the handler before its removal, must not cut the worker's wait short:
// a worker whose sem_wait failed would add and post without having taken
// the semaphore.  Another run that shares "/mysem" is watched: every one of
// its waits must find the semaphore taken (value 0) as it gets in, and
// never more than one of its threads inside, though its total, each
// addition being atomic, would be right either way.

TEST_F(SharedSemaphore, ASignalCaughtByAnotherWorkerCutsNoWaitShort)
{
    if (emulated(NAMEDTALLY))
        GTEST_SKIP() << "under qemu-user, /proc shows the emulator's threads too and each "
                        "thread's call by the host's number: the workers' waits can't be seen";
    sem_t *sem = sem_open("/mysem", O_CREAT | O_EXCL, 0644, 0);
    ASSERT_NE(sem, SEM_FAILED) << std::strerror(errno);
    ScratchFolder folder("syncdemos-hold");
    std::string go = folder.path + "/go";
    RunOptions options = limited;
    options.env = {"INJECT_HOLD_UNLINK=" + go};
    Process ending = start_stopping(NAMEDTALLY, "after_sem_open", options);
    wait_stopped(ending);
    resume(ending);
    // Its main thread in pthread_join, its four workers in sem_wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (threads_waiting(ending) < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(threads_waiting(ending), 5);
    kill(ending.pid, SIGTERM);
    ASSERT_TRUE(wait_for_file(go + ".held"));
    signal_every_thread(ending, SIGTERM);
    // A worker let through would post without having waited, then run to
    // its end with the semaphore above 0: given the time to, the workers
    // would be gone.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (threads_of(ending) > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int value = -1;
    sem_getvalue(sem, &value);
    EXPECT_EQ(value, 0) << "posted by workers that never took it";

    ASSERT_EQ(sem_post(sem), 0);
    Observed other = observe(NAMEDTALLY, {}, {}, {}, limited.time_limit);
    EXPECT_TRUE(ended_with(other.result, 0, "Final Counter Value (with semaphores): 400000\n", ""));
    EXPECT_EQ(recorded(other.record, "held_while_open"), 0);
    EXPECT_EQ(recorded(other.record, "max_holders"), 1);
    EXPECT_EQ(recorded(other.record, "unpaired"), 0);

    int fd = open(go.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_NE(fd, -1);
    close(fd);
    RunResult r = finish(ending);
    sem_close(sem);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, Signals, ::testing::ValuesIn(programs),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
