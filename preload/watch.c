/* watch.c

   A library, loaded into a program with LD_PRELOAD, that watches how the
   program uses its threads and semaphores and writes down what it saw, so
   that what the output alone can't show can be looked at: whether a
   semaphore let one thread at a time between a wait and its post, whether
   every thread was joined before the semaphore was closed or released,
   when each thread really ran and on which processor.  It changes nothing:
   every call goes through to the real function.

       WATCH_RECORD  a file to which, at exit, the process appends what it
                     saw, one "key value..." line each (see write_record);
                     without it nothing is written.  It is opened as the
                     library loads, never through a symbolic link; one that
                     can't be opened, or is neither a regular file nor a
                     device (a FIFO, whose open would wait for a reader),
                     ends the process with a message and status 125 before
                     main, and one that can't be written whole ends it with
                     status 125 at exit

   It sees the calls that reach it through the dynamic linker, and no
   others: a library linked into the program itself (a static libdispatch,
   say) makes its calls within the program, unseen, and its own calls to
   the C library are seen as if the program had made them.  So the record
   counts the named semaphores (those that sem_open returned) apart from
   every other, and says whether a dispatch library was there to watch.

   What it records:
     - threads created and joined, and joins out of creation order;
     - for each thread started, in creation order (worker 1 first), when
       its start routine began and ended (microseconds on the monotonic
       clock from the moment the process loaded this library, before
       main), the processor it began and ended on, and the processor time
       it used;
     - the arguments of each sem_open, the named semaphore's value right
       after it was opened and as it was closed, and how many threads had
       been joined when it was closed;
     - waits and posts of named semaphores and of dispatch semaphores; the
       most threads at once that had waited on one and not yet posted it
       (max_holders); waits and posts not paired in their own thread; waits
       after which a named semaphore still read above 0; and dispatch waits
       given a time other than DISPATCH_TIME_FOREVER (which need not wait
       at all);
     - waits and posts of unnamed semaphores (made by sem_init, or any that
       no sem_open returned), apart, outside the dispatch calls that it
       saw: a dispatch library linked into the program makes them for its
       own semaphores;
     - whether the dispatch calls could be seen: dispatch_watched 1 when a
       dispatch library is loaded after this one (the shared libdispatch),
       0 when none is, and then the record has no count of dispatch calls
       (nor does max_holders or unpaired count them), since the program
       may have made any number of them unseen;
     - the value each dispatch semaphore was created with, and how many
       threads had been joined when a dispatch object was released;
     - for each named semaphore opened, the device and inode of the file
       that the process mapped (on Linux, /dev/shm/sem.NAME), as
       /proc/self/maps shows them: two processes that have the same one
       opened the one semaphore;
     - in a process that forked or called qsort, the page frame behind its
       argument vector (the entry in the middle of argv's pointer array),
       read from /proc/self/pagemap as it forks, before and after each
       qsort and at exit, with the pointer that entry held: the kernel
       gives the frame only to a process with CAP_SYS_ADMIN (root), and 0
       to others.
   It keeps the first 8 sem_open calls and the first 64 threads; a record
   that would not fit in 16 KiB ends the process with status 125, as one
   that can't be written does.
*/
#include "preload.h"

#include <errno.h>
#include <inttypes.h>
#include <sched.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

const char preload_name[] = "watch";

/* The real functions, resolved once as the library loads. */
static sem_open_fn *real_sem_open;
static int (*real_sem_close)(sem_t *);
static int (*real_sem_wait)(sem_t *);
static int (*real_sem_post)(sem_t *);
static pthread_create_fn *real_pthread_create;
static int (*real_pthread_join)(pthread_t, void **);
/* The dispatch calls, where the program has them: the constructor takes a
   long and returns an object pointer, wait takes the semaphore and a time,
   signal the semaphore, and both return a long. */
static void *(*real_dispatch_semaphore_create)(long);
static long (*real_dispatch_semaphore_wait)(void *, unsigned long long);
static long (*real_dispatch_semaphore_signal)(void *);
static void (*real_dispatch_release)(void *);

/* The record, open from the start; -1 when none was asked for. */
static const char *record_path;
static int record = -1;
static struct timespec loaded_at;

static void
resolve(void)
{
    clock_gettime(CLOCK_MONOTONIC, &loaded_at);
    const char *path = getenv("WATCH_RECORD");
    if (path != NULL) {
        record_path = path;
        record = open_appending("the record", path);
    }
    real_sem_open = (sem_open_fn *) real("sem_open", 1);
    real_sem_close = (int (*)(sem_t *)) real("sem_close", 1);
    real_sem_wait = (int (*)(sem_t *)) real("sem_wait", 1);
    real_sem_post = (int (*)(sem_t *)) real("sem_post", 1);
    real_pthread_create = (pthread_create_fn *) real("pthread_create", 1);
    real_pthread_join = (int (*)(pthread_t, void **)) real("pthread_join", 1);
    real_dispatch_semaphore_create = (void *(*) (long) ) real("dispatch_semaphore_create", 0);
    real_dispatch_semaphore_wait =
        (long (*)(void *, unsigned long long)) real("dispatch_semaphore_wait", 0);
    real_dispatch_semaphore_signal = (long (*)(void *)) real("dispatch_semaphore_signal", 0);
    real_dispatch_release = (void (*)(void *)) real("dispatch_release", 0);
}

__attribute__((constructor)) static void
load(void)
{
    ready();
}

/* Microseconds on the monotonic clock since the library was loaded. */
static long
micros_since_load(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - loaded_at.tv_sec) * 1000000L + (now.tv_nsec - loaded_at.tv_nsec) / 1000;
}

enum { max_opens = 8, max_threads = 64 };

static struct {
    char name[256];
    int oflag;
    unsigned mode;
    unsigned value;
} opens[max_opens];
static atomic_int open_count;
static atomic_long value_at_open = -1, value_at_close = -1, joined_at_close = -1;

static atomic_long dispatch_created_value = -1, joined_at_release = -1;
static atomic_long sem_waits, sem_posts, dispatch_waits, dispatch_signals, dispatch_timed_waits;
static atomic_long unnamed_waits, unnamed_posts;

/* The semaphores that sem_open returned, in the slot of their open: a
   wait or post of any other is of an unnamed semaphore. */
static _Atomic(sem_t *) named[max_opens];

static int
is_named(sem_t *sem)
{
    for (int i = 0; i < max_opens; i++)
        if (atomic_load_explicit(&named[i], memory_order_relaxed) == sem)
            return 1;
    return 0;
}

/* The threads that have waited on a named or dispatch semaphore and not
   yet posted it, the most there ever were at once, and the number of
   times a thread waited again before its post, or posted without having
   waited. */
static atomic_int inside, max_holders;
static atomic_long unpaired;
static _Thread_local int inside_here;
/* Set while this thread is inside a dispatch semaphore call, which on Linux
   may wait on and post a POSIX semaphore of its own: those calls are the
   library's, not the program's, and are not counted. */
static _Thread_local int in_dispatch;
/* Waits after which the named semaphore's value was not 0, which a
   semaphore that lets one thread through at a time never shows. */
static atomic_long held_while_open;

static pthread_t created[max_threads];
static atomic_int created_count, joined_count, joined_out_of_order;

/* Each started thread's span, in the slot of its creation. */
static struct {
    atomic_int done;
    long begin, end, cputime;
    int cpu_begin, cpu_end;
} spans[max_threads];
static atomic_int span_slots;

static void
waited(void)
{
    if (inside_here)
        atomic_fetch_add(&unpaired, 1);
    inside_here = 1;
    int now = atomic_fetch_add(&inside, 1) + 1;
    int most = atomic_load(&max_holders);
    while (now > most && !atomic_compare_exchange_weak(&max_holders, &most, now))
        ;
}

static void
posting(void)
{
    if (!inside_here) {
        atomic_fetch_add(&unpaired, 1);
        return;
    }
    inside_here = 0;
    atomic_fetch_sub(&inside, 1);
}

/* The file behind each named semaphore opened, in the slot of its open:
   its device and inode, found in /proc/self/maps by the address that
   sem_open returned, so that it is the file this process mapped even when
   the name has been removed or made again since. */
static struct {
    int found;
    unsigned major, minor;
    unsigned long inode;
} sem_files[max_opens];

static void
note_sem_file(int slot, sem_t *sem)
{
    if (slot >= max_opens || sem == SEM_FAILED)
        return;
    FILE *maps = fopen("/proc/self/maps", "re");
    if (maps == NULL)
        return;
    uintptr_t at = (uintptr_t) sem;
    char line[512];
    while (fgets(line, sizeof line, maps) != NULL) {
        uintptr_t from = 0, to = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*x %x:%x %lu", &from, &to, &major, &minor,
                   &inode) == 5 &&
            from <= at && at < to) {
            sem_files[slot].major = major;
            sem_files[slot].minor = minor;
            sem_files[slot].inode = inode;
            sem_files[slot].found = 1;
            break;
        }
    }
    fclose(maps);
}

/* The record's text, as it is made; `cut` once a line did not fit. */
enum { record_size = 16384 };
struct text {
    char at[record_size];
    size_t length;
    int cut;
};

__attribute__((format(printf, 2, 3))) static void
add(struct text *text, const char *format, ...)
{
    if (text->cut)
        return;
    size_t room = sizeof text->at - text->length;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text->at + text->length, room, format, ap);
    va_end(ap);
    if (n < 0 || (size_t) n >= room)
        text->cut = 1;
    else
        text->length += (size_t) n;
}

/* sem_file NAME MAJOR:MINOR INODE, one line for each open whose file was
   found. */
static void
add_sem_files(struct text *text)
{
    int count = atomic_load(&open_count);
    for (int i = 0; i < count && i < max_opens; i++)
        if (sem_files[i].found)
            add(text, "sem_file %s %u:%u %lu\n", opens[i].name, sem_files[i].major,
                sem_files[i].minor, sem_files[i].inode);
}

/* The entry in the middle of the argument vector's pointer array, noted as
   the library loads, and this process's readings of the page that holds
   it.  A fork's child starts with none of its parent's. */
static char **argv_entry;
static int argv_index;
static int forked;
enum { max_readings = 8 };
static struct {
    const char *when;
    unsigned long long frame;
    const char *held;
} readings[max_readings];
static int reading_count;

/* The page frame number that /proc/self/pagemap gives for the page that
   holds `address`: 0 when the page is not present, or when the kernel
   withholds frame numbers (from a process without CAP_SYS_ADMIN). */
static unsigned long long
frame_of(const void *address)
{
    int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    unsigned long long entry = 0;
    long page = sysconf(_SC_PAGESIZE);
    off_t at = (off_t) ((uintptr_t) address / (uintptr_t) page * sizeof entry);
    if (pread(fd, &entry, sizeof entry, at) != (ssize_t) sizeof entry)
        entry = 0;
    close(fd);
    /* Bit 63: present; bits 0 to 54: the frame. */
    if ((entry >> 63) == 0)
        return 0;
    return entry & ((1ULL << 55) - 1);
}

static void
read_argv_page(const char *when)
{
    if (argv_entry == NULL || reading_count >= max_readings)
        return;
    readings[reading_count].when = when;
    readings[reading_count].frame = frame_of(argv_entry);
    readings[reading_count].held = *argv_entry;
    reading_count++;
}

static void
fork_preparing(void)
{
    read_argv_page("at_fork");
}

static void
fork_parent(void)
{
    forked = 1;
}

static void
fork_child(void)
{
    reading_count = 0;
    forked = 0;
}

/* Run as the library loads, with the program's arguments (the C library
   passes them to every constructor). */
__attribute__((constructor)) static void
note_arguments(int argc, char **argv)
{
    if (argc >= 2 && argv != NULL) {
        argv_index = 1 + (argc - 1) / 2;
        argv_entry = &argv[argv_index];
    }
    pthread_atfork(fork_preparing, fork_parent, fork_child);
}

void
qsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *))
{
    static void (*real_qsort)(void *, size_t, size_t, int (*)(const void *, const void *));
    if (real_qsort == NULL)
        real_qsort = (void (*)(void *, size_t, size_t, int (*)(const void *, const void *))) real(
            "qsort", 1);
    read_argv_page("before_qsort");
    real_qsort(base, count, size, compare);
    read_argv_page("after_qsort");
}

/* The string a reading found, for the record: up to 32 bytes, each byte
   that is not a printable character other than a space as '?', or "-" for
   an empty one. */
static void
printable(char *out, size_t size, const char *s)
{
    size_t i = 0;
    for (; s != NULL && s[i] != '\0' && i + 1 < size && i < 32; i++)
        out[i] = (s[i] > ' ' && s[i] < 127) ? s[i] : '?';
    if (i == 0)
        out[i++] = '-';
    out[i] = '\0';
}

/* argv_page WHEN PID INDEX ADDRESS FRAME HELD STRING for each reading, and
   one at exit, in a process that forked or called qsort: the entry argv[INDEX]
   at ADDRESS, the frame of its page, and the pointer it held then, to
   STRING. */
static void
add_argv_pages(struct text *text)
{
    if (argv_entry == NULL || (!forked && reading_count == 0))
        return;
    read_argv_page("at_exit");
    for (int i = 0; i < reading_count; i++) {
        char string[40];
        printable(string, sizeof string, readings[i].held);
        add(text, "argv_page %s %ld %d %p 0x%llx %p %s\n", readings[i].when, (long) getpid(),
            argv_index, (void *) argv_entry, readings[i].frame, (const void *) readings[i].held,
            string);
    }
}

/* "key value" when the value was seen (is not -1). */
static void
add_seen(struct text *text, const char *key, long value)
{
    if (value != -1)
        add(text, "%s %ld\n", key, value);
}

/* Whether a dispatch library is loaded after this one, whose calls the
   program makes through the dynamic linker, where this library sees them
   first. */
static int
dispatch_watched(void)
{
    return real_dispatch_semaphore_create != NULL && real_dispatch_semaphore_wait != NULL &&
           real_dispatch_semaphore_signal != NULL;
}

__attribute__((destructor)) static void
write_record(void)
{
    if (record == -1)
        return;
    static struct text text;
    add(&text,
        "threads_created %d\nthreads_joined %d\njoins_out_of_order %d\n"
        "sem_wait %ld\nsem_post %ld\n",
        atomic_load(&created_count), atomic_load(&joined_count), atomic_load(&joined_out_of_order),
        atomic_load(&sem_waits), atomic_load(&sem_posts));
    /* Counts of dispatch calls only where they could be seen: a 0 would
       claim that a program with libdispatch inside it made none. */
    if (dispatch_watched())
        add(&text, "dispatch_semaphore_wait %ld\ndispatch_semaphore_signal %ld\n",
            atomic_load(&dispatch_waits), atomic_load(&dispatch_signals));
    add(&text,
        "max_holders %d\nunpaired %ld\nheld_while_open %ld\n"
        "sem_wait_unnamed %ld\nsem_post_unnamed %ld\ndispatch_watched %d\n",
        atomic_load(&max_holders), atomic_load(&unpaired), atomic_load(&held_while_open),
        atomic_load(&unnamed_waits), atomic_load(&unnamed_posts), dispatch_watched());
    if (dispatch_watched())
        add_seen(&text, "dispatch_semaphore_wait_timed", atomic_load(&dispatch_timed_waits));
    add_seen(&text, "dispatch_semaphore_create", atomic_load(&dispatch_created_value));
    add_seen(&text, "joined_at_release", atomic_load(&joined_at_release));
    add_seen(&text, "sem_value_at_open", atomic_load(&value_at_open));
    add_seen(&text, "sem_value_at_close", atomic_load(&value_at_close));
    add_seen(&text, "joined_at_close", atomic_load(&joined_at_close));
    int count = atomic_load(&open_count);
    for (int i = 0; i < count && i < max_opens; i++)
        add(&text, "sem_open %s %o %o %u\n", opens[i].name, (unsigned) opens[i].oflag,
            opens[i].mode, opens[i].value);
    add_sem_files(&text);
    add_argv_pages(&text);
    /* thread NUMBER BEGIN END CPU_BEGIN CPU_END CPUTIME */
    int slots = atomic_load(&span_slots);
    for (int i = 0; i < slots && i < max_threads; i++)
        if (atomic_load(&spans[i].done))
            add(&text, "thread %d %ld %ld %d %d %ld\n", i + 1, spans[i].begin, spans[i].end,
                spans[i].cpu_begin, spans[i].cpu_end, spans[i].cputime);
    /* A record that did not reach its file whole fails the run, which the
       test that reads it would otherwise take for one with less to show.
       It is written in one write, so that records of several processes
       never mix. */
    if (text.cut) {
        fprintf(stderr, "watch: can't write the record %s: longer than %d bytes\n", record_path,
                (int) record_size);
        _exit(preload_bad_setting);
    }
    ssize_t written = write(record, text.at, text.length);
    if (written != (ssize_t) text.length) {
        fprintf(stderr, "watch: can't write the record %s: %s\n", record_path,
                written == -1 ? strerror(errno) : "written in part");
        _exit(preload_bad_setting);
    }
}

/* Named semaphores. */

sem_t *
sem_open(const char *name, int oflag, ...)
{
    ready();
    struct sem_open_args args = SEM_OPEN_ARGS(oflag);
    int slot = atomic_fetch_add(&open_count, 1);
    if (slot < max_opens) {
        snprintf(opens[slot].name, sizeof opens[slot].name, "%s", name);
        opens[slot].oflag = oflag;
        opens[slot].mode = (unsigned) args.mode;
        opens[slot].value = args.value;
    }
    sem_t *sem = real_sem_open(name, oflag, args.mode, args.value);
    if (slot < max_opens && sem != SEM_FAILED)
        atomic_store(&named[slot], sem);
    note_sem_file(slot, sem);
    int now = -1;
    if (sem != SEM_FAILED && sem_getvalue(sem, &now) == 0)
        atomic_store(&value_at_open, now);
    return sem;
}

int
sem_close(sem_t *sem)
{
    ready();
    int now = -1;
    if (sem_getvalue(sem, &now) == 0)
        atomic_store(&value_at_close, now);
    atomic_store(&joined_at_close, atomic_load(&joined_count));
    return real_sem_close(sem);
}

int
sem_wait(sem_t *sem)
{
    ready();
    int result = real_sem_wait(sem);
    if (result != 0 || in_dispatch)
        return result;
    if (!is_named(sem)) {
        atomic_fetch_add(&unnamed_waits, 1);
        return result;
    }
    atomic_fetch_add(&sem_waits, 1);
    waited();
    int value = -1;
    if (sem_getvalue(sem, &value) == 0 && value != 0)
        atomic_fetch_add(&held_while_open, 1);
    return result;
}

int
sem_post(sem_t *sem)
{
    ready();
    if (!in_dispatch && is_named(sem)) {
        atomic_fetch_add(&sem_posts, 1);
        posting();
    } else if (!in_dispatch) {
        atomic_fetch_add(&unnamed_posts, 1);
    }
    return real_sem_post(sem);
}

/* Dispatch semaphores. */

void *
dispatch_semaphore_create(long value)
{
    ready();
    atomic_store(&dispatch_created_value, value);
    return real_dispatch_semaphore_create(value);
}

long
dispatch_semaphore_wait(void *semaphore, unsigned long long timeout)
{
    ready();
    if (timeout != ~0ULL) /* DISPATCH_TIME_FOREVER */
        atomic_fetch_add(&dispatch_timed_waits, 1);
    in_dispatch = 1;
    long result = real_dispatch_semaphore_wait(semaphore, timeout);
    in_dispatch = 0;
    if (result == 0) {
        atomic_fetch_add(&dispatch_waits, 1);
        waited();
    }
    return result;
}

long
dispatch_semaphore_signal(void *semaphore)
{
    ready();
    atomic_fetch_add(&dispatch_signals, 1);
    posting();
    in_dispatch = 1;
    long result = real_dispatch_semaphore_signal(semaphore);
    in_dispatch = 0;
    return result;
}

void
dispatch_release(void *object)
{
    ready();
    atomic_store(&joined_at_release, atomic_load(&joined_count));
    real_dispatch_release(object);
}

/* Threads. */

/* What each thread was started with, in the slot of its creation: kept
   here rather than allocated, so that watching a thread's start costs it
   no call into the allocator. */
static struct start starts[max_threads];

static void *
timed(void *p)
{
    int slot = (int) ((struct start *) p - starts);
    long begin = micros_since_load();
    int cpu_begin = sched_getcpu();
    void *result = starts[slot].routine(starts[slot].arg);
    struct timespec cputime;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cputime);
    spans[slot].begin = begin;
    spans[slot].end = micros_since_load();
    spans[slot].cpu_begin = cpu_begin;
    spans[slot].cpu_end = sched_getcpu();
    spans[slot].cputime = cputime.tv_sec * 1000000L + cputime.tv_nsec / 1000;
    atomic_store(&spans[slot].done, 1);
    return result;
}

int
pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg)
{
    ready();
    int slot = atomic_fetch_add(&span_slots, 1);
    int err;
    if (slot < max_threads) {
        starts[slot].routine = routine;
        starts[slot].arg = arg;
        err = real_pthread_create(thread, attr, timed, &starts[slot]);
    } else {
        err = real_pthread_create(thread, attr, routine, arg);
    }
    if (err != 0)
        return err;
    int created_slot = atomic_fetch_add(&created_count, 1);
    if (created_slot < max_threads)
        created[created_slot] = *thread;
    return 0;
}

int
pthread_join(pthread_t thread, void **result)
{
    ready();
    int err = real_pthread_join(thread, result);
    if (err == 0) {
        int slot = atomic_fetch_add(&joined_count, 1);
        if (slot >= max_threads || !pthread_equal(created[slot], thread))
            atomic_fetch_add(&joined_out_of_order, 1);
    }
    return err;
}
