/* namedtally.cpp

   Shows threads taking turns through a named counting semaphore.  Four
   threads each add 1 to a shared counter 100,000 times, holding the
   system-wide semaphore "/mysem", opened with the value 1, around every
   addition, so that one thread at a time is let through.  Each addition is
   also an indivisible fetch-and-add in itself; with both guards the total
   that is printed is always exactly 400,000.

   Another process that has "/mysem" open while this one runs shares the
   same semaphore.  A run ended by SIGINT, SIGTERM or SIGHUP removes the
   name first and then ends by that signal; one killed with SIGKILL between
   a wait and its post leaves the name behind with the value 0 (on Linux as
   /dev/shm/sem.mysem).
*/
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

static const char sem_name[] = "/mysem";
static const int num_workers = 4;
static const int increments_per_worker = 100000;

static std::atomic<std::int32_t> counter{0};
static sem_t *semaphore;

/* The signals that end a run from the terminal or the system, with the
   actions the caller gave them (ignored or the default). */
static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};
static struct sigaction callers_actions[std::size(ending_signals)];

/* Removes the name, then ends the run by the same signal: SA_RESETHAND has
   made its action the default again, and the signal raised here is
   delivered as the handler returns.  sem_unlink is not on POSIX's list of
   async-signal-safe functions, but in the GNU C library (2.34 and later)
   it only builds "/dev/shm/sem.mysem" in a buffer on the stack and calls
   unlink(2), which is. */
static void
remove_name_and_end(int sig)
{
    sem_unlink(sem_name);
    raise(sig);
}

/* A signal the caller set to be ignored stays ignored. */
static void
remove_name_on_ending_signals()
{
    struct sigaction action {};
    action.sa_handler = remove_name_and_end;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigfillset(&action.sa_mask);
    for (size_t i = 0; i < std::size(ending_signals); i++) {
        sigaction(ending_signals[i], nullptr, &callers_actions[i]);
        if (callers_actions[i].sa_handler != SIG_IGN)
            sigaction(ending_signals[i], &action, nullptr);
    }
}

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
    /* Held off from the open until the name is ours to remove, and again
       from the removal on, so that it is removed exactly once. */
    sigset_t ending;
    sigset_t callers_mask;
    sigemptyset(&ending);
    for (int sig : ending_signals)
        sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, &callers_mask);
    semaphore = sem_open(sem_name, O_CREAT, 0644, 1);
    bool opened = semaphore != SEM_FAILED;
    if (opened)
        remove_name_on_ending_signals();
    pthread_sigmask(SIG_SETMASK, &callers_mask, nullptr);
    if (!opened) {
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

    /* Only this thread is left: a signal that comes from here on ends the
       run by the caller's action once the name is gone. */
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    sem_close(semaphore);
    sem_unlink(sem_name);
    for (size_t i = 0; i < std::size(ending_signals); i++)
        sigaction(ending_signals[i], &callers_actions[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &callers_mask, nullptr);
    if (err != 0)
        return 1;

    std::printf("Final Counter Value (with semaphores): %d\n", counter.load());
    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        std::perror("write error");
        return 1;
    }
    return 0;
}
