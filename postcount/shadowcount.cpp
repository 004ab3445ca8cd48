/* shadowcount.cpp

   Shows a named semaphore being posted while the program keeps its own
   count of it.  The program opens "/my_sem" with the value 5, posts it
   three more times, and prints its count before and after the posts.  The
   values printed come from that count, semaphore_value, never from the
   semaphore itself, so they read 5 and 8 on every run: even when "/my_sem"
   existed already with another value (which then gains 3), and even when
   it could not be opened at all (then the status is 1).
*/
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <semaphore.h>

static const char sem_name[] = "/my_sem";
static const int extra_posts = 3;

static std::atomic<std::int32_t> semaphore_value{5};
static sem_t *my_semaphore;

int
main()
{
    my_semaphore = sem_open(sem_name, O_CREAT, 0644, static_cast<unsigned>(semaphore_value.load()));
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

    if (opened) {
        sem_close(my_semaphore);
        sem_unlink(sem_name);
    }

    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        std::perror("write error");
        return 1;
    }
    return opened ? 0 : 1;
}
