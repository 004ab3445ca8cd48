// shadowcount: posts "/my_sem" three times and reports its own count of it.
#include "runner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>

namespace {

const char lines[] = "Initial semaphore value: 5\n"
                     "Semaphore value after extra posts: 8\n";

class ShadowCount : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sem_unlink("/my_sem");
    }
    void TearDown() override
    {
        sem_unlink("/my_sem");
    }
};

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

TEST_F(ShadowCount, FailedOpenIsReportedAndTheCountStillPrinted)
{
    RunResult r = run(SHADOWCOUNT, failing("sem_open", 1, EACCES));
    ASSERT_TRUE(
        ended_with(r, 0, lines, std::string("sem_open failed: ") + std::strerror(EACCES) + "\n"));
    EXPECT_FALSE(named_semaphore_exists("/my_sem"));
}

} // namespace
