// namedtally and shadowcount remove their semaphore's name when SIGINT,
// SIGTERM, SIGHUP or SIGQUIT ends them, exactly once, and leave every other
// name alone.  Each test puts a signal in one of the windows where that
// could go wrong, by stopping the program there (INJECT_STOP) and
// signalling it while it is stopped, so that the window is hit on every
// run.
#include "in_the_way.h"
#include "runner.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <semaphore.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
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
    bool prints_unopened; // whether it prints its output when the open fails
};

const Program programs[] = {
    {"namedtally", NAMEDTALLY, "/mysem", 5, "Final Counter Value (with semaphores): 400000\n",
     false},
    {"shadowcount", SHADOWCOUNT, "/my_sem", 1,
     "Initial semaphore value: 5\nSemaphore value after extra posts: 8\n", true},
};

void
PrintTo(const Program &program, std::ostream *os)
{
    *os << program.name;
}

using Signals = NamesClearWithParam<Program>;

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

// Whether a core dump of a process that runs in a folder of its own, with
// the largest core file the hard limit allows, lands in that folder: the
// kernel writes it there when core_pattern is a plain file name, unless
// that limit is 0.  The sanitizers' run-time libraries turn core dumps off.
bool
cores_land_in_the_folder()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    std::string pattern = read_file("/proc/sys/kernel/core_pattern");
    rlimit limit{};
    return getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_max != 0 && !pattern.empty() &&
           pattern[0] != '|' && pattern.find('/') == std::string::npos;
#endif
}

// The files in `folder` whose names begin with "core".
int
cores_in(const std::string &folder)
{
    int cores = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("core"))
            cores++;
    return cores;
}

// Sent while it is stopped right after its open, before the handler is in
// place, the signal waits until the handler is: the name goes, and the run
// ends by that signal.  SIGQUIT (Ctrl-\) then dumps core, as its default
// action is, where core files are allowed: the program runs in a folder of
// its own with the largest core file allowed, and only SIGQUIT's run may
// leave a core there.
TEST_P(Signals, RightAfterTheOpenRemovesTheName)
{
    const bool cores = cores_land_in_the_folder();
    if (!cores)
        std::printf("note: no core is written where this test can see it, so SIGQUIT's core "
                    "dump goes unchecked\n");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        ScratchFolder folder("syncdemos-core");
        Process p = start_held(GetParam().path, {.cwd = folder.path, .core_dumps = true});
        kill(p.pid, sig);
        resume(p);
        RunResult r = finish(p);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(named_semaphore_exists(GetParam().sem_name));
        if (cores) {
            EXPECT_EQ(cores_in(folder.path), sig == SIGQUIT ? 1 : 0) << "core files";
        }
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

// Waits, within a time limit, until the file at `path` holds something:
// INJECT_HOLD_UNLINK's PATH.held, made as the library loads, gains a byte
// as a call comes to be held.
bool
wait_for_a_byte(const std::string &path)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st {};
    while (stat(path.c_str(), &st) != 0 || st.st_size == 0)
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
    ASSERT_TRUE(wait_for_a_byte(go + ".held"));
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
// to its whole process group, at every moment of a run; SIGQUIT too, as
// Ctrl-\ sends it, in a folder of the run's own where a core may land.  No
// run may leave the name behind.
TEST_P(Signals, EndedByTimeoutNeverLeavesTheName)
{
    ScratchFolder folder("syncdemos-core");
    std::string command = commands({GetParam().path}) + "/" + GetParam().name;
    for (const char *sig : {"TERM", "QUIT"}) {
        for (const char *after : {"0.001", "0.003", "0.01", "0.03"}) {
            for (int i = 0; i < 10; i++) {
                RunResult r = run("/usr/bin/timeout",
                                  {.args = {"-s", sig, after, command}, .cwd = folder.path});
                ASSERT_FALSE(r.timed_out);
                ASSERT_FALSE(named_semaphore_exists(GetParam().sem_name))
                    << "left by SIG" << sig << " after " << after << " s, run " << i;
            }
        }
    }
}

// Output to a pipe whose reader has gone kills the program with SIGPIPE as
// it writes, which it does only once it has removed the name: the report
// waits in the buffer of a pipe's standard output until the end.  The
// reader of a FIFO is closed while the program is stopped after its open.
TEST_P(Signals, SigpipeComesOnlyAfterTheRemoval)
{
    ScratchFolder folder("syncdemos-pipe");
    std::string fifo = folder.path + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(reader, -1) << std::strerror(errno);
    RunOptions options = limited;
    options.stdout_path = fifo;
    Process p = start_held(GetParam().path, options);
    EXPECT_TRUE(named_semaphore_exists(GetParam().sem_name));
    close(reader);
    resume(p);
    RunResult r = finish(p);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_FALSE(named_semaphore_exists(GetParam().sem_name));
}

using SharedSemaphore = NamesClear;

// Two runs share "/mysem" and its value.  One ended by a signal while one of
// its threads is between a wait and its post removes the name but never
// posts it: the other then waits for ever, with nothing left to remove,
// until it is killed.
TEST_F(SharedSemaphore, RunEndedBetweenAWaitAndItsPostLeavesTheOtherWaiting)
{
    RunOptions options = injected({"INJECT_HOLD_FIRST_WAIT=1"});
    options.time_limit = limited.time_limit;
    Process first = start(NAMEDTALLY, options);
    Process other = start_held(NAMEDTALLY, limited);
    // The other has opened the first run's semaphore; once it reads 0 the
    // first run's first worker has waited on it, never to post it.
    sem_t *sem = sem_open("/mysem", 0);
    ASSERT_NE(sem, SEM_FAILED) << std::strerror(errno);
    int value = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sem_getvalue(sem, &value) == 0 && value != 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(value, 0);
    kill(first.pid, SIGTERM);
    RunResult ended = finish(first);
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

// Something at the name that the program may not open, or can't open as a
// semaphore, ends the run with the perror line and status 1, as the pages
// say (shadowcount prints its count all the same), and is left as it was:
// the program removes only a name it opened.  A symbolic link is never
// followed, so the semaphore it points to is left alone too.  Another
// user's semaphore at the mode their run gives it (0644) or at 0600 is
// refused; one at 0666 decides the run, and can't be removed by it from a
// sticky /dev/shm.  Only root can make a file of another user's: the
// program then runs as nobody, from a copy in a folder that nobody can
// reach, with "daemon" (uid 1) owning the semaphore.
struct InTheWay {
    const char *name;
    mode_t type; // S_IFREG for a semaphore
    mode_t mode;
    bool another_users;
    int err; // what the open fails with, or 0 when it succeeds
    const char *what;
};

void
PrintTo(const InTheWay &way, std::ostream *os)
{
    *os << way.name;
}

const InTheWay in_the_ways[] = {
    {"another_users_semaphore_0644", S_IFREG, 0644, true, EACCES, "a semaphore"},
    {"another_users_semaphore_0600", S_IFREG, 0600, true, EACCES, "a semaphore"},
    {"another_users_semaphore_0666", S_IFREG, 0666, true, 0, "a semaphore"},
    {"directory", S_IFDIR, 0700, false, EISDIR, "a directory, not a semaphore"},
    {"fifo", S_IFIFO, 0600, false, ENODEV, "a FIFO, not a semaphore"},
    {"socket", S_IFSOCK, 0755, false, ENXIO, "a socket, not a semaphore"},
    {"symbolic_link", S_IFLNK, 0777, false, ELOOP, "a symbolic link, not a semaphore"},
};

const uid_t another_user = 1;
const uid_t nobody = 65534;
const char link_target[] = "/syncdemos-link-target";

// Makes `way` at the file of the semaphore `name`; false if it can't.
bool
plant(const InTheWay &way, const std::string &name)
{
    std::string file = semaphore_file(name);
    switch (way.type) {
    case S_IFREG:
    case S_IFLNK: {
        const std::string made = way.type == S_IFREG ? name : link_target;
        sem_t *sem = sem_open(made.c_str(), O_CREAT | O_EXCL, 0600, 1);
        if (sem == SEM_FAILED)
            return false;
        sem_close(sem);
        if (way.type == S_IFLNK)
            return symlink(semaphore_file(made).c_str(), file.c_str()) == 0;
        break;
    }
    case S_IFDIR:
        if (mkdir(file.c_str(), way.mode) != 0)
            return false;
        break;
    case S_IFIFO:
        if (mkfifo(file.c_str(), way.mode) != 0)
            return false;
        break;
    case S_IFSOCK: {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file.c_str());
        bool bound =
            fd != -1 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (fd != -1)
            close(fd);
        if (!bound)
            return false;
        break;
    }
    }
    return chmod(file.c_str(), way.mode) == 0;
}

// The value of the semaphore `name`, or -1 when it can't be opened.
int
value_of(const std::string &name)
{
    sem_t *sem = sem_open(name.c_str(), 0);
    int value = -1;
    if (sem != SEM_FAILED) {
        sem_getvalue(sem, &value);
        sem_close(sem);
    }
    return value;
}

using InTheWayOf = NamesClearWithParam<std::tuple<Program, InTheWay>>;

TEST_P(InTheWayOf, TheOpenFailsAndLeavesItAsItWas)
{
    const auto &[program, way] = GetParam();
    const std::string file = semaphore_file(program.sem_name);
    struct Removed {
        std::string file;
        ~Removed()
        {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
            sem_unlink(link_target);
        }
    } removed{file};
    ASSERT_TRUE(plant(way, program.sem_name)) << file << ": " << std::strerror(errno);
    std::string path = program.path;
    RunOptions options = limited;
    std::optional<ScratchFolder> copy;
    if (way.another_users) {
        if (chown(file.c_str(), another_user, another_user) != 0)
            GTEST_SKIP() << "needs root: only root can make a file that another user owns";
        copy.emplace("syncdemos-nobody");
        std::string copied = copy->path + "/" + program.name;
        std::filesystem::copy_file(program.path, copied);
        ASSERT_EQ(chmod(copy->path.c_str(), 0755), 0);
        ASSERT_EQ(chmod(copied.c_str(), 0755), 0);
        // setpriv(1) can't start a program that runs under the emulator, so
        // it starts the script that does, from a folder that nobody can reach.
        if (emulated(copied)) {
            std::string folder = commands({copied});
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
            copied = folder + "/" + program.name;
        }
        path = "/usr/bin/setpriv";
        options.args = {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                        "--clear-groups", "--", copied};
        // Where nobody can't start a program at all (a root whose libraries
        // nobody may read, as in a chroot made for root), there is no run to
        // see.
        RunOptions probe = limited;
        probe.args = {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                      "--clear-groups", "--", "/bin/true"};
        RunResult tried = run(path, probe);
        if (tried.exit_status != 0)
            GTEST_SKIP() << "the user nobody can't run a program here: " << tried.err;
    }
    struct stat before {};
    ASSERT_EQ(lstat(file.c_str(), &before), 0);

    // What a test that meets it says of it: what, whose, which mode.
    std::string said = in_the_way(program.sem_name);
    SCOPED_TRACE(said);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(way.mode));
    for (const std::string &part :
         {file + " is in the way of the named semaphore " + program.sem_name + ": " + way.what +
              ", owned by " + user_of(before.st_uid) + ", mode " + mode + ".",
          std::string("one object for every process on the machine")})
        EXPECT_NE(said.find(part), std::string::npos) << "said without '" << part << "'";

    RunResult r = run(path, options);
    if (way.err != 0) {
        EXPECT_TRUE(ended_with(r, 1, program.prints_unopened ? program.out : "",
                               std::string("sem_open failed: ") + std::strerror(way.err) + "\n"));
    } else {
        EXPECT_TRUE(ended_with(r, 0, program.out, ""));
    }
    struct stat after {};
    ASSERT_EQ(lstat(file.c_str(), &after), 0) << "removed by the run";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (way.type == S_IFREG && way.err != 0) {
        EXPECT_EQ(value_of(program.sem_name), 1);
    }
    if (way.type == S_IFLNK) {
        EXPECT_EQ(value_of(link_target), 1) << "the semaphore the link points to";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, InTheWayOf,
                         ::testing::Combine(::testing::ValuesIn(programs),
                                            ::testing::ValuesIn(in_the_ways)),
                         [](const auto &p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::get<1>(p.param).name;
                         });

// The page's way round a name in the way that you can't remove: the program
// run in a /dev/shm of your own, in a user and a mount namespace of your
// own, where it meets nothing of anybody's and ends as usual.  The command
// is read from the page's NOTES, a directory at the name stands for what
// can't be removed, and it is still there afterwards.
TEST_P(Signals, ThePagesDevShmOfYourOwnGoesRoundANameInTheWay)
{
    const Program &program = GetParam();
    std::istringstream page(read_file(SOURCE_DIR "/man/" + std::string(program.name) + ".1"));
    std::string command;
    for (std::string line; std::getline(page, line);) {
        if (command.empty() && !line.starts_with("unshare "))
            continue;
        for (auto [from, to] :
             {std::pair{"\\-", "-"}, std::pair{"\\(aq", "'"}, std::pair{"\\e", "\\"}})
            for (size_t at = 0; (at = line.find(from, at)) != std::string::npos; at++)
                line.replace(at, std::strlen(from), to);
        command += line + "\n";
        if (!line.ends_with("\\"))
            break;
    }
    ASSERT_NE(command, "") << "no unshare command in the page";
    std::string file = semaphore_file(program.sem_name);
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0) << std::strerror(errno);
    RunOptions options = limited;
    options.args = {"-c", command};
    options.env = {"PATH=" + commands({program.path}) + ":/usr/bin:/bin"};
    RunResult r = run("/bin/sh", options);
    struct stat st {};
    bool left = lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    rmdir(file.c_str());
    if (r.exit_status != 0 && r.err.starts_with("unshare: "))
        GTEST_SKIP() << "no user namespace can be made here: " << r.err;
    EXPECT_TRUE(ended_with(r, 0, program.out, "")) << command;
    EXPECT_TRUE(left) << "the directory at the name is gone";
}

// A signal caught by a worker while another thread is ending the run, held
// in the handler before its removal, must not cut the worker's wait short:
// a worker whose sem_wait failed would add and post without its wait
// having decremented the semaphore.  Another run that shares "/mysem" is
// watched: every one of its waits must leave the semaphore at 0, and never
// more than one of its threads may be between a wait and its post, though
// its total, each addition being atomic, would be right either way.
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
    ASSERT_TRUE(wait_for_a_byte(go + ".held"));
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
