// The base of every test that starts namedtally or shadowcount.  It runs in
// a /dev/shm of its own, which tests/isolate (every test's launcher) mounts,
// so that no test running beside it can open its "/mysem" or "/my_sem"; the
// two are removed before and after each test, so that one left by a killed
// run, or by a test that failed, can't decide the next.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>

class NamedSemaphores : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *isolated = std::getenv("SYNCDEMOS_PRIVATE_SHM");
        struct stat shm {};
        ASSERT_TRUE(isolated != nullptr && stat("/dev/shm", &shm) == 0 &&
                    std::to_string(shm.st_dev) == isolated)
            << "this test shares /dev/shm with the machine: run it as ctest does, through "
               "tests/isolate (the build's tests/isolate TEST_PROGRAM...)";
        Remove();
    }
    void TearDown() override
    {
        Remove();
    }

  private:
    static void Remove()
    {
        sem_unlink("/mysem");
        sem_unlink("/my_sem");
    }
};

// The same, for a table of cases.
template <typename Case>
class NamedSemaphoresWithParam : public NamedSemaphores,
                                 public ::testing::WithParamInterface<Case> {
};
