/* namedtally.cpp

   Shows threads taking turns through a named counting semaphore.  Four
   threads each add 1 to a shared counter 100,000 times, holding the
   system-wide semaphore "/mysem", opened with the value 1, around every
   addition, so that one thread at a time is let through.  Each addition is
   also an indivisible fetch-and-add in itself; with both guards the total
   that is printed is always exactly 400,000.

   Another process that has "/mysem" open while this one runs shares the
   same semaphore, and a run killed between a wait and its post leaves the
   name behind with the value 0 (on Linux as /dev/shm/sem.mysem).
*/
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>

static const char sem_name[] = "/mysem";
static const int num_workers = 4;
static const int increments_per_worker = 100000;

static std::atomic<std::int32_t> counter{0};
static sem_t *semaphore;

static void *
increment(void *arg)
{
    (void) arg;
    for (int i = 0; i < increments_per_worker; i++) {
        sem_wait(semaphore);
        counter.fetch_add(1);
        sem_post(semaphore);
    }
    return nullptr;
}

int
main()
{
    semaphore = sem_open(sem_name, O_CREAT, 0644, 1);
    if (semaphore == SEM_FAILED) {
        std::perror("sem_open failed");
        return 1;
    }

    /* A worker that can't start ends the run: the ones already started are
       joined and the semaphore is given back, but no partial total is
       reported. */
    pthread_t workers[num_workers];
    int started = 0;
    int err = 0;
    while (started < num_workers) {
        err = pthread_create(&workers[started], nullptr, increment, nullptr);
        if (err != 0) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread calls strerror
            std::fprintf(stderr, "pthread_create: %s\n", std::strerror(err));
            break;
        }
        started++;
    }

    for (int i = 0; i < started; i++)
        pthread_join(workers[i], nullptr);

    sem_close(semaphore);
    sem_unlink(sem_name);
    if (err != 0)
        return 1;

    std::printf("Final Counter Value (with semaphores): %d\n", counter.load());
    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        std::perror("write error");
        return 1;
    }
    return 0;
}
