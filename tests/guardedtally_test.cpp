// guardedtally, the step-through's program: baretally's plain load and
// store between a wait and a post of a named semaphore of its own, whose
// name it removes as soon as it has opened it, and a thread that can't
// start ends its run with no total.
#include "named_semaphores.h"
#include "runner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const char total_line[] = "Final Counter Value (with a named semaphore): 200000\n";

// The names of named semaphores in /dev/shm (the test's own), as their
// files are called there.
std::vector<std::string>
semaphore_files()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/dev/shm");
    if (dir == nullptr)
        return names;
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.starts_with("sem."))
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Whether /dev/shm is the test's own, not the machine's that it shares
// where no namespace can be made (and where other users' names may be).
bool
own_dev_shm()
{
    return std::getenv("SYNCDEMOS_SHARED_SHM") == nullptr;
}

// What is left of the names: the one that the run opened (NAME as
// sem_open was given it, its file in /dev/shm), and, where /dev/shm is the
// test's own, any other.
std::vector<std::string>
left_behind(const std::string &name)
{
    std::vector<std::string> left;
    for (const std::string &file : semaphore_files())
        if (own_dev_shm() || (!name.empty() && file == "sem." + name.substr(1)))
            left.push_back(file);
    return left;
}

// The name that a run opened, from its record's sem_open line.
std::string
opened_name(Observed &o)
{
    if (o.record["sem_open"].empty())
        return "";
    const std::string &line = o.record["sem_open"][0];
    return line.substr(0, line.find(' '));
}

// The number of threads of a process, from /proc.
size_t
threads_of(pid_t pid)
{
    size_t count = 0;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr)
        return 0;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count;
}

using GuardedTally = NamedSemaphores;

// The semaphore alone keeps every update, on every run: its own name, made
// afresh (O_CREAT | O_EXCL, mode 0600, value 1), one thread at a time
// between a wait and a post, once per increment.
TEST_F(GuardedTally, TheSemaphoreAloneKeepsEveryUpdate)
{
    for (int i = 0; i < 3; i++) {
        Observed o = observe(GUARDEDTALLY, {}, {}, {}, std::chrono::seconds(60));
        ASSERT_TRUE(ended_with(o.result, 0, total_line, ""));
        ASSERT_EQ(o.record["sem_open"].size(), 1U);
        EXPECT_TRUE(o.record["sem_open"][0].starts_with("/guardedtally-"));
        EXPECT_TRUE(o.record["sem_open"][0].ends_with(" 300 600 1")) << o.record["sem_open"][0];
        EXPECT_EQ(recorded(o.record, "threads_created"), 2);
        EXPECT_EQ(recorded(o.record, "sem_wait"), 200000);
        EXPECT_EQ(recorded(o.record, "sem_post"), 200000);
        EXPECT_EQ(recorded(o.record, "max_holders"), 1);
        EXPECT_EQ(recorded(o.record, "unpaired"), 0);
        EXPECT_EQ(recorded(o.record, "held_while_open"), 0);
        EXPECT_EQ(recorded(o.record, "joined_at_close"), 2);
        EXPECT_EQ(left_behind(opened_name(o)), std::vector<std::string>{}) << "a name left behind";
    }
}

// The name is there once it is opened, and gone before the first thread
// starts, so that a run killed at any point after leaves nothing.
TEST_F(GuardedTally, RemovesItsNameBeforeAnyThreadStarts)
{
    Process p = start_stopping(GUARDEDTALLY, "after_sem_open,after_sem_unlink",
                               {.time_limit = std::chrono::seconds(60)});
    wait_stopped(p);
    const std::string name = "/guardedtally-" + std::to_string(p.pid);
    EXPECT_EQ(left_behind(name), std::vector<std::string>{"sem." + name.substr(1)});
    // Its main thread alone (and, under the emulator, the emulator's own).
    size_t at_open = threads_of(p.pid);
    if (!emulated(GUARDEDTALLY)) {
        EXPECT_EQ(at_open, 1U) << "a thread started before the name was opened";
    }
    resume(p);
    wait_stopped(p);
    EXPECT_EQ(left_behind(name), std::vector<std::string>{})
        << "the name is there after its removal";
    EXPECT_EQ(threads_of(p.pid), at_open) << "a thread started before the name was removed";
    resume(p);
    ASSERT_TRUE(ended_with(finish(p), 0, total_line, ""));
    EXPECT_EQ(left_behind(name), std::vector<std::string>{});
}

// A thread that can't start ends the run: the error in the perror form,
// status 1 and no total; the threads that did start are joined before the
// semaphore is closed, and the name is gone.
TEST_F(GuardedTally, AThreadThatCannotStartEndsTheRun)
{
    for (int at : {1, 2}) {
        SCOPED_TRACE("the thread that can't start: " + std::to_string(at));
        Observed o =
            observe(GUARDEDTALLY, {"FAIL_CALL=pthread_create", "FAIL_AT=" + std::to_string(at)}, {},
                    {}, std::chrono::seconds(60));
        ASSERT_TRUE(ended_with(o.result, 1, "",
                               std::string("pthread_create: ") + std::strerror(EAGAIN) + "\n"));
        EXPECT_EQ(recorded(o.record, "threads_created"), at - 1);
        EXPECT_EQ(recorded(o.record, "threads_joined"), at - 1);
        EXPECT_EQ(recorded(o.record, "joined_at_close"), at - 1);
        EXPECT_EQ(recorded(o.record, "sem_wait"), (at - 1) * 100000);
        ASSERT_FALSE(opened_name(o).empty()) << "no sem_open recorded";
        EXPECT_EQ(left_behind(opened_name(o)), std::vector<std::string>{}) << "a name left behind";
    }
}

} // namespace
