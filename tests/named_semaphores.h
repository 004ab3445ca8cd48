// The base of every test that starts namedtally or shadowcount.  It runs in
// a /dev/shm of its own, which tests/isolate (every test's launcher) mounts,
// so that no test running beside it can open its "/mysem" or "/my_sem"; the
// two are removed before and after each test, so that one left by a killed
// run, or by a test that failed, can't decide the next.
//
// Where tests/isolate could make no namespace, the test runs on the
// machine's own /dev/shm instead, holding the launcher's lock
// (SYNCDEMOS_SHM_LOCK), so that no other test of the suite opens the two
// names while it runs; and it is skipped, saying whose they are, where
// another user's semaphore holds either name, which this user can't remove.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <semaphore.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

class NamedSemaphores : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (std::getenv("SYNCDEMOS_SHARED_SHM") != nullptr) {
            ASSERT_TRUE(Locked()) << "can't lock " << std::getenv("SYNCDEMOS_SHM_LOCK") << ": "
                                  << std::strerror(errno);
            for (const char *name : {"mysem", "my_sem"}) {
                std::string skip = OthersSemaphore(name);
                if (!skip.empty())
                    GTEST_SKIP() << skip;
            }
        } else {
            ASSERT_TRUE(Isolated())
                << "this test shares /dev/shm with the machine: run it as ctest does, through "
                   "tests/isolate (the build's tests/isolate TEST_PROGRAM...)";
        }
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

    // Takes the launcher's lock, held until this process ends; true at once
    // where the launcher holds it for the whole test (no SYNCDEMOS_SHM_LOCK).
    // The descriptor is inherited (no FD_CLOEXEC) by every program that the
    // test starts: a flock(2) lock is released only when the last
    // descriptor of its open file is closed, so that the lock is held until
    // the last of them has ended too, even one that outlives the test.
    static bool Locked()
    {
        static int fd = -1;
        const char *lock = std::getenv("SYNCDEMOS_SHM_LOCK");
        if (lock == nullptr || fd != -1)
            return true;
        fd = open(lock, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        if (fd == -1)
            return false;
        while (flock(fd, LOCK_EX) == -1)
            if (errno != EINTR)
                return false;
        return true;
    }

    // Why the test can't run, where the semaphore /NAME is another user's;
    // empty where it is this user's or there is none.
    static std::string OthersSemaphore(const char *name)
    {
        std::string path = std::string("/dev/shm/sem.") + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || st.st_uid == geteuid())
            return "";
        const passwd *owner = getpwuid(st.st_uid);
        char who[64];
        if (owner != nullptr)
            std::snprintf(who, sizeof who, "%s", owner->pw_name);
        else
            std::snprintf(who, sizeof who, "user %lu", static_cast<unsigned long>(st.st_uid));
        char why[256];
        std::snprintf(why, sizeof why,
                      "/%s is %s's (mode %04o), on the machine's /dev/shm: %s or root can rm %s",
                      name, who, static_cast<unsigned>(st.st_mode & 07777), who, path.c_str());
        return why;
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
