/* crossedtally.cpp

   Shows a deadlock.  Two threads each add 1 to a shared counter 100,000
   times, each increment made holding two semaphores, a and b, both made
   with the value 1.  Worker 1 waits on a and then on b; worker 2 waits on
   b and then on a.  Once each has taken its first, each waits for the one
   that the other holds, and neither will post it: from then on no thread
   of the run can go on.

   The main thread looks every millisecond at what the workers hold.  When
   worker 1 holds a and waits for b while worker 2 holds b and waits for a,
   the run is deadlocked for good: it says so on standard error and ends
   with status 1, its workers still waiting and never joined.  Otherwise it
   joins them and prints the total, which the two semaphores keep exact.

   A handout of the lab sheet (docs/exercises.md), built by the command
   that the sheet gives.  Not one of the programs, and never installed.
*/
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>

static const int num_workers = 2;
static const int increments_per_worker = 100000;

static std::int32_t counter = 0;
static sem_t a, b;

/* The order in which each worker waits on the two semaphores. */
static sem_t *const order[num_workers][2] = {{&a, &b}, {&b, &a}};

/* What each worker is doing, for the main thread to look at: twice the
   number of its current increment, plus 1 while it holds its first
   semaphore and has not yet taken its second.  The number changes with
   every increment, so a worker seen the same on two looks has held its
   first and waited for its second all the time between them. */
static std::atomic<long> doing[num_workers];
static std::atomic<int> finished;

static const char *
name_of(const sem_t *sem)
{
    return sem == &a ? "a" : "b";
}

static void *
increment(void *arg)
{
    int worker = *static_cast<int *>(arg);
    sem_t *first = order[worker][0];
    sem_t *second = order[worker][1];
    for (long i = 0; i < increments_per_worker; i++) {
        sem_wait(first);
        doing[worker].store(2 * i + 1);
        sem_wait(second);
        doing[worker].store(2 * i + 2);
        counter = counter + 1;
        sem_post(second);
        sem_post(first);
    }
    finished.fetch_add(1);
    return nullptr;
}

/* Whether the two workers wait for each other for good.  Worker 1 is
   looked at before and after worker 2: seen the same both times, holding
   its first and waiting for its second, it was doing so while worker 2 was
   seen doing the same, and then each holds what the other waits for. */
static bool
deadlocked()
{
    long before = doing[0].load();
    long other = doing[1].load();
    long after = doing[0].load();
    return before == after && before % 2 == 1 && other % 2 == 1;
}

int
main()
{
    sem_init(&a, 0, 1);
    sem_init(&b, 0, 1);

    pthread_t workers[num_workers];
    static int numbers[num_workers];
    for (int i = 0; i < num_workers; i++) {
        numbers[i] = i;
        int err = pthread_create(&workers[i], nullptr, increment, &numbers[i]);
        if (err != 0) {
            errno = err;
            std::perror("pthread_create");
            return 1;
        }
    }

    const struct timespec millisecond = {0, 1000000};
    while (finished.load() < num_workers) {
        if (deadlocked()) {
            std::fprintf(stderr,
                         "%s: deadlock: worker 1 holds %s and waits for %s, "
                         "worker 2 holds %s and waits for %s\n",
                         program_invocation_short_name, name_of(order[0][0]), name_of(order[0][1]),
                         name_of(order[1][0]), name_of(order[1][1]));
            return 1;
        }
        nanosleep(&millisecond, nullptr);
    }

    for (int i = 0; i < num_workers; i++)
        pthread_join(workers[i], nullptr);
    sem_destroy(&a);
    sem_destroy(&b);
    std::printf("Final Counter Value (with two semaphores): %d\n", counter);
    return 0;
}
