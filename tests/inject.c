/* inject.c

   A test-only library, loaded into a program with LD_PRELOAD, that makes
   one chosen call fail, watches how the program uses its threads and
   semaphores, and can run the program's threads one at a time, so that
   the tests can see what the output alone can't show.  The environment
   says what it does:

       FAIL_CALL      the call to fail: sem_open, pthread_create, fork or
                      dispatch_semaphore_create; or, in a child that the
                      program forks, child_exit (exit() aborts the child
                      after flushing its output) or child_stdout (the
                      child's standard output is /dev/full)
       FAIL_AT        which call of it fails, counting from 1 (default 1)
       FAIL_ERRNO     the error number it fails with (default EAGAIN)
       INJECT_RECORD  a file to which, at exit, the process appends what it
                      saw, one "key value..." line each (see write_record)
       INJECT_SERIAL  when set, each thread that the program starts runs its
                      start routine holding one lock shared by all of them,
                      so that no two of them ever run at the same time
       INJECT_STOP    when set, the process stops itself (SIGSTOP) right
                      after each sem_open, so that a test can look at the
                      semaphore while the program holds it open

   Every call goes through to the real function unless it is the one that
   is made to fail.
*/
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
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

/* What the process did, written out at exit. */

enum { max_opens = 8, max_threads = 64 };

static struct {
    char name[64];
    int oflag;
    unsigned mode;
    unsigned value;
} opens[max_opens];
static atomic_int open_count;

static atomic_long dispatch_created_value = -1;
static atomic_long sem_waits, sem_posts, dispatch_waits, dispatch_signals;

/* Threads inside the guard now, the most there ever were, and the number of
   times a thread took the guard while holding it or gave it back without
   holding it. */
static atomic_int holders, max_holders;
static atomic_long unpaired;
static _Thread_local int holding;
/* Set while this thread is inside a dispatch semaphore call, which on Linux
   may wait on and post a POSIX semaphore of its own: those calls are the
   library's, not the program's, and are not counted. */
static _Thread_local int in_dispatch;
/* Times a thread held the named semaphore while its value was not 0, which
   a binary semaphore never allows. */
static atomic_long held_while_open;

static pthread_t created[max_threads];
static atomic_int created_count, joined_count, joined_out_of_order;

static void
took_guard(void)
{
    if (holding)
        atomic_fetch_add(&unpaired, 1);
    holding = 1;
    int now = atomic_fetch_add(&holders, 1) + 1;
    int most = atomic_load(&max_holders);
    while (now > most && !atomic_compare_exchange_weak(&max_holders, &most, now))
        ;
}

static void
giving_guard(void)
{
    if (!holding)
        atomic_fetch_add(&unpaired, 1);
    holding = 0;
    atomic_fetch_sub(&holders, 1);
}

__attribute__((destructor)) static void
write_record(void)
{
    const char *path = getenv("INJECT_RECORD");
    if (path == NULL)
        return;
    char text[4096];
    int n = snprintf(text, sizeof text,
                     "threads_created %d\nthreads_joined %d\njoins_out_of_order %d\n"
                     "sem_wait %ld\nsem_post %ld\n"
                     "dispatch_semaphore_wait %ld\ndispatch_semaphore_signal %ld\n"
                     "max_holders %d\nunpaired %ld\nheld_while_open %ld\n",
                     atomic_load(&created_count), atomic_load(&joined_count),
                     atomic_load(&joined_out_of_order), atomic_load(&sem_waits),
                     atomic_load(&sem_posts), atomic_load(&dispatch_waits),
                     atomic_load(&dispatch_signals), atomic_load(&max_holders),
                     atomic_load(&unpaired), atomic_load(&held_while_open));
    if (atomic_load(&dispatch_created_value) != -1)
        n += snprintf(text + n, sizeof text - (size_t) n, "dispatch_semaphore_create %ld\n",
                      atomic_load(&dispatch_created_value));
    int count = atomic_load(&open_count);
    for (int i = 0; i < count && i < max_opens; i++)
        n += snprintf(text + n, sizeof text - (size_t) n, "sem_open %s %o %o %u\n", opens[i].name,
                      (unsigned) opens[i].oflag, opens[i].mode, opens[i].value);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd == -1)
        return;
    /* One write, so that records of several processes never mix. */
    if (write(fd, text, (size_t) n) != n)
        fprintf(stderr, "inject: could not write %s\n", path);
    close(fd);
}

/* The named semaphore. */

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
    int slot = atomic_fetch_add(&open_count, 1);
    if (slot < max_opens) {
        snprintf(opens[slot].name, sizeof opens[slot].name, "%s", name);
        opens[slot].oflag = oflag;
        opens[slot].mode = (unsigned) mode;
        opens[slot].value = value;
    }
    int err;
    if (should_fail("sem_open", &err)) {
        errno = err;
        return SEM_FAILED;
    }
    sem_t *(*next)(const char *, int, ...) =
        (sem_t * (*) (const char *, int, ...)) real("sem_open");
    sem_t *sem = next(name, oflag, mode, value);
    if (getenv("INJECT_STOP") != NULL) {
        int saved = errno;
        raise(SIGSTOP);
        errno = saved;
    }
    return sem;
}

int
sem_wait(sem_t *sem)
{
    int (*next)(sem_t *) = (int (*)(sem_t *)) real("sem_wait");
    int result = next(sem);
    if (result == 0 && !in_dispatch) {
        atomic_fetch_add(&sem_waits, 1);
        took_guard();
        int value = -1;
        if (sem_getvalue(sem, &value) == 0 && value != 0)
            atomic_fetch_add(&held_while_open, 1);
    }
    return result;
}

int
sem_post(sem_t *sem)
{
    int (*next)(sem_t *) = (int (*)(sem_t *)) real("sem_post");
    if (in_dispatch)
        return next(sem);
    atomic_fetch_add(&sem_posts, 1);
    /* A program with no waits (shadowcount) posts without holding. */
    if (atomic_load(&sem_waits) > 0)
        giving_guard();
    return next(sem);
}

/* The dispatch semaphore: its constructor takes a long and returns an
   object pointer, null when it can't make the semaphore; wait takes the
   semaphore and a time, signal the semaphore, and both return a long. */

void *
dispatch_semaphore_create(long value)
{
    atomic_store(&dispatch_created_value, value);
    int err;
    if (should_fail("dispatch_semaphore_create", &err))
        return NULL;
    void *(*next)(long) = (void *(*) (long) ) real("dispatch_semaphore_create");
    return next(value);
}

long
dispatch_semaphore_wait(void *semaphore, unsigned long long timeout)
{
    long (*next)(void *, unsigned long long) =
        (long (*)(void *, unsigned long long)) real("dispatch_semaphore_wait");
    in_dispatch = 1;
    long result = next(semaphore, timeout);
    in_dispatch = 0;
    if (result == 0) {
        atomic_fetch_add(&dispatch_waits, 1);
        took_guard();
    }
    return result;
}

long
dispatch_semaphore_signal(void *semaphore)
{
    long (*next)(void *) = (long (*)(void *)) real("dispatch_semaphore_signal");
    atomic_fetch_add(&dispatch_signals, 1);
    giving_guard();
    in_dispatch = 1;
    long result = next(semaphore);
    in_dispatch = 0;
    return result;
}

/* Threads. */

static pthread_mutex_t serial_lock = PTHREAD_MUTEX_INITIALIZER;

struct start {
    void *(*routine)(void *);
    void *arg;
};

static void *
run_serially(void *p)
{
    struct start start = *(struct start *) p;
    free(p);
    pthread_mutex_lock(&serial_lock);
    void *result = start.routine(start.arg);
    pthread_mutex_unlock(&serial_lock);
    return result;
}

int
pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg)
{
    int err;
    if (should_fail("pthread_create", &err))
        return err;
    int (*next)(pthread_t *, const pthread_attr_t *, void *(*) (void *), void *) = (int (*)(
        pthread_t *, const pthread_attr_t *, void *(*) (void *), void *)) real("pthread_create");
    if (getenv("INJECT_SERIAL") != NULL) {
        struct start *start = malloc(sizeof *start);
        if (start == NULL)
            return EAGAIN;
        start->routine = routine;
        start->arg = arg;
        err = next(thread, attr, run_serially, start);
        if (err != 0)
            free(start);
    } else {
        err = next(thread, attr, routine, arg);
    }
    if (err == 0) {
        int slot = atomic_fetch_add(&created_count, 1);
        if (slot < max_threads)
            created[slot] = *thread;
    }
    return err;
}

int
pthread_join(pthread_t thread, void **result)
{
    int (*next)(pthread_t, void **) = (int (*)(pthread_t, void **)) real("pthread_join");
    int err = next(thread, result);
    if (err == 0) {
        int slot = atomic_fetch_add(&joined_count, 1);
        if (slot >= max_threads || !pthread_equal(created[slot], thread))
            atomic_fetch_add(&joined_out_of_order, 1);
    }
    return err;
}

/* Processes. */

static int in_child;

pid_t
fork(void)
{
    int err;
    if (should_fail("fork", &err)) {
        errno = err;
        return -1;
    }
    pid_t (*next)(void) = (pid_t(*)(void)) real("fork");
    pid_t pid = next();
    if (pid == 0) {
        in_child = 1;
        if (should_fail("child_stdout", &err)) {
            int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
            if (full == -1 || dup2(full, STDOUT_FILENO) == -1)
                abort();
            close(full);
        }
    }
    return pid;
}

void
exit(int status)
{
    int err;
    if (in_child && should_fail("child_exit", &err)) {
        fflush(stdout);
        abort();
    }
    void (*next)(int) = (void (*)(int)) real("exit");
    next(status);
    abort(); /* not reached: the real exit does not return */
}
