/*
 * Starts a program as a child process with a chosen environment, output and signal state, collects
 * what it writes and how it ended, and compares that with what a test expects. start() forks and
 * hands back a Process that owns the child and the reading ends of its output; finish() reads them
 * until they close or the deadline passes, collects the child and empties the Process. Between the
 * two, a program with the injection library loaded can be held at a stop, by start_stopping(),
 * wait_stopped() and then resume(). observe() also loads the watch library and parses the record
 * that it leaves. The libraries are loaded from a folder that linked() obtains and that is removed
 * at exit.
 */
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <semaphore.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace {

// Reads errno, so it has to be called straight after the call that failed, before anything else
// can change it.
[[noreturn]] void
fail_system(const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// This process's environment with the additions put over it.
std::vector<std::string>
merged_environment(const std::vector<std::string> &additions)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        env.emplace_back(*e);
    for (const std::string &add : additions) {
        // The name keeps its '=', so that "PATH=/x" replaces "PATH=/bin" and leaves "PATH_EXTRA=1"
        // alone. Of two additions with one name, the later wins.
        std::string name = add.substr(0, add.find('=') + 1);
        std::erase_if(env, [&](const std::string &e) { return e.starts_with(name); });
        env.push_back(add);
    }
    return env;
}

// The argument or environment array that execve() takes, ended by a null pointer. The pointers
// lead into the strings themselves, so the vector has to outlive the result and stay unchanged;
// start() calls this after emulated_command() has made its changes.
std::vector<char *>
pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (std::string &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// The machine that an ELF file was made for (its e_machine), or nothing
// when the file is not one.
std::optional<Elf64_Half>
elf_machine(const std::string &path)
{
    Elf64_Ehdr header{};
    std::ifstream in(path, std::ios::binary);
    // A file shorter than the header, such as a small script, or one that can't be opened fails
    // the read and counts as no ELF file. e_machine lies at the same offset in 32-bit and 64-bit
    // headers, so that the 64-bit layout serves for both.
    if (!in.read(reinterpret_cast<char *>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    return header.e_machine;
}

#ifdef EMULATOR
const std::vector<std::string> emulator = {EMULATOR};
#else
const std::vector<std::string> emulator;
#endif

// How to start `path` with the argument vector `argv_strings` and the
// environment `env_strings` under the emulator: the emulator's command,
// the program's invocation name and its preload list (for the program's
// own dynamic linker, not the emulator's), then the program and its
// arguments.
std::vector<std::string>
emulated_command(const std::string &path, const std::vector<std::string> &argv_strings,
                 std::vector<std::string> &env_strings)
{
    std::vector<std::string> command = emulator;
    // With the emulator "emu", the path /b/prog, the arguments {"prog", "x"} and a preload of
    // /l/a.so, the result is: emu -0 prog -E LD_PRELOAD=/l/a.so /b/prog x. at(0) needs an argument
    // vector that isn't empty, which start() has checked.
    command.insert(command.end(), {"-0", argv_strings.at(0)});
    for (auto e = env_strings.begin(); e != env_strings.end(); ++e) {
        if (e->starts_with("LD_PRELOAD=")) {
            // The emulator's -E takes a list of settings split at commas.
            if (e->find(',') != std::string::npos)
                throw std::runtime_error("a preload list with a comma: " + *e);
            command.insert(command.end(), {"-E", *e});
            // Taken out of the caller's environment, or the emulator's own dynamic linker would
            // try to load the libraries too. The erasure invalidates the iterator, so the loop has
            // to end here.
            env_strings.erase(e);
            break;
        }
    }
    command.push_back(path);
    command.insert(command.end(), argv_strings.begin() + 1, argv_strings.end());
    return command;
}

// Standard error without the line that qemu-user adds, in the program's
// process, when a signal that dumps core ends the program: "qemu: uncaught
// target signal 6 (Aborted) - core dumped" (whether or not a core was
// written).  The program's own lines are left as they are.
std::string
without_emulator_lines(const std::string &err)
{
    const std::string emulator_line = "qemu: uncaught target signal ";
    std::string kept;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        // Compared at the start of a line only: "a\nqemu: uncaught target signal 6 (Aborted)\nb"
        // becomes "a\nb", while the same words further along a line stay. A last line without a
        // newline is handled as a line too.
        if (err.compare(at, emulator_line.size(), emulator_line) != 0)
            kept.append(err, at, end - at);
        at = end;
    }
    return kept;
}

// A word for the shell, in single quotes.
std::string
shell_quoted(const std::string &word)
{
    // A single quote can't stand inside single quotes, so each one closes the quotes, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

// True where an emulator is configured and the file is for the same machine as this test program.
// A script has no machine, which never equals one that is known, so it is started directly, as is
// a program for another machine.
bool
emulated(const std::string &path)
{
    static const std::optional<Elf64_Half> own = elf_machine("/proc/self/exe");
    return !emulator.empty() && own && elf_machine(path) == own;
}

Process
start(const std::string &path, const RunOptions &options)
{
    std::vector<std::string> argv_strings;
    if (!options.empty_argv) {
        // Without argv0 the program sees its path as its name. With empty_argv the vector stays
        // empty, and execve() gets an array that holds just the null pointer.
        argv_strings.push_back(options.argv0.value_or(path));
        argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    }
    std::vector<std::string> env_strings = merged_environment(options.env);
    std::string executed = path;
    if (emulated(path)) {
        if (options.empty_argv)
            throw std::runtime_error("the emulator can't start a program with no argument vector");
        argv_strings = emulated_command(path, argv_strings, env_strings);
        executed = argv_strings.front();
    }
    // Both arrays are built before the fork, so that the child has nothing to allocate between
    // fork() and execve().
    std::vector<char *> argv = pointers(argv_strings);
    std::vector<char *> envp = pointers(env_strings);

    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these descriptors out of the started program, and out of others that the
    // test starts meanwhile: a stray copy of a writing end would keep finish() from seeing the end
    // of the output. The copies that dup2() makes in the child don't carry the flag, so they
    // survive execve().
    if (pipe2(out_pipe, O_CLOEXEC) == -1 || pipe2(err_pipe, O_CLOEXEC) == -1)
        fail_system("pipe2");

    // On a terminal, the program writes to the slave side and the test reads
    // the master side in place of the pipe.
    int terminal = -1;
    int out_file = -1;
    if (options.terminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal == -1 || grantpt(terminal) == -1 || unlockpt(terminal) == -1)
            fail_system("posix_openpt");
        out_file = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out_file == -1)
            fail_system("ptsname");
        // The master side takes the place of the pipe's reading end, so that the code from here
        // on, finish() included, reads one descriptor whichever kind it is.
        close(out_pipe[0]);
        out_pipe[0] = terminal;
    } else if (options.stdout_path) {
        // Opened before the fork, so a relative path is taken from this process's folder, not from
        // options.cwd, and a failure throws here instead of showing up as an exit status.
        out_file =
            open(options.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_file == -1)
            fail_system(options.stdout_path->c_str());
    }

    pid_t pid = fork();
    if (pid == -1)
        fail_system("fork");
    // The child leaves through _exit() alone, never by a return or an exception: exit() would run
    // this process's exit handlers, among them the one that removes linked()'s folders while the
    // test still needs them. Status 126 means that the preparation failed, 127 that execve() did.
    if (pid == 0) {
        // Its own process group, so that a time-out ends anything it forked.
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd == -1 || dup2(null_fd, STDIN_FILENO) == -1)
            _exit(126);
        if (dup2(out_file != -1 ? out_file : out_pipe[1], STDOUT_FILENO) == -1 ||
            dup2(err_pipe[1], STDERR_FILENO) == -1)
            _exit(126);
        // Closed after the dup2() above, which would otherwise open it again; the program's writes
        // to standard output then fail with EBADF.
        if (options.close_stdout)
            close(STDOUT_FILENO);
        if (options.umask)
            ::umask(static_cast<mode_t>(*options.umask));
        // An ignored signal and the mask of blocked ones both survive execve(), whereas a handler
        // would be reset. SIG_BLOCK adds to the mask that this process already had.
        for (int sig : options.ignored_signals)
            signal(sig, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : options.blocked_signals)
            sigaddset(&blocked, sig);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        // A relative path given to execve() below is resolved from this new folder.
        if (options.cwd && chdir(options.cwd->c_str()) == -1)
            _exit(126);
        // Raises the soft limit as far as the hard one, which needs no privilege; where the hard
        // limit is 0, there is still no core file.
        if (options.core_dumps) {
            rlimit limit{};
            getrlimit(RLIMIT_CORE, &limit);
            limit.rlim_cur = limit.rlim_max;
            if (setrlimit(RLIMIT_CORE, &limit) == -1)
                _exit(126);
        }
        // A process inherits the children of whatever ran before exec.
        if (options.inherited_child) {
            pid_t child = fork();
            if (child == 0)
                _exit(*options.inherited_child);
            siginfo_t info{};
            // Waits until the child has ended but leaves it uncollected, so that the program finds
            // it ready: with inherited_child at 3, a wait() in the program can return a child that
            // exited with status 3.
            if (child == -1 ||
                waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == -1)
                _exit(126);
        }
        execve(executed.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    setpgid(pid, pid); // as the child does, whichever runs first
    // This process's copies of the writing ends have to go, the terminal's slave side included, or
    // the reading ends would never report the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (out_file != -1)
        close(out_file);
    // The time limit runs from here and goes on running while the program is stopped.
    Process process{pid, out_pipe[0], err_pipe[0],
                    std::chrono::steady_clock::now() + options.time_limit};
    process.under_emulator = executed != path;
    return process;
}

// Ownership passes whole: the source is left with -1 in its pid and descriptors, so that its
// destructor neither kills the program nor closes anything.
Process::Process(Process &&other) noexcept
    : pid(std::exchange(other.pid, -1)), out_fd(std::exchange(other.out_fd, -1)),
      err_fd(std::exchange(other.err_fd, -1)), deadline(other.deadline),
      out_so_far(std::move(other.out_so_far)), under_emulator(other.under_emulator)
{
}

Process::~Process()
{
    // The guard matters beyond an emptied Process: with a pid of -1, kill(pid) would signal every
    // process that this user may signal. A live program is killed with its group, then by its own
    // pid in case it isn't in that group, and collected so that no zombie stays behind.
    if (pid != -1) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out_fd != -1)
        close(out_fd);
    if (err_fd != -1)
        close(err_fd);
}

// What the program has written to standard output up to now, without waiting for more: a poll of 0
// ms comes before each read. The text is kept in the Process, so that a second call returns it
// again with any addition, and finish() begins its result with it.
std::string
output_so_far(Process &process)
{
    pollfd fd{process.out_fd, POLLIN, 0};
    while (poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0) {
        char buffer[65536];
        ssize_t n = read(process.out_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        process.out_so_far.append(buffer, static_cast<size_t>(n));
    }
    return process.out_so_far;
}

RunResult
finish(Process &process)
{
    RunResult result;
    result.out = std::move(process.out_so_far);
    pollfd fds[2] = {{process.out_fd, POLLIN, 0}, {process.err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    // Both outputs are read in one loop, because a program that fills one pipe while the test
    // reads just the other would block for good. An output ends when its last writer closes it, so
    // that a process forked by the program and still holding it keeps the loop going until the
    // deadline.
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            process.deadline - std::chrono::steady_clock::now());
        // Worked out anew in each round, so that a program that keeps writing can't extend its
        // time. What was read before the time-out stays in the result.
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(-process.pid, SIGKILL);
            kill(process.pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready == -1 && errno != EINTR)
            fail_system("poll");
        for (int i = 0; ready > 0 && i < 2; i++) {
            // poll() skips a descriptor of -1, which marks an output that has ended. Any event
            // leads to a read, a hang-up without data too, since the read is what tells the end.
            if (fds[i].fd == -1 || fds[i].revents == 0)
                continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n == -1 && errno == EINTR)
                continue;
            // A terminal's master side reads EIO once the program has
            // closed the slave side: the end of its output.
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (pollfd &fd : fds)
        if (fd.fd != -1)
            close(fd.fd);
    // Already closed above; -1 keeps the destructor from closing a number that may belong to
    // another file by then.
    process.out_fd = -1;
    process.err_fd = -1;

    if (process.under_emulator)
        result.err = without_emulator_lines(result.err);

    int status = 0;
    while (waitpid(process.pid, &status, 0) == -1)
        if (errno != EINTR)
            fail_system("waitpid");
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    // Once collected, the pid can be given to another process, which the destructor must not kill.
    process.pid = -1;
    return result;
}

namespace {

// Waits, within the program's time, until it has stopped itself (SIGSTOP);
// false if it ended or ran out of time first.
bool
wait_until_stopped(const Process &process)
{
    while (std::chrono::steady_clock::now() < process.deadline) {
        siginfo_t info{};
        // waitid() has no time-out, so this asks without blocking and sleeps between tries.
        // WNOWAIT leaves the state in place: an exit collected here would make the later waitpid()
        // fail. si_pid stays 0 while there is nothing to report.
        if (waitid(P_PID, static_cast<id_t>(process.pid), &info,
                   WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == -1)
            fail_system("waitid");
        if (info.si_pid != 0)
            return info.si_code == CLD_STOPPED;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace

Process
start_stopping(const std::string &path, const std::string &stops, RunOptions options)
{
    RunOptions injection = injected({"INJECT_STOP=" + stops});
    // Added last, so that the injection's LD_PRELOAD and ASAN_OPTIONS replace any in options.env,
    // while other settings there, such as INJECT_LINE_BUFFERED=1, reach the library. The umask is
    // set to 0 whatever the caller chose.
    options.env.insert(options.env.end(), injection.env.begin(), injection.env.end());
    options.umask = 0;
    return start(path, options);
}

void
wait_stopped(const Process &process)
{
    if (!wait_until_stopped(process))
        throw std::runtime_error("the program did not stop where it was to");
}

Process
start_held(const std::string &path, RunOptions options)
{
    Process process = start_stopping(path, "after_sem_open", std::move(options));
    // If this throws, the destructor of process kills the program that was started.
    wait_stopped(process);
    return process;
}

// To be called after wait_stopped(): a SIGCONT that arrives before the program has stopped is
// spent, and the stop that follows would last until the deadline.
void
resume(const Process &process)
{
    kill(process.pid, SIGCONT);
}

// A stopped program counts as running, since only an exit is asked about.
bool
running(const Process &process)
{
    siginfo_t info{};
    // WNOWAIT leaves the child to be collected by finish().
    if (waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1)
        fail_system("waitid");
    return info.si_pid == 0;
}

::testing::AssertionResult
ended_with(const RunResult &r, int status, const std::string &out, const std::string &err)
{
    // Nothing else is compared after a time-out, as the output may be cut short. Otherwise the
    // mismatches are gathered into one message, so that a wrong status is shown together with the
    // standard error that may explain it.
    if (r.timed_out)
        return ::testing::AssertionFailure() << "it ran out of time and was killed";
    bool ended = true;
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    if (r.signal != 0) {
        ended = false;
        result << "\nit was killed by signal " << r.signal;
    } else if (r.exit_status != status) {
        ended = false;
        result << "\nexit status " << r.exit_status << ", expected " << status;
    }
    for (auto [name, got, want] : {std::tuple{"standard output", &r.out, &out},
                                   std::tuple{"standard error", &r.err, &err}}) {
        if (*got != *want) {
            ended = false;
            result << "\n"
                   << name << ":\n  " << ::testing::PrintToString(*got) << "\nexpected:\n  "
                   << ::testing::PrintToString(*want);
        }
    }
    return ended ? ::testing::AssertionSuccess() : result;
}

std::string
linked(const std::vector<std::string> &files)
{
    static std::vector<std::string> folders;
    RunResult r = run(PRELOAD_LINKS, {.args = files});
    if (r.exit_status != 0 || r.out.empty())
        throw std::runtime_error("tools/preload-links failed: " + r.err);
    // Registered once, after `folders` has been constructed: exit handlers and static destructors
    // run in reverse order, so the vector still exists when the handler reads it. Errors in
    // removing a folder are ignored.
    if (folders.empty())
        std::atexit([] {
            std::error_code ignored;
            for (const std::string &folder : folders)
                std::filesystem::remove_all(folder, ignored);
        });
    folders.push_back(r.out.substr(0, r.out.find('\n')));
    return folders.back();
}

// A folder from which each program can be started by its own name. For one that needs the
// emulator, the entry there is replaced by a shell script that runs the emulator with the name it
// was called by, without its folder, and passes the arguments on unchanged.
std::string
commands(const std::vector<std::string> &programs)
{
    std::string folder = linked(programs);
    for (const std::string &program : programs) {
        if (!emulated(program))
            continue;
        std::string script;
        for (const std::string &word : emulator)
            script += shell_quoted(word) + " ";
        script =
            "#!/bin/sh\nexec " + script + "-0 \"${0##*/}\" " + shell_quoted(program) + " \"$@\"\n";
        // The program's path needs a '/', from which its last part is taken: /b/prog becomes the
        // folder followed by /prog.
        std::string command = folder + program.substr(program.rfind('/'));
        // Removed first so that the script becomes a file of its own: opening an entry that is a
        // link would write over the program it leads to.
        std::remove(command.c_str());
        std::ofstream out(command);
        if (!(out << script) || chmod(command.c_str(), 0755) == -1)
            fail_system(command.c_str());
    }
    return folder;
}

namespace {

// A path of the preload library that LD_PRELOAD can hold.
std::string
preloadable(const std::string &library)
{
    // Made at the first use and shared by later calls, so `library` has to be one of these two.
    static const std::string folder = linked({INJECT_LIBRARY, WATCH_LIBRARY});
    return folder + library.substr(library.rfind('/'));
}

// Options that load `libraries` into the program, with their settings
// `env` (NAME=VALUE).
RunOptions
preloading(const std::vector<std::string> &libraries, std::vector<std::string> env)
{
    std::string list;
    for (const std::string &library : libraries) {
        if (!list.empty())
            list += ':';
        list += preloadable(library);
    }
    std::string asan_options = "verify_asan_link_order=0";
    // The libraries are loaded ahead of the sanitizer runtime, which would
    // otherwise refuse to start.
    if (const char *inherited = std::getenv("ASAN_OPTIONS"))
        asan_options = std::string(inherited) + ":" + asan_options;
    env.push_back("LD_PRELOAD=" + list);
    env.push_back("ASAN_OPTIONS=" + asan_options);
    RunOptions options;
    options.env = std::move(env);
    return options;
}

} // namespace

RunOptions
injected(std::vector<std::string> env)
{
    return preloading({INJECT_LIBRARY}, std::move(env));
}

RunOptions
watching(std::vector<std::string> env)
{
    return preloading({WATCH_LIBRARY}, std::move(env));
}

// failing("pthread_create", 2, 12) sets FAIL_CALL=pthread_create, FAIL_AT=2 and FAIL_ERRNO=12.
RunOptions
failing(const std::string &call, int at, int err)
{
    return injected({"FAIL_CALL=" + call, "FAIL_AT=" + std::to_string(at),
                     "FAIL_ERRNO=" + std::to_string(err)});
}

Observed
observe(const std::string &path, std::vector<std::string> env,
        const std::optional<std::string> &record, std::vector<std::string> args,
        std::chrono::seconds time_limit)
{
    char made[] = "/tmp/syncdemos-record-XXXXXX";
    // Without a record path from the caller, a temporary file is made here and removed once it has
    // been read; a path that was given is used as it is and left in place.
    if (!record) {
        int fd = mkstemp(made);
        if (fd == -1)
            fail_system("mkstemp");
        close(fd);
    }
    std::string name = record.value_or(made);
    env.push_back("WATCH_RECORD=" + name);
    Observed observed;
    // The injection library first, so that the watch library sees the
    // calls as the injection library passes them on.
    RunOptions options = preloading({INJECT_LIBRARY, WATCH_LIBRARY}, std::move(env));
    options.args = std::move(args);
    options.time_limit = time_limit;
    observed.result = run(path, options);
    std::istringstream lines(read_file(name));
    if (!record)
        std::remove(made);
    std::string line;
    while (std::getline(lines, line)) {
        size_t space = line.find(' ');
        // A key can occur more than once, and its values keep the order of their lines:
        // "threads_created 0" twice gives {"0", "0"}. A line without a space is a key with an
        // empty value.
        observed.record[line.substr(0, space)].push_back(
            space == std::string::npos ? "" : line.substr(space + 1));
    }
    return observed;
}

// The number recorded under a key that occurs exactly once. A missing or repeated key gives -1, so
// that a test expecting a count of 0 or more fails instead of reading one value out of several.
long
recorded(const Record &record, const std::string &key)
{
    auto found = record.find(key);
    if (found == record.end() || found->second.size() != 1)
        return -1;
    return std::stol(found->second.front());
}

bool
named_semaphore_exists(const char *name)
{
    // Without O_CREAT this opens an existing semaphore and never makes one, so that asking doesn't
    // change the answer.
    sem_t *sem = sem_open(name, 0);
    if (sem == SEM_FAILED)
        return false;
    sem_close(sem);
    return true;
}

// The file's bytes as they are; a file that can't be opened gives an empty string, the same as an
// empty file.
std::string
read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}
