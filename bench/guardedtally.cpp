/* guardedtally.cpp

   baretally's loop with a named semaphore around it: two threads each add
   1 to a shared counter 100,000 times, each increment a plain load of the
   counter and a store of the value plus one, as in baretally, and each
   taken between a wait and a post of a named semaphore opened with the
   value 1.  The semaphore alone keeps every update: the total printed is
   always 200,000.  make stepthrough records every access to its counter
   to show it.  Not one of the programs, and never installed.

   The semaphore's name, "/guardedtally-PID", is removed as soon as it is
   open, so that a run leaves nothing behind however it ends and shares
   its semaphore with no other process.
*/
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

static const int num_workers = 2;
static const int increments_per_worker = 100000;

static std::atomic<std::int32_t> counter{0};
static sem_t *semaphore;

static void *
increment(void *arg)
{
    (void) arg;
    for (int i = 0; i < increments_per_worker; i++) {
        sem_wait(semaphore);
        std::int32_t value = counter.load(std::memory_order_relaxed);
        counter.store(value + 1, std::memory_order_relaxed);
        sem_post(semaphore);
    }
    return nullptr;
}

int
main()
{
    char name[64];
    std::snprintf(name, sizeof name, "/guardedtally-%ld", static_cast<long>(getpid()));
    semaphore = sem_open(name, O_CREAT | O_EXCL, 0600, 1);
    if (semaphore == SEM_FAILED) {
        std::perror("sem_open");
        return 1;
    }
    sem_unlink(name);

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
    sem_close(semaphore);
    if (err != 0)
        return 1;

    std::printf("Final Counter Value (with a named semaphore): %d\n",
                counter.load(std::memory_order_relaxed));
    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        std::perror("write error");
        return 1;
    }
    return 0;
}
