// The base of every test that starts namedtally or shadowcount.  It runs in
// a /dev/shm of its own, which tests/isolate (every test's launcher) mounts,
// so that no test running beside it can open its "/mysem" or "/my_sem"; the
// two are removed before and after each test, so that one left by a killed
// run, or by a test that failed, can't decide the next.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>

class NamedSemaphores : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(Isolated())
            << "this test shares /dev/shm with the machine: run it as ctest does, through "
               "tests/isolate (the build's tests/isolate TEST_PROGRAM...)";
        Remove();
    }
    void TearDown() override
    {
        Remove();
    }

  private:
    // Whether this process is in the mount namespace that tests/isolate
    // made, other than the one it came from, on a /dev/shm other than that
    // namespace's.
    static bool Isolated()
    {
        const char *value = std::getenv("SYNCDEMOS_PRIVATE_SHM");
        unsigned long ns_before = 0;
        unsigned long ns = 0;
        unsigned long shm_before = 0;
        unsigned long shm = 0;
        if (value == nullptr ||
            std::sscanf(value, "%lu %lu %lu %lu", &ns_before, &ns, &shm_before, &shm) != 4)
            return false;
        struct stat now_ns {};
        struct stat now_shm {};
        if (stat("/proc/self/ns/mnt", &now_ns) != 0 || stat("/dev/shm", &now_shm) != 0)
            return false;
        return ns != ns_before && shm != shm_before && now_ns.st_ino == ns && now_shm.st_dev == shm;
    }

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
