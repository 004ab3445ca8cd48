/* inject.c

   A test-only library, loaded into a program with LD_PRELOAD, that makes
   one chosen call fail, so that the program's handling of that failure can
   be tested on demand.  The environment says which:

       FAIL_CALL    sem_open, pthread_create, fork or dispatch_semaphore_create
       FAIL_AT      which call of it fails, counting from 1 (default 1)
       FAIL_ERRNO   the error number it fails with (default EAGAIN)

   Every other call goes through to the real function.
*/
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int calls;

/* Whether this call of `name` is the one to fail; if so, *err is the
   error number to fail with. */
static int
should_fail(const char *name, int *err)
{
    const char *call = getenv("FAIL_CALL");
    if (call == NULL || strcmp(call, name) != 0)
        return 0;
    const char *at = getenv("FAIL_AT");
    if (atomic_fetch_add(&calls, 1) + 1 != (at != NULL ? atoi(at) : 1))
        return 0;
    const char *number = getenv("FAIL_ERRNO");
    *err = number != NULL ? atoi(number) : EAGAIN;
    return 1;
}

static void *
real(const char *name)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == NULL) {
        fprintf(stderr, "inject: no %s to call\n", name);
        abort();
    }
    return fn;
}

sem_t *
sem_open(const char *name, int oflag, ...)
{
    mode_t mode = 0;
    unsigned value = 0;
    if (oflag & O_CREAT) {
        va_list ap;
        va_start(ap, oflag);
        mode = (mode_t) va_arg(ap, int);
        value = va_arg(ap, unsigned);
        va_end(ap);
    }
    int err;
    if (should_fail("sem_open", &err)) {
        errno = err;
        return SEM_FAILED;
    }
    sem_t *(*next)(const char *, int, ...) =
        (sem_t * (*) (const char *, int, ...)) real("sem_open");
    return next(name, oflag, mode, value);
}

int
pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    int err;
    if (should_fail("pthread_create", &err))
        return err;
    int (*next)(pthread_t *, const pthread_attr_t *, void *(*) (void *), void *) = (int (*)(
        pthread_t *, const pthread_attr_t *, void *(*) (void *), void *)) real("pthread_create");
    return next(thread, attr, start, arg);
}

pid_t
fork(void)
{
    int err;
    if (should_fail("fork", &err)) {
        errno = err;
        return -1;
    }
    pid_t (*next)(void) = (pid_t(*)(void)) real("fork");
    return next();
}

/* The dispatch library's semaphore constructor: it takes a long and
   returns an object pointer, null when it can't make the semaphore. */
void *
dispatch_semaphore_create(long value)
{
    int err;
    if (should_fail("dispatch_semaphore_create", &err))
        return NULL;
    void *(*next)(long) = (void *(*) (long) ) real("dispatch_semaphore_create");
    return next(value);
}
