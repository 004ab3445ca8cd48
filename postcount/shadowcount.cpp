/* shadowcount.cpp

   Shows a named semaphore being posted while the program keeps its own
   count of it.  The program opens "/my_sem" with the value 5, posts it
   three more times, and prints its count before and after the posts.  The
   values printed come from that count, semaphore_value, never from the
   semaphore itself, so they read 5 and 8 on every run: even when "/my_sem"
   existed already with another value (which then gains 3), and even when
   it could not be opened at all (then the status is 1).  A run ended by
   SIGINT, SIGTERM, SIGHUP or SIGQUIT while it has the semaphore open
   removes the name first and then ends by that signal (SIGQUIT's core
   dump, where the limit on core files allows one, comes after the
   removal); SIGKILL, or any other signal that ends it, leaves the name.
*/
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

static const char sem_name[] = "/my_sem";
static const int extra_posts = 3;

static std::atomic<std::int32_t> semaphore_value{5};
static sem_t *my_semaphore;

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
   one that comes later ends the run by the default action.  sem_unlink is
   not on POSIX's list of async-signal-safe functions, but in the GNU C
   library (2.34 and later) it only builds "/dev/shm/sem.my_sem" in a
   buffer on the stack and calls unlink(2), which is. */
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
open_semaphore(unsigned value)
{
    sigemptyset(&ending);
    sigemptyset(&caught);
    for (int sig : ending_signals)
        sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, &callers_mask);
    sem_t *sem = sem_open(sem_name, O_CREAT, 0644, value);
    if (sem != SEM_FAILED) {
        struct sigaction action {};
        action.sa_handler = remove_name_and_end;
        action.sa_mask = ending;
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

int
main()
{
    my_semaphore = open_semaphore(static_cast<unsigned>(semaphore_value.load()));
    /* The count is reported either way; without a semaphore there is
       nothing to post, close or remove, the user is told so, and the run
       ends with status 1. */
    bool opened = my_semaphore != SEM_FAILED;
    if (!opened)
        std::perror("sem_open failed");

    std::printf("Initial semaphore value: %d\n", semaphore_value.load());

    for (int i = 0; i < extra_posts; i++) {
        if (opened)
            sem_post(my_semaphore);
        semaphore_value.fetch_add(1);
    }

    std::printf("Semaphore value after extra posts: %d\n", semaphore_value.load());

    if (opened)
        close_semaphore(my_semaphore);

    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        std::perror("write error");
        return 1;
    }
    return opened ? 0 : 1;
}
