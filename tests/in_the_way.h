// What a test says of something at the name of a named semaphore that it
// can't remove and did not make: what it is, whose, its mode, and what to
// do.  A named semaphore is one object for every process on the machine,
// so another user's "/mysem" (a run of theirs killed, say), or a directory
// of that name, decides what namedtally does wherever it runs.
#pragma once

#include "named_semaphores.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <pwd.h>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The file that holds the named semaphore `name` on Linux.
inline std::string
semaphore_file(const std::string &name)
{
    return "/dev/shm/sem." + name.substr(1);
}

// The user's name and number, as "user NAME (uid N)".
inline std::string
user_of(uid_t uid)
{
    const passwd *user = getpwuid(uid);
    std::string number = "uid " + std::to_string(uid);
    return user != nullptr ? "user " + std::string(user->pw_name) + " (" + number + ")"
                           : "a user with no name (" + number + ")";
}

// What is at the name `name`, for a test's message, or "" when nothing is.
inline std::string
in_the_way(const std::string &name)
{
    const std::string file = semaphore_file(name);
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0)
        return "";
    std::string what;
    if (S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(sizeof(sem_t)))
        what = "a semaphore";
    else if (S_ISREG(st.st_mode))
        what = "a file of " + std::to_string(st.st_size) + " bytes that no sem_open made";
    else if (S_ISDIR(st.st_mode))
        what = "a directory, not a semaphore";
    else if (S_ISFIFO(st.st_mode))
        what = "a FIFO, not a semaphore";
    else if (S_ISSOCK(st.st_mode))
        what = "a socket, not a semaphore";
    else if (S_ISLNK(st.st_mode))
        what = "a symbolic link, not a semaphore";
    else
        what = "a device, not a semaphore";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const bool own = st.st_uid == geteuid();
    return file + " is in the way of the named semaphore " + name + ": " + what + ", owned by " +
           user_of(st.st_uid) + ", mode " + mode +
           ".  A named semaphore is one object for every process on the machine, whoever "
           "made it, so every run that opens " +
           name + " meets this one.  " +
           (own ? "Remove it (rm -r " + file + ")" : "Ask its owner, or root, to remove it") +
           ", or run the tests with a /dev/shm of their own, as make check does.";
}

// The base of the tests that start namedtally or shadowcount, as
// NamedSemaphores is, whose removal before each test can't remove another
// user's semaphore in a sticky /dev/shm, nor a directory: a test that
// finds one stops at once and says what it found, rather than failing
// later for a reason it can't name.
class NamesClear : public NamedSemaphores {
  protected:
    void SetUp() override
    {
        NamedSemaphores::SetUp();
        if (HasFatalFailure())
            return;
        for (const char *name : {"/mysem", "/my_sem"}) {
            std::string found = in_the_way(name);
            ASSERT_TRUE(found.empty()) << found;
        }
    }
};

template <typename Case>
class NamesClearWithParam : public NamesClear, public ::testing::WithParamInterface<Case> {
};
