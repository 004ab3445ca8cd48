/* shadowcount.cpp

   Shows a named semaphore being posted while the program keeps its own
   count of it.  The program opens "/my_sem" with the value 5, posts it
   three more times, and prints its count before and after the posts.  The
   values printed come from that count, semaphore_value, never from the
   semaphore itself, so they read 5 and 8 on every run: even when "/my_sem"
   existed already with another value (which then gains 3), and even when
   it could not be opened at all (then the status is 1).  A run ended by
   SIGINT, SIGTERM or SIGHUP while it has the semaphore open removes the
   name first and then ends by that signal.
*/
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

static const char sem_name[] = "/my_sem";
static const int extra_posts = 3;

static std::atomic<std::int32_t> semaphore_value{5};
static sem_t *my_semaphore;

/* The signals that end a run from the terminal or the system, with the
   actions the caller gave them (ignored or the default). */
static const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};
static struct sigaction callers_actions[std::size(ending_signals)];

/* Removes the name, then ends the run by the same signal: SA_RESETHAND has
   made its action the default again, and the signal raised here is
   delivered as the handler returns.  sem_unlink is not on POSIX's list of
   async-signal-safe functions, but in the GNU C library (2.34 and later)
   it only builds "/dev/shm/sem.my_sem" in a buffer on the stack and calls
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
    my_semaphore = sem_open(sem_name, O_CREAT, 0644, static_cast<unsigned>(semaphore_value.load()));
    /* The count is reported either way; without a semaphore there is
       nothing to post, close or remove, the user is told so, and the run
       ends with status 1. */
    bool opened = my_semaphore != SEM_FAILED;
    if (opened)
        remove_name_on_ending_signals();
    pthread_sigmask(SIG_SETMASK, &callers_mask, nullptr);
    if (!opened)
        std::perror("sem_open failed");

    std::printf("Initial semaphore value: %d\n", semaphore_value.load());

    for (int i = 0; i < extra_posts; i++) {
        if (opened)
            sem_post(my_semaphore);
        semaphore_value.fetch_add(1);
    }

    std::printf("Semaphore value after extra posts: %d\n", semaphore_value.load());

    if (opened) {
        pthread_sigmask(SIG_BLOCK, &ending, nullptr);
        sem_close(my_semaphore);
        sem_unlink(sem_name);
        for (size_t i = 0; i < std::size(ending_signals); i++)
            sigaction(ending_signals[i], &callers_actions[i], nullptr);
        pthread_sigmask(SIG_SETMASK, &callers_mask, nullptr);
    }

    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        std::perror("write error");
        return 1;
    }
    return opened ? 0 : 1;
}
