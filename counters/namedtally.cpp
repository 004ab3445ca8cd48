/* namedtally.cpp

   Shows threads taking turns through a named counting semaphore.  Four
   threads each add 1 to a shared counter 100,000 times, each addition made
   between a wait on the system-wide semaphore "/mysem", opened with the
   value 1, and a post of it, so that one thread at a time is let through.
   Each addition is also an indivisible fetch-and-add in itself; with the
   semaphore and the atomic addition both, the total that is printed is
   always exactly 400,000.

   Another process that has "/mysem" open while this one runs shares the
   same semaphore.  A run ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT
   removes the name first and then ends by that signal (SIGQUIT's core
   dump, where the limit on core files allows one, comes after the
   removal); one killed with SIGKILL, or by any other signal, leaves the
   name behind, with the value 0 when it came between a wait and its post
   (on Linux as /dev/shm/sem.mysem).
*/
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

static const char sem_name[] = "/mysem";
static const int num_workers = 4;
static const int increments_per_worker = 100000;

static std::atomic<std::int32_t> counter{0};
static sem_t *semaphore;

/* The signals that end a run from the terminal (Ctrl-C, Ctrl-\) or the
   system, the ones of them that this run catches, and the signal mask it
   was started with. */
static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
static sigset_t ending;
static sigset_t caught;
static sigset_t callers_mask;

/* Set by the first thread that catches an ending signal. */
static std::atomic_flag ending_run;

/* Runs with every ending signal blocked.  The first thread to catch one
   removes the name, gives each ending signal its default action again, and
   raises the signal, which is delivered as the handler returns and ends
   the process as that signal does by default: SIGQUIT with a core dump,
   where the limit on core files allows one, once the name is gone.  A
   signal that comes meanwhile to another thread finds the flag set and
   leaves the name to the first, so that it is removed exactly once, and
   one that comes later ends the run by the default action.  A thread that
   finds the flag set returns from the handler into the call it was in,
   which goes on as if no signal had come (SA_RESTART, which on Linux
   restarts sem_wait too): a wait cut short would let the thread add and
   post without its wait having decremented the semaphore, and another run
   that shares "/mysem" would then have more than one thread between a
   wait and its post.  sem_unlink is not on POSIX's list of
   async-signal-safe functions, but in the GNU C library (2.34 and later)
   it only builds "/dev/shm/sem.mysem" in a buffer on the stack and calls
   unlink(2), which is. */
static void
remove_name_and_end(int sig)
{
    if (ending_run.test_and_set())
        return;
    sem_unlink(sem_name);
    for (int s : ending_signals)
        signal(s, SIG_DFL);
    raise(sig);
}

/* Opens the semaphore with the ending signals blocked, so that none can
   come between the open and the handler that removes the name.  A signal
   that the caller set to be ignored stays ignored. */
static sem_t *
open_semaphore()
{
    sigemptyset(&ending);
    sigemptyset(&caught);
    for (int sig : ending_signals)
        sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, &callers_mask);
    sem_t *sem = sem_open(sem_name, O_CREAT, 0644, 1);
    if (sem != SEM_FAILED) {
        struct sigaction action {};
        action.sa_handler = remove_name_and_end;
        action.sa_mask = ending;
        action.sa_flags = SA_RESTART;
        for (int sig : ending_signals) {
            struct sigaction callers {};
            sigaction(sig, nullptr, &callers);
            if (callers.sa_handler != SIG_IGN && sigaction(sig, &action, nullptr) == 0)
                sigaddset(&caught, sig);
        }
    }
    pthread_sigmask(SIG_SETMASK, &callers_mask, nullptr);
    return sem;
}

/* Closes the semaphore and removes its name, with the ending signals
   blocked, so that the name is removed exactly once; then the signals that
   were caught get their default action back. */
static void
close_semaphore(sem_t *sem)
{
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    sem_close(sem);
    sem_unlink(sem_name);
    for (int sig : ending_signals) {
        if (sigismember(&caught, sig) == 1)
            signal(sig, SIG_DFL);
    }
    pthread_sigmask(SIG_SETMASK, &callers_mask, nullptr);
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
    semaphore = open_semaphore();
    if (semaphore == SEM_FAILED) {
        std::perror("sem_open failed");
        return 1;
    }

    /* A worker that can't start ends the run: the ones already started are
       joined and the semaphore is closed, but no partial total is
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

    close_semaphore(semaphore);
    if (err != 0)
        return 1;

    std::printf("Final Counter Value (with semaphores): %d\n", counter.load());
    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        std::perror("write error");
        return 1;
    }
    return 0;
}
