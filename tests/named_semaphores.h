// The base of every test that starts namedtally or shadowcount: the system's
// "/mysem" and "/my_sem" are removed before and after each test, so that
// one left by a killed run, or by a test that failed, can't decide the next.
#pragma once

#include <gtest/gtest.h>
#include <semaphore.h>

class NamedSemaphores : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sem_unlink("/mysem");
        sem_unlink("/my_sem");
    }
    void TearDown() override
    {
        SetUp();
    }
};

// The same, for a table of cases.
template <typename Case>
class NamedSemaphoresWithParam : public NamedSemaphores,
                                 public ::testing::WithParamInterface<Case> {
};
