// shadowcount: posts "/my_sem" three times and reports its own count of it.
#include "in_the_way.h"
#include "runner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>

namespace {

const char lines[] = "Initial semaphore value: 5\n"
                     "Semaphore value after extra posts: 8\n";

using ShadowCount = NamesClear;

TEST_F(ShadowCount, ReportsFiveAndEightAndRemovesTheSemaphore)
{
    for (int i = 0; i < 2; i++) {
        RunResult r = run(SHADOWCOUNT, {.args = {"ignored"}});
        ASSERT_TRUE(ended_with(r, 0, lines, ""));
        EXPECT_FALSE(named_semaphore_exists("/my_sem"));
    }
}

// An existing "/my_sem" keeps its own value and gains the three posts,
// while the report comes from the program's count alone.
TEST_F(ShadowCount, PostsAnExistingSemaphoreAndStillReportsItsOwnCount)
{
    for (unsigned initial : {0U, 2U, 40U}) {
        SCOPED_TRACE("initial value " + std::to_string(initial));
        sem_t *sem = sem_open("/my_sem", O_CREAT | O_EXCL, 0644, initial);
        ASSERT_NE(sem, SEM_FAILED) << std::strerror(errno);

        RunResult r = run(SHADOWCOUNT);
        ASSERT_TRUE(ended_with(r, 0, lines, ""));

        int value = -1;
        sem_getvalue(sem, &value);
        EXPECT_EQ(value, static_cast<int>(initial) + 3);
        EXPECT_FALSE(named_semaphore_exists("/my_sem"));
        sem_close(sem);
    }
}

// Ended by a signal while it has "/my_sem" open (stopped right after the
// open, signalled, then let go on), it removes the name and ends by it;
// SIGKILL, SIGUSR1 and SIGALRM, which it does not catch, leave the name.
TEST_F(ShadowCount, SignalRemovesTheNameFirstOrLeavesIt)
{
    for (auto [sig, name_left] :
         {std::pair{SIGINT, false}, std::pair{SIGTERM, false}, std::pair{SIGHUP, false},
          std::pair{SIGQUIT, false}, std::pair{SIGKILL, true}, std::pair{SIGUSR1, true},
          std::pair{SIGALRM, true}}) {
        SCOPED_TRACE(strsignal(sig));
        ScratchFolder folder("syncdemos-core");
        Process p = start_held(SHADOWCOUNT, {.cwd = folder.path});
        kill(p.pid, sig);
        resume(p);
        RunResult r = finish(p);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(named_semaphore_exists("/my_sem"), name_left);
        sem_unlink("/my_sem");
    }
}

// Without a semaphore the count is still printed and the run is a failure;
// a "/my_sem" that somebody else has open is left as it was, neither posted
// nor removed; and output that can't be written is reported as well.
struct OpenFailure {
    const char *name;
    int existing; // the value of a "/my_sem" made beforehand, or -1 for none
    std::optional<std::string> stdout_path;
    std::string out;
    std::string err;
};

using ShadowCountUnopened = NamesClearWithParam<OpenFailure>;

TEST_P(ShadowCountUnopened, IsReportedAndTheCountStillPrinted)
{
    const OpenFailure &f = GetParam();
    sem_t *sem = SEM_FAILED;
    if (f.existing != -1) {
        sem = sem_open("/my_sem", O_CREAT | O_EXCL, 0644, static_cast<unsigned>(f.existing));
        ASSERT_NE(sem, SEM_FAILED) << std::strerror(errno);
    }
    RunOptions options = failing("sem_open", 1, EACCES);
    options.stdout_path = f.stdout_path;
    RunResult r = run(SHADOWCOUNT, options);
    EXPECT_TRUE(ended_with(r, 1, f.out, f.err));
    EXPECT_EQ(named_semaphore_exists("/my_sem"), f.existing != -1);
    if (sem != SEM_FAILED) {
        int value = -1;
        sem_getvalue(sem, &value);
        EXPECT_EQ(value, f.existing);
        sem_close(sem);
    }
}

const std::string denied = std::string("sem_open failed: ") + std::strerror(EACCES) + "\n";

INSTANTIATE_TEST_SUITE_P(
    ShadowCount, ShadowCountUnopened,
    ::testing::Values(OpenFailure{"no_semaphore", -1, std::nullopt, lines, denied},
                      OpenFailure{"somebody_elses_semaphore", 2, std::nullopt, lines, denied},
                      OpenFailure{"and_output_unwritable", -1, "/dev/full", "",
                                  denied + "write error: " + std::strerror(ENOSPC) + "\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// The semaphore is opened as the program says, posted three times, and its
// file has the program's permission bits while the program has it open.
TEST_F(ShadowCount, OpensMySemWithValueFiveAndPostsItThreeTimes)
{
    Observed o = observe(SHADOWCOUNT);
    ASSERT_TRUE(ended_with(o.result, 0, lines, ""));
    // flags and mode in octal: O_CREAT alone, rw-r--r--
    EXPECT_EQ(o.record["sem_open"], std::vector<std::string>{"/my_sem 100 644 5"});
    EXPECT_EQ(recorded(o.record, "sem_post"), 3);
    EXPECT_EQ(recorded(o.record, "sem_wait"), 0);

    Process p = start_held(SHADOWCOUNT);
    struct stat st {};
    int stat_errno = stat("/dev/shm/sem.my_sem", &st) == 0 ? 0 : errno;
    int value = -1;
    sem_t *sem = sem_open("/my_sem", 0);
    if (sem != SEM_FAILED) {
        sem_getvalue(sem, &value);
        sem_close(sem);
    }
    resume(p);
    ASSERT_TRUE(ended_with(finish(p), 0, lines, ""));
    ASSERT_EQ(stat_errno, 0) << std::strerror(stat_errno);
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(value, 5) << "the value it was created with";
}

} // namespace
