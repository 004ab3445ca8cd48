/* baretally.cpp

   Shows lost updates.  Two threads each add 1 to a shared counter
   1,000,000 times with no guard at all: each increment is a load, an
   addition and a store, so when one thread's load and store fall on either
   side of the other thread's store, one of the two increments is lost.  The
   total that is printed is never above 2,000,000 and is often below it; a
   run in which one thread finishes before the other starts loses nothing.

   The loads and stores are relaxed atomics.  That keeps every access whole
   and stops the compiler from folding the loop into one addition, without
   ordering anything: the race here is one of logic, not of memory, which is
   why ThreadSanitizer reports nothing.
*/
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

static const int num_workers = 2;
static const int increments_per_worker = 1000000;

static std::atomic<std::int32_t> counter{0};

static void *
increment(void *arg)
{
    (void) arg;
    for (int i = 0; i < increments_per_worker; i++) {
        std::int32_t value = counter.load(std::memory_order_relaxed);
        counter.store(value + 1, std::memory_order_relaxed);
    }
    return nullptr;
}

int
main()
{
    /* A worker that can't start ends the run without a partial total. */
    pthread_t workers[num_workers];
    int started = 0;
    int err = 0;
    while (started < num_workers) {
        err = pthread_create(&workers[started], nullptr, increment, nullptr);
        if (err != 0) {
            errno = err;
            std::perror("pthread_create");
            break;
        }
        started++;
    }

    for (int i = 0; i < started; i++)
        pthread_join(workers[i], nullptr);
    if (err != 0)
        return 1;

    std::printf("Final Counter Value (without semaphores): %d\n",
                counter.load(std::memory_order_relaxed));
    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        std::perror("write error");
        return 1;
    }
    return 0;
}
