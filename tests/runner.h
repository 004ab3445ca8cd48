// Starts a program as a child process with its output captured, under a
// time limit, so that a program that hangs fails its test instead of
// hanging the suite.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

struct RunOptions {
    std::vector<std::string> args;          // after the program name
    std::optional<std::string> argv0;       // invocation name; the path if unset
    bool empty_argv = false;                // start it with no argument vector at all
    std::vector<std::string> env;           // NAME=VALUE added to this process's environment
    std::optional<std::string> stdout_path; // send standard output to this file
    bool close_stdout = false;              // start it with descriptor 1 closed
    bool terminal = false;                  // standard output on a pseudo-terminal
    std::optional<unsigned> umask;          // its file mode creation mask
    std::vector<int> ignored_signals;       // signals it starts with set to be ignored
    std::vector<int> blocked_signals;       // signals it starts with blocked
    std::optional<int> inherited_child;     // a child of its own, already ended with this status
    std::optional<std::string> cwd;         // the folder it starts in
    bool core_dumps = false;                // let it dump core (in its folder, as a rule)
    std::chrono::seconds time_limit{120};
};

struct RunResult {
    int exit_status = -1; // -1 unless it exited
    int signal = 0;       // the signal that ended it, if one did
    bool timed_out = false;
    std::string out;
    std::string err;
};

// A started program.  One that is dropped before finish() is killed, so
// that a failed test leaves nothing running.
struct Process {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string out_so_far; // read by output_so_far(), ahead of what finish() reads
    // Started under the build's emulator (see emulated() below).
    bool under_emulator = false;

    Process(pid_t p, int out, int err, std::chrono::steady_clock::time_point d)
        : pid(p), out_fd(out), err_fd(err), deadline(d)
    {
    }
    Process(Process &&other) noexcept;
    Process &operator=(Process &&other) = delete;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();
};

// Whether `path` is a program of this build that runs under its emulator
// (CMAKE_CROSSCOMPILING_EMULATOR): start() runs it so.
bool emulated(const std::string &path);

// Starts the program and returns at once.
Process start(const std::string &path, const RunOptions &options = {});

// Collects the output of a started program until it ends or its time runs
// out (then it is killed, with anything it forked).
RunResult finish(Process &process);

// What a started program has written to its standard output until now,
// without waiting for more.
std::string output_so_far(Process &process);

// Whether a started program is still running.
bool running(const Process &process);

// Starts a program, with no file mode creation mask, under the injection
// library, which stops it right after its sem_open, and returns once it has
// stopped there: a test can look at the semaphore that the program holds
// open.  resume() lets it go on.  `options` may add to how it is started.
Process start_held(const std::string &path, RunOptions options = {});
void resume(const Process &process);

// Starts a program under the injection library, which stops it at each of
// `stops` (INJECT_STOP in preload/inject.c), and returns at once;
// wait_stopped() returns once it has stopped at the next of them.
Process start_stopping(const std::string &path, const std::string &stops, RunOptions options = {});
void wait_stopped(const Process &process);

inline RunResult
run(const std::string &path, const RunOptions &options = {})
{
    Process process = start(path, options);
    return finish(process);
}

// Whether a run ended by itself, within its time, with exit status `status`
// and exactly this standard output and standard error.  For a test:
//     ASSERT_TRUE(ended_with(r, 0, "expected output\n", ""));
::testing::AssertionResult ended_with(const RunResult &r, int status, const std::string &out,
                                      const std::string &err);

// Options that load the injection library (preload/inject.c) into the
// program, with its settings `env` (NAME=VALUE).
RunOptions injected(std::vector<std::string> env);

// Options that load the watch library (preload/watch.c) alone into the
// program, with its settings `env` (WATCH_RECORD=...), for a test that
// does not read the record as observe() does.
RunOptions watching(std::vector<std::string> env);

// Options that make the failure injector fail the at-th call of `call`
// (counted from 1) with the error number err, for a call that sets errno.
RunOptions failing(const std::string &call, int at = 1, int err = EAGAIN);

// What the watch library (preload/watch.c) saw a program do: each key of its
// record with the values of every line under that key, in order.
using Record = std::map<std::string, std::vector<std::string>>;

struct Observed {
    RunResult result;
    Record record;
};

// Runs a program, with the arguments `args`, under the watch library, which
// writes down its calls (in `record`, a file of the test's, where given),
// and the injection library, to which `env` gives settings
// (INJECT_SERIAL=1, say), within `time_limit`.
Observed observe(const std::string &path, std::vector<std::string> env = {},
                 const std::optional<std::string> &record = {}, std::vector<std::string> args = {},
                 std::chrono::seconds time_limit = RunOptions{}.time_limit);

// The single number recorded under `key` (-1 when there is none).
long recorded(const Record &record, const std::string &key);

// Whether a named semaphore of that name exists now.
bool named_semaphore_exists(const char *name);

// A directory under /tmp, removed when the test program ends, of links to
// these files by their names (tools/preload-links): its path holds no space
// or colon, for LD_PRELOAD and PATH, which split at them.
std::string linked(const std::vector<std::string> &files);

// A directory under /tmp, removed when the test program ends, for PATH or
// for another program to start these programs from: a command by each
// one's name, a link to it, or, for a program that runs under the emulator
// (which a shell or timeout(1) can't start), a script that starts it there
// with its name as its argv[0].
std::string commands(const std::vector<std::string> &programs);

// Reads a whole file.
std::string read_file(const std::string &path);

// A directory of the test's own, /tmp/PREFIX-XXXXXX, removed with all it
// holds when it goes out of scope, however the test ends.
struct ScratchFolder {
    std::string path;

    explicit ScratchFolder(const std::string &prefix) : path("/tmp/" + prefix + "-XXXXXX")
    {
        if (mkdtemp(path.data()) == nullptr)
            throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
