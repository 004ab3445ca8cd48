/* dispatchtally.cpp

   Shows threads taking turns through a dispatch semaphore, a counting
   semaphore of the dispatch library that lives inside this process only.
   Two threads each add 1 to a shared counter 100,000 times, each addition
   made between a wait on the semaphore, created with the value 1, and a
   signal of it, so that one thread at a time is let through.  Each
   addition is also an indivisible fetch-and-add in itself; with the
   semaphore and the atomic addition both, the total that is printed is
   always exactly 200,000.  Nothing is left on the system afterwards.
*/
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <dispatch/dispatch.h>
#include <pthread.h>

static const int num_workers = 2;
static const int increments_per_worker = 100000;

static std::atomic<std::int32_t> counter{0};
static dispatch_semaphore_t semaphore;

static void *
increment(void *arg)
{
    (void) arg;
    for (int i = 0; i < increments_per_worker; i++) {
        dispatch_semaphore_wait(semaphore, DISPATCH_TIME_FOREVER);
        counter.fetch_add(1);
        dispatch_semaphore_signal(semaphore);
    }
    return nullptr;
}

int
main()
{
    semaphore = dispatch_semaphore_create(1);
    if (semaphore == nullptr) {
        std::fprintf(stderr, "dispatch_semaphore_create failed\n");
        return 1;
    }

    /* A worker that can't start ends the run: the ones already started are
       joined and the semaphore is released, but no partial total is
       reported. */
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

    dispatch_release(semaphore);
    if (err != 0)
        return 1;

    std::printf("Final Counter Value (with semaphores): %d\n", counter.load());
    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        std::perror("write error");
        return 1;
    }
    return 0;
}
