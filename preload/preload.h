/* preload.h

   What the two preload libraries, watch.c and inject.c, both need: the
   real function behind each wrapper, resolved once; the arguments that
   sem_open takes only with O_CREAT; the start routine and argument of a
   thread that a wrapper starts in its own routine; the refusal of a
   setting that the library can't use; and the opening of a file that a
   setting names, for the library to append to.

   Each library defines resolve(), which reads its settings and looks up
   the real functions.  It runs once, as the library loads or at the first
   call into it, whichever comes first: a library loaded before this one
   may call in before this one's constructor has run.
*/
#ifndef PRELOAD_H
#define PRELOAD_H

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* The library's name, for its messages: its own, even where both
   libraries are loaded, so kept out of the dynamic linker's reach. */
extern const char preload_name[] __attribute__((visibility("hidden")));

/* The exit status of a process whose preload library was given a setting
   it can't use: a test that sets one must fail, not pass untested. */
enum { preload_bad_setting = 125 };

static void resolve(void);
static pthread_once_t resolved = PTHREAD_ONCE_INIT;

static void
ready(void)
{
    pthread_once(&resolved, resolve);
}

/* The next definition of `name` after this library's; a required one that
   is missing ends the process. */
static void *
real(const char *name, int required)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == NULL && required) {
        fprintf(stderr, "%s: no %s to call\n", preload_name, name);
        abort();
    }
    return fn;
}

/* Ends the process: `setting` has the value `value`, which is not `what`. */
__attribute__((noreturn, unused)) static void
refuse(const char *setting, const char *value, const char *what)
{
    fprintf(stderr, "%s: %s must be %s, not '%s'\n", preload_name, setting, what, value);
    _exit(preload_bad_setting);
}

/* The file at `path`, opened to append to, made if need be with the mode
   0644 less the umask; `what` names it in the message with which the
   process ends, with status preload_bad_setting, when it can't be opened.
   It is never opened through a symbolic link, nor as a FIFO or a socket:
   it is opened without waiting (a FIFO with no reader would wait), and
   must be a regular file or a device.  It is never one of the standard
   descriptors, which the program may find closed and reopen. */
__attribute__((unused)) static int
open_appending(const char *what, const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    static const char not_a_file[] = "neither a regular file nor a working device";
    /* ENXIO: a FIFO with no reader, a socket, or a device that isn't
       there. */
    const char *why = fd != -1 ? NULL : errno == ENXIO ? not_a_file : strerror(errno);
    struct stat st;
    /* Writes wait as usual once it is open. */
    if (fd != -1 && (fstat(fd, &st) == -1 || fcntl(fd, F_SETFL, O_APPEND) == -1))
        why = strerror(errno);
    else if (fd != -1 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
        why = not_a_file;
    if (why != NULL) {
        fprintf(stderr, "%s: can't open %s %s: %s\n", preload_name, what, path, why);
        _exit(preload_bad_setting);
    }
    if (fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    if (moved == -1) {
        fprintf(stderr, "%s: can't open %s %s: %s\n", preload_name, what, path, strerror(errno));
        _exit(preload_bad_setting);
    }
    return moved;
}

/* sem_open's mode and value, which follow its flags only with O_CREAT. */
struct sem_open_args {
    mode_t mode;
    unsigned value;
};

__attribute__((unused)) static struct sem_open_args
sem_open_args(int oflag, va_list ap)
{
    struct sem_open_args args = {0, 0};
    if (oflag & O_CREAT) {
        args.mode = (mode_t) va_arg(ap, int);
        args.value = va_arg(ap, unsigned);
    }
    return args;
}

/* In a wrapper sem_open(name, oflag, ...): its mode and value. */
#define SEM_OPEN_ARGS(oflag)                                                                       \
    ({                                                                                             \
        va_list ap_;                                                                               \
        va_start(ap_, oflag);                                                                      \
        struct sem_open_args args_ = sem_open_args(oflag, ap_);                                    \
        va_end(ap_);                                                                               \
        args_;                                                                                     \
    })

/* What a thread was started with, kept for the routine that a wrapper
   starts in its place. */
struct start {
    void *(*routine)(void *);
    void *arg;
};

typedef int pthread_create_fn(pthread_t *, const pthread_attr_t *, void *(*) (void *), void *);
typedef sem_t *sem_open_fn(const char *, int, ...);

#endif
