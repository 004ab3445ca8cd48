// The watch library's records, checked against a program whose use of
// threads and semaphores is known exactly (tests/fixtures/watched.c).
#include "runner.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <semaphore.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char sem_name[] = "/syncdemos-watched";

// The numbers of a "thread" line: number begin end cpu_begin cpu_end cputime.
std::vector<long>
numbers(const std::string &line)
{
    std::istringstream in(line);
    std::vector<long> result;
    for (long n = 0; in >> n;)
        result.push_back(n);
    return result;
}

// What the record says of the open, the close and the threads, whether the
// semaphore was made by the program (at 2) or existed already (at 7).
TEST(Watch, RecordsTheOpenAndTheCloseAsTheyWere)
{
    for (int existing : {-1, 7}) {
        SCOPED_TRACE(existing == -1 ? "made by the program" : "existing at 7");
        sem_unlink(sem_name);
        sem_t *sem = SEM_FAILED;
        if (existing != -1) {
            sem = sem_open(sem_name, O_CREAT | O_EXCL, 0644, static_cast<unsigned>(existing));
            ASSERT_NE(sem, SEM_FAILED);
        }
        Observed o = observe(WATCHED, {}, {}, {"close-before-join", sem_name});
        ASSERT_TRUE(ended_with(o.result, 0, "", ""));
        long at_open = existing == -1 ? 2 : existing;
        EXPECT_EQ(o.record["sem_open"],
                  std::vector<std::string>{std::string(sem_name) + " 100 600 2"});
        EXPECT_EQ(recorded(o.record, "sem_value_at_open"), at_open);
        EXPECT_EQ(recorded(o.record, "sem_value_at_close"), at_open - 1);
        EXPECT_EQ(recorded(o.record, "joined_at_close"), 0);
        EXPECT_EQ(recorded(o.record, "threads_created"), 1);
        EXPECT_EQ(recorded(o.record, "threads_joined"), 1);
        EXPECT_EQ(recorded(o.record, "sem_wait"), 1);
        EXPECT_EQ(recorded(o.record, "sem_post"), 0);
        EXPECT_EQ(recorded(o.record, "held_while_open"), 1);
        if (sem != SEM_FAILED)
            sem_close(sem);
        sem_unlink(sem_name);
    }
}

// The file behind the semaphore the program opened, as it mapped it: the
// device and inode of the one the test made beforehand.
// (A name of its own, since the tests of one program may run at once.)
TEST(Watch, RecordsTheFileOfTheSemaphoreOpened)
{
    const char file_sem_name[] = "/syncdemos-watched-file";
    sem_unlink(file_sem_name);
    sem_t *sem = sem_open(file_sem_name, O_CREAT | O_EXCL, 0644, 3);
    ASSERT_NE(sem, SEM_FAILED);
    struct stat st {};
    ASSERT_EQ(stat((std::string("/dev/shm/sem.") + (file_sem_name + 1)).c_str(), &st), 0);
    Observed o = observe(WATCHED, {}, {}, {"close-before-join", file_sem_name});
    sem_close(sem);
    sem_unlink(file_sem_name);
    ASSERT_TRUE(ended_with(o.result, 0, "", ""));
    EXPECT_EQ(o.record["sem_file"],
              std::vector<std::string>{
                  std::string(file_sem_name) + " " + std::to_string(major(st.st_dev)) + ":" +
                  std::to_string(minor(st.st_dev)) + " " + std::to_string(st.st_ino)});
}

TEST(Watch, RecordsJoinsOutOfOrder)
{
    Observed o = observe(WATCHED, {}, {}, {"join-backwards"});
    ASSERT_TRUE(ended_with(o.result, 0, "", ""));
    EXPECT_EQ(recorded(o.record, "threads_created"), 2);
    EXPECT_EQ(recorded(o.record, "threads_joined"), 2);
    EXPECT_EQ(recorded(o.record, "joins_out_of_order"), 2);
}

// A thread that begins on one processor and moves itself to another.
TEST(Watch, RecordsTheProcessorsAThreadBeganAndEndedOn)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (size_t cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; cpu++)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(static_cast<int>(cpu));
    ASSERT_EQ(cpus.size(), 2U) << "this test needs two processors";
    for (auto [from, to] : {std::pair{cpus[0], cpus[1]}, std::pair{cpus[1], cpus[0]}}) {
        Observed o = observe(WATCHED, {}, {}, {"move", std::to_string(from), std::to_string(to)});
        ASSERT_TRUE(ended_with(o.result, 0, "", ""));
        ASSERT_EQ(o.record["thread"].size(), 1U);
        std::vector<long> t = numbers(o.record["thread"][0]);
        ASSERT_EQ(t.size(), 6U);
        EXPECT_EQ(t[3], from);
        EXPECT_EQ(t[4], to);
    }
}

// Processor time and spans in microseconds, within the run's own wall time.
// The thread uses a little over a second of processor time, after the main
// thread has used 300 ms: its whole seconds count, and the main thread's
// time is not its own.
TEST(Watch, RecordsSpanAndProcessorTimeInMicroseconds)
{
    auto before = std::chrono::steady_clock::now();
    Observed o = observe(WATCHED, {}, {}, {"spin", "300", "1010"});
    long wall = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - before)
                    .count();
    ASSERT_TRUE(ended_with(o.result, 0, "", ""));
    ASSERT_EQ(o.record["thread"].size(), 1U);
    std::vector<long> t = numbers(o.record["thread"][0]);
    ASSERT_EQ(t.size(), 6U);
    EXPECT_EQ(t[0], 1);
    long begin = t[1], end = t[2], cputime = t[5];
    EXPECT_GE(begin, 0);
    EXPECT_LE(end, wall);
    EXPECT_GE(cputime, 1010000) << "1,010 ms of processor time";
    EXPECT_LT(cputime, 1010000 + 200000) << "the thread's own time, not the process's";
    EXPECT_LE(cputime, end - begin + 1000) << "no more processor time than the span";
}

// Each process adds its own whole record: a fork gives two, and a second
// run into the same file two more.
TEST(Watch, EveryProcessAddsItsOwnRecord)
{
    ScratchFolder folder("syncdemos-record");
    std::string record = folder.path + "/record";
    for (size_t runs = 1; runs <= 2; runs++) {
        Observed o = observe(WATCHED, {}, record, {"fork"});
        ASSERT_TRUE(ended_with(o.result, 0, "", ""));
        EXPECT_EQ(o.record["threads_created"].size(), 2 * runs);
        EXPECT_EQ(o.record["held_while_open"].size(), 2 * runs);
    }
}

// Two processes that each opened one record, neither through the other (no
// fork), before either wrote to it: each record is added after the other,
// never written over it, whichever ends first.
TEST(Watch, ProcessesThatShareARecordEachAddTheirOwn)
{
    ScratchFolder folder("syncdemos-record");
    std::string record = folder.path + "/record";
    RunOptions options = watching({"WATCH_RECORD=" + record});
    options.time_limit = std::chrono::seconds(20);
    std::vector<Process> processes;
    for (const char *go : {"/go1", "/go2"}) {
        options.args = {"wait-for", folder.path + go};
        processes.push_back(start(WATCHED, options));
    }
    // Each has its record open once it has started main.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (Process &p : processes) {
        while (output_so_far(p) != "waiting\n" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(output_so_far(p), "waiting\n");
    }
    for (int i = 0; i < 2; i++) {
        std::string go = folder.path + "/go" + std::to_string(i + 1);
        std::FILE *f = std::fopen(go.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        ASSERT_TRUE(ended_with(finish(processes[static_cast<size_t>(i)]), 0, "waiting\n", ""));
    }
    std::istringstream lines(read_file(record));
    int records = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("threads_created "))
            records++;
    EXPECT_EQ(records, 2) << read_file(record);
}

// The most that a record holds, written whole: 8 opens of names as long as
// a name can be, the readings of 4 calls of qsort, and 64 threads.
TEST(Watch, TheLargestRecordIsWrittenWhole)
{
    const std::string name = "/syncdemos-" + std::string(239, 'n');
    Observed o = observe(WATCHED, {}, {}, {"most", name}, std::chrono::seconds(20));
    ASSERT_TRUE(ended_with(o.result, 0, "", ""));
    ASSERT_EQ(o.record["sem_open"].size(), 8U);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(o.record["sem_open"][static_cast<size_t>(i)],
                  name + std::to_string(i) + " 100 600 1");
    EXPECT_EQ(o.record["sem_file"].size(), 8U);
    EXPECT_EQ(o.record["argv_page"].size(), 8U);
    EXPECT_EQ(recorded(o.record, "threads_created"), 64);
    EXPECT_EQ(o.record["thread"].size(), 64U);
}

// A semaphore above 1 lets that many threads in at once: with 3 threads
// that each wait on a semaphore at 3 and meet at a barrier before their
// posts, all three are between a wait and a post together, and the most
// there were stays 3 after the main thread's own wait and post, alone.
TEST(Watch, RecordsEveryThreadBetweenAWaitAndItsPost)
{
    const char name[] = "/syncdemos-watched-together";
    sem_unlink(name);
    Observed o = observe(WATCHED, {}, {}, {"together", name, "3"}, std::chrono::seconds(20));
    ASSERT_TRUE(ended_with(o.result, 0, "", ""));
    EXPECT_EQ(recorded(o.record, "max_holders"), 3);
    EXPECT_EQ(recorded(o.record, "sem_wait"), 4);
    EXPECT_EQ(recorded(o.record, "sem_post"), 4);
    EXPECT_EQ(recorded(o.record, "unpaired"), 0);
    EXPECT_EQ(recorded(o.record, "sem_value_at_close"), 3);
}

// A thread that can't start (its stack can't be had) is not counted as
// created, and has no span.
TEST(Watch, AThreadThatCannotStartIsNotRecorded)
{
    if (emulated(WATCHED))
        GTEST_SKIP() << "qemu-user holds no program to RLIMIT_AS (the limit would be its own), so "
                        "the stack that can't be had is mapped, with gigabytes of qemu's memory";
    Observed o = observe(WATCHED, {}, {}, {"cannot-start"});
    EXPECT_EQ(o.result.exit_status, 1) << o.result.err;
    EXPECT_EQ(recorded(o.record, "threads_created"), 0);
    EXPECT_EQ(o.record.count("thread"), 0U);
}

// A post without a wait before it, and a second wait before the thread has
// posted the semaphore: each is one unpaired.
TEST(Watch, RecordsWaitsAndPostsNotPairedInTheirThread)
{
    const char name[] = "/syncdemos-watched-unpaired";
    sem_unlink(name);
    Observed o = observe(WATCHED, {}, {}, {"unpaired", name});
    ASSERT_TRUE(ended_with(o.result, 0, "", ""));
    EXPECT_EQ(recorded(o.record, "sem_post"), 1);
    EXPECT_EQ(recorded(o.record, "sem_wait"), 2);
    EXPECT_EQ(recorded(o.record, "unpaired"), 2);
}

// A join that fails (a thread can't join itself) is no join.
TEST(Watch, AFailedJoinIsNotRecorded)
{
    Observed o = observe(WATCHED, {}, {}, {"join-self"});
    ASSERT_TRUE(ended_with(o.result, 0, "", ""));
    EXPECT_EQ(recorded(o.record, "threads_joined"), 0);
    EXPECT_EQ(recorded(o.record, "joins_out_of_order"), 0);
}

// A wait and a post of an unnamed semaphore, one that no sem_open returned,
// are counted apart from the named semaphores' (a library linked into a
// program makes such calls for its own use), and no thread is counted as
// between a wait and a post for them.
TEST(Watch, CountsUnnamedSemaphoresApart)
{
    Observed o = observe(WATCHED, {}, {}, {"unnamed"});
    ASSERT_TRUE(ended_with(o.result, 0, "", ""));
    EXPECT_EQ(recorded(o.record, "sem_wait_unnamed"), 1);
    EXPECT_EQ(recorded(o.record, "sem_post_unnamed"), 1);
    EXPECT_EQ(recorded(o.record, "sem_wait"), 0);
    EXPECT_EQ(recorded(o.record, "sem_post"), 0);
    EXPECT_EQ(recorded(o.record, "max_holders"), 0);
    EXPECT_EQ(recorded(o.record, "unpaired"), 0);
    EXPECT_EQ(recorded(o.record, "held_while_open"), 0);
}

// A dispatch semaphore's creation, its waits (one of them with a time that
// does not wait) and posts, and its release before the one thread started
// was joined.  The POSIX semaphore inside the dispatch calls is not the
// program's, and is not counted, not even as an unnamed one.
TEST(Watch, RecordsTheDispatchSemaphoreAsItWasUsed)
{
    Observed o = observe(WATCHED, {}, {}, {"dispatch"});
    ASSERT_TRUE(ended_with(o.result, 0, "", ""));
    EXPECT_EQ(recorded(o.record, "dispatch_semaphore_create"), 1);
    EXPECT_EQ(recorded(o.record, "dispatch_semaphore_wait"), 2);
    EXPECT_EQ(recorded(o.record, "dispatch_semaphore_signal"), 2);
    EXPECT_EQ(recorded(o.record, "dispatch_semaphore_wait_timed"), 1);
    EXPECT_EQ(recorded(o.record, "unpaired"), 0);
    EXPECT_EQ(recorded(o.record, "threads_created"), 1);
    EXPECT_EQ(recorded(o.record, "threads_joined"), 1);
    EXPECT_EQ(recorded(o.record, "joined_at_release"), 0);
    EXPECT_EQ(recorded(o.record, "sem_wait"), 0);
    EXPECT_EQ(recorded(o.record, "sem_post"), 0);
    EXPECT_EQ(recorded(o.record, "sem_wait_unnamed"), 0);
    EXPECT_EQ(recorded(o.record, "sem_post_unnamed"), 0);
    EXPECT_EQ(recorded(o.record, "dispatch_watched"), 1);
}

// The same calls made by a program that carries the dispatch library
// inside it, where the watch library can't see them: the record says so
// (dispatch_watched 0), gives no count of dispatch calls, as a 0 would
// claim that none was made, and counts the library's own waits and posts
// of its unnamed semaphore apart (one of its waits does not wait, and
// calls sem_trywait, which is not counted), claiming no thread between a
// wait and a post.
TEST(Watch, ClaimsNothingOfDispatchCallsItCannotSee)
{
    Observed o = observe(WATCHED_DISPATCH_INSIDE, {}, {}, {"dispatch"});
    ASSERT_TRUE(ended_with(o.result, 0, "", ""));
    EXPECT_EQ(recorded(o.record, "dispatch_watched"), 0);
    for (const char *key :
         {"dispatch_semaphore_create", "dispatch_semaphore_wait", "dispatch_semaphore_signal",
          "dispatch_semaphore_wait_timed", "joined_at_release"})
        EXPECT_EQ(o.record.count(key), 0U) << key << " in a record that could not see it";
    EXPECT_EQ(recorded(o.record, "sem_wait_unnamed"), 1);
    EXPECT_EQ(recorded(o.record, "sem_post_unnamed"), 2);
    EXPECT_EQ(recorded(o.record, "sem_wait"), 0);
    EXPECT_EQ(recorded(o.record, "sem_post"), 0);
    EXPECT_EQ(recorded(o.record, "max_holders"), 0);
    EXPECT_EQ(recorded(o.record, "unpaired"), 0);
    EXPECT_EQ(recorded(o.record, "threads_created"), 1);
    EXPECT_EQ(recorded(o.record, "threads_joined"), 1);
}

// A program started with descriptor 1 closed: the record, opened first,
// must not take it, or what the program prints would land in the record.
TEST(Watch, TheRecordNeverTakesAStandardDescriptor)
{
    if (emulated(WATCHED))
        GTEST_SKIP() << "under qemu-user a program can't execute a program of its own machine "
                        "(the kernel would need binfmt_misc to run it)";
    Observed o = observe(WATCHED, {}, {}, {"closed-stdout", "printed 1\n"});
    ASSERT_TRUE(ended_with(o.result, 0, "", ""));
    EXPECT_EQ(o.record.count("printed"), 0U) << "the program's output is in the record";
    EXPECT_EQ(o.record["threads_created"].size(), 1U);
}

} // namespace
