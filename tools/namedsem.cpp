/* namedsem.cpp

   A helper for the demo: makes, reads and removes a named semaphore from
   the shell, so that a program can be shown meeting one that exists
   already.  Not one of the programs, and never installed.

       namedsem create NAME VALUE   make NAME (it must not exist) at VALUE
       namedsem value NAME          print NAME's value
       namedsem post NAME           post NAME once
       namedsem remove NAME         remove NAME

   Each failure is said in the perror form, after NAME, with status 1; a
   file at NAME too short to hold a semaphore, whose reading raises SIGBUS,
   is said so too.
*/
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

/* The name being read, for too_short. */
static const char *name_read;

/* sem_open maps a semaphore's size of the file at the name; where the file
   is shorter, the mapping has no page under the semaphore, and the first
   access to it raises SIGBUS. */
static void
too_short(int)
{
    static const char said[] = ": not a semaphore: its file is too short to hold one\n";
    ssize_t ignored = write(STDERR_FILENO, name_read, std::strlen(name_read));
    ignored = write(STDERR_FILENO, said, sizeof said - 1);
    (void) ignored;
    _exit(1);
}

int
main(int argc, char *argv[])
{
    const char *verb = argc > 2 ? argv[1] : "";
    const char *name = argc > 2 ? argv[2] : "";
    name_read = name;
    std::signal(SIGBUS, too_short);
    if (std::strcmp(verb, "create") == 0 && argc == 4) {
        char *end = nullptr;
        errno = 0;
        unsigned long value = std::strtoul(argv[3], &end, 10);
        if (errno != 0 || *end != '\0' || end == argv[3] || value > SEM_VALUE_MAX) {
            std::fprintf(stderr, "namedsem: not a semaphore value: %s\n", argv[3]);
            return 1;
        }
        sem_t *sem = sem_open(name, O_CREAT | O_EXCL, 0644, static_cast<unsigned>(value));
        if (sem == SEM_FAILED) {
            std::perror(name);
            return 1;
        }
        sem_close(sem);
        return 0;
    }
    if (std::strcmp(verb, "value") == 0 && argc == 3) {
        sem_t *sem = sem_open(name, 0);
        int value = 0;
        if (sem == SEM_FAILED || sem_getvalue(sem, &value) == -1) {
            std::perror(name);
            return 1;
        }
        sem_close(sem);
        std::printf("%d\n", value);
        return 0;
    }
    if (std::strcmp(verb, "post") == 0 && argc == 3) {
        sem_t *sem = sem_open(name, 0);
        if (sem == SEM_FAILED || sem_post(sem) == -1) {
            std::perror(name);
            return 1;
        }
        sem_close(sem);
        return 0;
    }
    if (std::strcmp(verb, "remove") == 0 && argc == 3) {
        if (sem_unlink(name) == -1) {
            std::perror(name);
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: namedsem create NAME VALUE | value NAME | post NAME | remove NAME\n");
    return 2;
}
