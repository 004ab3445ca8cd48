/* forksort.cpp

   Shows that a forked child has its own copy of the parent's memory.  The
   program forks into two processes; the child sorts its copy of the
   command-line strings in place and prints them, and the parent, once the
   child has ended, prints its own copy, still in the order given.

   Strings are compared byte by byte as unsigned values (strcmp order), so
   capitals sort before small letters.  Nothing is printed before the fork,
   so no buffered output is carried into the child and printed twice.

   SIGCHLD is given its default action before the fork: a caller that set
   it to be ignored would otherwise have the child reaped at once, and
   waitpid would find no child to report on.  The parent waits for its own
   child by its process ID: a process can inherit other children from
   whatever ran before exec, and one of them ending must not count as this
   child's end.

   The parent prints its list whatever became of the child, then says on
   standard error if the child did not end normally with status 0 (killed
   by a signal, or unable to write its lines), and returns 1 in that case.
*/
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int
compare_strings(const void *a, const void *b)
{
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

/* Flushes standard output and tells whether everything written reached it. */
static bool
output_written()
{
    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        std::perror("write error");
        return false;
    }
    return true;
}

int
main(int argc, char *argv[])
{
    if (argc <= 1) {
        /* Started with no name at all, there is nothing better to show. */
        const char *name = (argc > 0 && argv[0][0] != '\0') ? argv[0] : "forksort";
        std::fprintf(stderr, "Usage: %s <string1> <string2> ...\n", name);
        return 1;
    }

    std::signal(SIGCHLD, SIG_DFL);
    pid_t pid = fork();
    if (pid == -1) {
        std::perror("fork");
        return 1;
    }

    if (pid == 0) {
        std::qsort(&argv[1], static_cast<size_t>(argc - 1), sizeof argv[1], compare_strings);

        std::printf("Debug (Child): argv after sorting:\n");
        for (int i = 1; i < argc; i++)
            std::printf("Debug (Child): argv[%d] = %s\n", i, argv[i]);
        std::printf("\n");
        std::printf("Sorted strings (Child):\n");
        for (int i = 1; i < argc; i++)
            std::printf("%s\n", argv[i]);
        std::exit(output_written() ? EXIT_SUCCESS : EXIT_FAILURE);
    }

    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) == -1 && errno == EINTR)
        ;
    int wait_errno = errno;

    std::printf("\nUnsorted strings (Parent):\n");
    for (int i = 1; i < argc; i++)
        std::printf("%s\n", argv[i]);
    bool written = output_written();

    bool child_succeeded = false;
    if (waited == -1) {
        errno = wait_errno;
        std::perror("waitpid");
    } else if (WIFSIGNALED(status)) {
        const char *name = strsignal(WTERMSIG(status));
        std::fprintf(stderr, "child killed by signal %d (%s)\n", WTERMSIG(status), name);
    } else if (WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child exited with status %d\n", WEXITSTATUS(status));
    } else {
        child_succeeded = true;
    }
    return written && child_succeeded ? EXIT_SUCCESS : EXIT_FAILURE;
}
