/* inject.c

   A test-only library, loaded into a program with LD_PRELOAD, that makes
   chosen calls fail or behave otherwise than usual, so that the tests can
   cause on demand what they can't cause from outside.  (Watching what the
   program does is the watch library's work, watch.c.)  The
   environment, read once as the library loads, says what it does:

       FAIL_CALL      the call to fail: sem_open, pthread_create, fork,
                      waitpid or dispatch_semaphore_create; or, in a process
                      that forks, child_exit (exit() in the child aborts it
                      after flushing its output), child_stdout (the child's
                      standard output is /dev/full) or parent_stdout (the
                      parent's is)
       FAIL_AT        which call of it fails first, counting from 1 (default 1)
       FAIL_ERRNO     the error number it fails with (default EAGAIN); a
                      list such as "4,10" makes that call fail with the
                      first and the calls after it with the next ones
       INJECT_SERIAL  when set, each thread that the program starts runs its
                      start routine holding one lock shared by all of them,
                      so that no two of them ever run at the same time
       INJECT_STOP    where the process stops itself (SIGSTOP), so that a
                      test can look at it or signal it there: a list of
                      after_sem_open, before_sem_unlink and after_sem_unlink,
                      each meaning every such call (one made to fail, or
                      one in a signal handler, too)
       INJECT_HOLD_UNLINK
                      an absolute path: before each sem_unlink (in a signal
                      handler too), the calling thread alone adds one byte
                      to PATH.held and waits until PATH exists, while the
                      process's other threads go on: the file's size is the
                      number of calls that came.  PATH.held is opened (made
                      if need be) as the library loads, as WATCH_RECORD's
                      record is (see watch.c)
       INJECT_HOLD_FIRST_WAIT
                      when set, the thread whose sem_wait is the process's
                      first never returns from it, and so never posts the
                      semaphore that its wait decremented
       INJECT_DISPATCH_VALUE
                      the value each dispatch semaphore is created with, in
                      place of the program's
       INJECT_LINE_BUFFERED
                      when set, standard output is line-buffered from the
                      start, as on a terminal, wherever it goes

   Every call goes through to the real function unless it is made to fail.
   A setting it can't use (an unknown call, a count or an error number
   that is not a positive number, a value that is not a number, a list with
   an empty item, a PATH.held that can't be opened; a number is digits
   only, with no sign or space) ends the process with a message and status
   125 before main; so does, at its end, a process given a FAIL_CALL that
   it never made fail (FAIL_AT beyond the calls made, say), and, at the
   call, a byte that can't be added to PATH.held: a test that sets any of
   them fails rather than passes having tested nothing.
*/
#include "preload.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>

const char preload_name[] = "inject";

enum { max_errors = 8 };

static const char *fail_call;
static int fail_at = 1;
static int fail_errors[max_errors] = {EAGAIN};
static int fail_error_count = 1;
static int serial, line_buffered;
static int stop_after_open, stop_before_unlink, stop_after_unlink;
static atomic_int hold_first_wait;
static const char *hold_unlink;
static char hold_unlink_held[4096];
static int hold_unlink_count = -1;
static long dispatch_value = -1;

static sem_open_fn *real_sem_open;
static int (*real_sem_unlink)(const char *);
static int (*real_sem_wait)(sem_t *);
static pthread_create_fn *real_pthread_create;
static pid_t (*real_fork)(void);
static pid_t (*real_waitpid)(pid_t, int *, int);
static void (*real_exit)(int);
/* dispatch_semaphore_create takes a long and returns an object pointer,
   null when it can't make the semaphore. */
static void *(*real_dispatch_semaphore_create)(long);

/* The calls made to fail, counted across fork in memory that the process
   and its children share, and the process that loaded the library. */
static atomic_int *failures_made;
static pid_t loader;

static const char *const fail_calls[] = {
    "sem_open",   "pthread_create", "fork",          "waitpid", "dispatch_semaphore_create",
    "child_exit", "child_stdout",   "parent_stdout",
};

/* The whole of `text`, digits alone, as a number from min to max; refused
   otherwise.  (strtol alone would take a leading space or sign.) */
static long
number(const char *setting, const char *text, long min, long max, const char *what)
{
    char *end;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' || n < min || n > max)
        refuse(setting, text, what);
    return n;
}

/* Calls each(setting, text, item) for each item of the comma-separated
   list `text`, the value of `setting`; a list with an empty item (two
   commas together, or one at either end) is refused as not `what`. */
static void
each_in_list(const char *setting, const char *text, const char *what,
             void (*each)(const char *setting, const char *text, const char *item))
{
    static char list[256];
    if (strlen(text) >= sizeof list)
        refuse(setting, text, "a shorter list");
    strcpy(list, text);
    char *item = list;
    for (;;) {
        char *comma = strchr(item, ',');
        if (comma != NULL)
            *comma = '\0';
        if (*item == '\0')
            refuse(setting, text, what);
        each(setting, text, item);
        if (comma == NULL)
            break;
        item = comma + 1;
    }
}

static const char error_numbers[] = "positive error numbers, separated by commas";

static void
add_error(const char *setting, const char *text, const char *item)
{
    if (fail_error_count == max_errors)
        refuse(setting, text, "at most 8 error numbers");
    fail_errors[fail_error_count++] = (int) number(setting, item, 1, 4095, error_numbers);
}

static const char stop_points[] =
    "a list of after_sem_open, before_sem_unlink and after_sem_unlink";

static void
add_stop(const char *setting, const char *text, const char *item)
{
    if (strcmp(item, "after_sem_open") == 0)
        stop_after_open = 1;
    else if (strcmp(item, "before_sem_unlink") == 0)
        stop_before_unlink = 1;
    else if (strcmp(item, "after_sem_unlink") == 0)
        stop_after_unlink = 1;
    else
        refuse(setting, text, stop_points);
}

static void
resolve(void)
{
    fail_call = getenv("FAIL_CALL");
    if (fail_call != NULL) {
        size_t known = 0;
        while (known < sizeof fail_calls / sizeof *fail_calls &&
               strcmp(fail_call, fail_calls[known]) != 0)
            known++;
        if (known == sizeof fail_calls / sizeof *fail_calls)
            refuse("FAIL_CALL", fail_call, "a call that it can fail");
    }
    const char *at = getenv("FAIL_AT");
    if (at != NULL)
        fail_at = (int) number("FAIL_AT", at, 1, INT_MAX, "a positive number");
    const char *errors = getenv("FAIL_ERRNO");
    if (errors != NULL) {
        fail_error_count = 0;
        each_in_list("FAIL_ERRNO", errors, error_numbers, add_error);
    }
    serial = getenv("INJECT_SERIAL") != NULL;
    const char *stops = getenv("INJECT_STOP");
    if (stops != NULL) {
        each_in_list("INJECT_STOP", stops, stop_points, add_stop);
    }
    line_buffered = getenv("INJECT_LINE_BUFFERED") != NULL;
    hold_unlink = getenv("INJECT_HOLD_UNLINK");
    if (hold_unlink != NULL &&
        (hold_unlink[0] != '/' ||
         (size_t) snprintf(hold_unlink_held, sizeof hold_unlink_held, "%s.held", hold_unlink) >=
             sizeof hold_unlink_held))
        refuse("INJECT_HOLD_UNLINK", hold_unlink, "an absolute path");
    if (hold_unlink != NULL)
        hold_unlink_count = open_appending("INJECT_HOLD_UNLINK's", hold_unlink_held);
    atomic_store(&hold_first_wait, getenv("INJECT_HOLD_FIRST_WAIT") != NULL);
    const char *value = getenv("INJECT_DISPATCH_VALUE");
    if (value != NULL)
        dispatch_value =
            number("INJECT_DISPATCH_VALUE", value, 0, LONG_MAX, "a number of 0 or more");

    if (fail_call != NULL) {
        failures_made = mmap(NULL, sizeof *failures_made, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (failures_made == MAP_FAILED) {
            perror("inject: mmap");
            _exit(preload_bad_setting);
        }
        loader = getpid();
    }

    real_sem_open = (sem_open_fn *) real("sem_open", 1);
    real_sem_unlink = (int (*)(const char *)) real("sem_unlink", 1);
    real_sem_wait = (int (*)(sem_t *)) real("sem_wait", 1);
    real_pthread_create = (pthread_create_fn *) real("pthread_create", 1);
    real_fork = (pid_t(*)(void)) real("fork", 1);
    real_waitpid = (pid_t(*)(pid_t, int *, int)) real("waitpid", 1);
    real_exit = (void (*)(int)) real("exit", 1);
    real_dispatch_semaphore_create = (void *(*) (long) ) real("dispatch_semaphore_create", 0);
}

__attribute__((constructor)) static void
load(void)
{
    ready();
    if (line_buffered)
        setvbuf(stdout, NULL, _IOLBF, BUFSIZ);
}

static atomic_int calls;

/* Whether this call of `name` is one to fail; if so, *err is the error
   number to fail with. */
static int
should_fail(const char *name, int *err)
{
    if (fail_call == NULL || strcmp(fail_call, name) != 0)
        return 0;
    int nth = atomic_fetch_add(&calls, 1) + 1 - fail_at;
    if (nth < 0 || nth >= fail_error_count)
        return 0;
    *err = fail_errors[nth];
    atomic_fetch_add(failures_made, 1);
    return 1;
}

__attribute__((destructor)) static void
check_failures_made(void)
{
    if (fail_call != NULL && getpid() == loader && atomic_load(failures_made) == 0) {
        fprintf(stderr, "inject: FAIL_CALL=%s never failed: no call %d of it was made\n", fail_call,
                fail_at);
        _exit(preload_bad_setting);
    }
}

/* Makes /dev/full this process's standard output. */
static void
output_to_full_device(void)
{
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full == -1 || dup2(full, STDOUT_FILENO) == -1)
        abort();
    close(full);
}

/* Stops the process until a test lets it go on, leaving errno alone. */
static void
stop_here(void)
{
    int saved = errno;
    raise(SIGSTOP);
    errno = saved;
}

/* The named semaphore. */

sem_t *
sem_open(const char *name, int oflag, ...)
{
    ready();
    struct sem_open_args args = SEM_OPEN_ARGS(oflag);
    int err;
    sem_t *sem;
    if (should_fail("sem_open", &err)) {
        errno = err;
        sem = SEM_FAILED;
    } else {
        sem = real_sem_open(name, oflag, args.mode, args.value);
    }
    if (stop_after_open)
        stop_here();
    return sem;
}

int
sem_wait(sem_t *sem)
{
    ready();
    int result = real_sem_wait(sem);
    if (atomic_load_explicit(&hold_first_wait, memory_order_relaxed) &&
        atomic_exchange(&hold_first_wait, 0))
        for (;;)
            pause();
    return result;
}

/* Writes `text` on standard error, with async-signal-safe calls alone;
   what can't be written is lost. */
static void
say_in_handler(const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= (size_t) n;
    }
}

/* Called from a signal handler too: raise is async-signal-safe. */
int
sem_unlink(const char *name)
{
    ready();
    if (stop_before_unlink)
        stop_here();
    if (hold_unlink != NULL) {
        /* Only async-signal-safe calls: write, strlen, _exit, access,
           nanosleep. */
        int saved = errno;
        if (write(hold_unlink_count, "u", 1) != 1) {
            say_in_handler("inject: can't add a byte to ");
            say_in_handler(hold_unlink_held);
            say_in_handler("\n");
            _exit(preload_bad_setting);
        }
        struct timespec tick = {0, 1000000};
        while (access(hold_unlink, F_OK) != 0)
            nanosleep(&tick, NULL);
        errno = saved;
    }
    int result = real_sem_unlink(name);
    if (stop_after_unlink)
        stop_here();
    return result;
}

/* The dispatch semaphore. */

void *
dispatch_semaphore_create(long value)
{
    ready();
    int err;
    if (should_fail("dispatch_semaphore_create", &err))
        return NULL;
    return real_dispatch_semaphore_create(dispatch_value != -1 ? dispatch_value : value);
}

/* Threads. */

static pthread_mutex_t serial_lock = PTHREAD_MUTEX_INITIALIZER;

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
    ready();
    int err;
    if (should_fail("pthread_create", &err))
        return err;
    if (!serial)
        return real_pthread_create(thread, attr, routine, arg);
    struct start *start = malloc(sizeof *start);
    if (start == NULL)
        return EAGAIN;
    start->routine = routine;
    start->arg = arg;
    err = real_pthread_create(thread, attr, run_serially, start);
    if (err != 0)
        free(start);
    return err;
}

/* Processes. */

static int in_child;

pid_t
fork(void)
{
    ready();
    int err;
    if (should_fail("fork", &err)) {
        errno = err;
        return -1;
    }
    pid_t pid = real_fork();
    if (pid == 0) {
        in_child = 1;
        if (should_fail("child_stdout", &err))
            output_to_full_device();
    } else if (pid > 0 && should_fail("parent_stdout", &err)) {
        output_to_full_device();
    }
    return pid;
}

/* A wait made to fail does not wait. */
pid_t
waitpid(pid_t pid, int *status, int options)
{
    ready();
    int err;
    if (should_fail("waitpid", &err)) {
        errno = err;
        return -1;
    }
    return real_waitpid(pid, status, options);
}

void
exit(int status)
{
    ready();
    int err;
    if (in_child && should_fail("child_exit", &err)) {
        fflush(stdout);
        abort();
    }
    real_exit(status);
    abort(); /* not reached: the real exit does not return */
}
