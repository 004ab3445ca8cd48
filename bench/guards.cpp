/* guards.cpp

   What one increment of a shared 32-bit counter costs under each kind of
   guard, and whether the guard by itself keeps every update.  Each case
   runs at 1, 2, 4 and 8 threads, at as many as the processors the run may
   use and at twice that:

       none      a relaxed load and a store of the value plus one, as
                 baretally makes them
       atomic    an indivisible fetch-and-add alone
       local     each thread counts in a variable of its own, which the
                 compiler keeps in a register, and adds its count to the
                 shared counter once, when the window closes: the cost of
                 the loop itself
       local_memory  the same, each thread's count in memory, a load and a
                 store an increment, in a cache line of its own
       local_adjacent  the same, the threads' counts side by side in one
                 array (a slot per thread, sixteen to a cache line)
       named     a named semaphore (sem_open) around a fetch-and-add, as
                 namedtally: its handle in the counter's cache line, as the
                 program has it; under a name of the benchmark's own,
                 removed right after it is opened
       named_apart  the same, the handle in a cache line of its own
       unnamed   an unnamed semaphore (sem_init) around a fetch-and-add
       dispatch  a dispatch semaphore, as dispatchtally (where it is built)
       mutex     a pthread mutex around a fetch-and-add (std::mutex locks
                 this same mutex)
       spin      a pthread spin lock around a fetch-and-add: a thread that
                 finds it taken tries again at once, never sleeping
       futex     a lock made on a futex directly: a word taken with a
                 compare-and-exchange, a thread that finds it taken
                 sleeping in FUTEX_WAIT until the holder's FUTEX_WAKE, as
                 the mutex and the semaphores do inside the C library
       NAME_plain  the same guard around the relaxed load and store of
                 none, so that only the guard can keep updates from being
                 lost
       syscall   one trivial system call (getppid), one thread: the cost of
                 entering the kernel, for comparison

   Every thread of a case runs for the whole of one measured window: the
   threads are started, wait together at a barrier, increment until the
   window closes (each at least once), and count what each did.  Each
   repetition is one window; every case reports, as counters:
       ns_per_increment  the window over all threads' increments: an
                  inverse throughput, not the time of one thread's increment
       thread_ns_per_increment  the window over one thread's increments
                  (on average): each thread's own time for one increment,
                  threads times ns_per_increment
       lost       the share of the increments made that the counter lacks
       on_cpu     the least share of the window that any thread of the case
                  spent on a processor (its own processor time, from
                  CLOCK_THREAD_CPUTIME_ID, over the window)
       processors_busy  all its threads' processor time over the window:
                  how many processors the case had, on average
       queued, queued_mean  the most, and the threads' mean, of the share
                  of the window that a thread was runnable but waiting for
                  a processor: its run-queue delay in its loop (the second
                  field of /proc/thread-self/schedstat), and the time from
                  the opening to its first look at it, when it came late:
                  the time that other work, or more threads than
                  processors, took from it
       slept      the threads' mean share of the window spent in their loop
                  neither on a processor nor runnable: asleep, in a futex
                  wait of the guard's own (or stopped); none in a thread
                  that made no voluntary context switch in its loop, where
                  that time is what interrupts and the hypervisor took
       vcsw, ivcsw  each thread's own voluntary and involuntary context
                  switches in the window, added up, per increment
       barrier_ns  how long after the last thread came to the barrier the
                  window opened (never less than 0)
   and the median, min and max of each over the repetitions.  Where the
   kernel has no /proc/thread-self/schedstat, queued, queued_mean and slept
   are left out.  With --count-futex, each thread also counts its own futex
   calls in the window through the kernel's perf events (the tracepoint
   syscalls:sys_enter_futex, those that wait and those that wake told apart
   by their operation), as futex_waits and futex_wakes per increment: a run
   of its own, since a system call's tracepoint slows every system call
   while it is counted.

       guards [--window=SECONDS] [--count-futex] [--progress=FILE]
              [benchmark options]   the benchmark; --progress adds a line to
                                    FILE as each window opens ("open") and
                                    as it closes ("window")
       guards --demo     each guard around the plain increment on two
                         threads that start together, once, with its total
*/
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>
#ifdef HAVE_DISPATCH
#include <dispatch/dispatch.h>
#endif

using Clock = std::chrono::steady_clock;

/* The counter and the named semaphore's handle share one cache line, as
   counter and semaphore do in namedtally; every other handle, and each
   guard itself, has a line of its own. */
static struct alignas(64) {
    std::atomic<std::int32_t> counter{0};
    sem_t *named_semaphore = nullptr;
} shared;
static std::atomic<std::int32_t> &counter = shared.counter;

alignas(64) static sem_t *named_apart;
alignas(64) static sem_t unnamed_semaphore;
alignas(64) static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
alignas(64) static pthread_spinlock_t spin;
/* The futex lock's word: 0 free, 1 taken with no thread asleep on it, 2
   taken with a thread that may be asleep on it. */
alignas(64) static std::atomic<std::uint32_t> futex_word{0};
static_assert(sizeof futex_word == sizeof(std::uint32_t), "a futex is a 32-bit word");
#ifdef HAVE_DISPATCH
alignas(64) static dispatch_semaphore_t dispatch_semaphore;
#endif
/* Set when the window opens, which every thread waits for once it is past
   the barrier, and when it closes, which every thread reads at every
   increment. */
alignas(64) static std::atomic<bool> window_open{false};
alignas(64) static std::atomic<bool> window_closed{false};

/* The guards, each a way in and a way out. */

static void
no_guard()
{
}

static void
take_named()
{
    sem_wait(shared.named_semaphore);
}

static void
give_named()
{
    sem_post(shared.named_semaphore);
}

static void
take_named_apart()
{
    sem_wait(named_apart);
}

static void
give_named_apart()
{
    sem_post(named_apart);
}

static void
take_unnamed()
{
    sem_wait(&unnamed_semaphore);
}

static void
give_unnamed()
{
    sem_post(&unnamed_semaphore);
}

#ifdef HAVE_DISPATCH
static void
take_dispatch()
{
    dispatch_semaphore_wait(dispatch_semaphore, DISPATCH_TIME_FOREVER);
}

static void
give_dispatch()
{
    dispatch_semaphore_signal(dispatch_semaphore);
}
#endif

static void
take_mutex()
{
    pthread_mutex_lock(&mutex);
}

static void
give_mutex()
{
    pthread_mutex_unlock(&mutex);
}

static void
take_spin()
{
    pthread_spin_lock(&spin);
}

static void
give_spin()
{
    pthread_spin_unlock(&spin);
}

static long
futex(std::atomic<std::uint32_t> *word, int op, std::uint32_t value)
{
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), op, value, nullptr, nullptr,
                   0);
}

/* The futex lock, a function call as the library's locks are, so that the
   loop around it is the same loop.  Taken at once when the word is 0;
   otherwise the word is set to 2, which tells the holder that a thread may
   sleep on it, and the thread sleeps while the word is still 2, trying
   again each time it is woken. */
[[gnu::noinline]] static void
take_futex()
{
    std::uint32_t seen = 0;
    if (futex_word.compare_exchange_strong(seen, 1, std::memory_order_acquire))
        return;
    if (seen != 2)
        seen = futex_word.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
        futex(&futex_word, FUTEX_WAIT_PRIVATE, 2);
        seen = futex_word.exchange(2, std::memory_order_acquire);
    }
}

/* Given back: a word that was 1 had no thread asleep on it; one that was 2
   is set to 0 and one sleeping thread is woken. */
[[gnu::noinline]] static void
give_futex()
{
    if (futex_word.fetch_sub(1, std::memory_order_release) != 1) {
        futex_word.store(0, std::memory_order_release);
        futex(&futex_word, FUTEX_WAKE_PRIVATE, 1);
    }
}

/* One increment: indivisible, or a plain load and store of the value plus
   one, which another thread's store can fall between. */
template <bool Plain>
static inline void
add_one()
{
    if constexpr (Plain) {
        std::int32_t value = counter.load(std::memory_order_relaxed);
        counter.store(value + 1, std::memory_order_relaxed);
    } else {
        counter.fetch_add(1);
    }
}

/* What one thread did in the window, in a cache line of its own: its
   increments, its own processor time and context switches in the window,
   how long it waited on a run queue in its loop and how long it slept
   there (where the kernel says), its futex calls where they are counted,
   when it came to the barrier and when it began its loop. */
struct alignas(64) Worker {
    std::uint64_t increments = 0;
    double cpu_seconds = 0;
    double queued_seconds = 0;
    double asleep_seconds = 0;
    long vcsw = 0, ivcsw = 0;
    std::uint64_t futex_waits = 0, futex_wakes = 0;
    int counters[2] = {-1, -1};
    Clock::time_point arrived;
    Clock::time_point began;
};

/* A thread's loop: one increment at a time until the window closes, and
   at least one, since a thread of a busy machine may not run at all before
   it does. */
using Loop = std::uint64_t (*)(int thread);

template <void (*Take)(), void (*Give)(), bool Plain>
static std::uint64_t
guarded(int)
{
    std::uint64_t made = 0;
    do {
        Take();
        add_one<Plain>();
        Give();
        made++;
    } while (!window_closed.load(std::memory_order_relaxed));
    return made;
}

/* Counting in a register: the loop's own cost. */
static std::uint64_t
local(int)
{
    std::uint64_t made = 0;
    do
        made++;
    while (!window_closed.load(std::memory_order_relaxed));
    counter.fetch_add(static_cast<std::int32_t>(made));
    return made;
}

/* Counting in memory: each thread's count a relaxed load and store in a
   cache line of its own, or in one array, sixteen to a line. */
static const int most_threads = 2048;
alignas(64) static std::atomic<std::uint32_t> own_lines[most_threads][16];
alignas(64) static std::atomic<std::uint32_t> adjacent_counts[most_threads];

/* Where a thread counts: the first slot of a line of its own, or its slot
   in the array. */
template <bool Adjacent>
static std::atomic<std::uint32_t> &
count_of(int thread)
{
    auto t = static_cast<size_t>(thread);
    if constexpr (Adjacent)
        return adjacent_counts[t];
    else
        return own_lines[t][0];
}

template <bool Adjacent>
static std::uint64_t
local_in_memory(int thread)
{
    std::atomic<std::uint32_t> &own = count_of<Adjacent>(thread);
    own.store(0, std::memory_order_relaxed);
    std::uint64_t made = 0;
    do {
        own.store(own.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        made++;
    } while (!window_closed.load(std::memory_order_relaxed));
    counter.fetch_add(static_cast<std::int32_t>(own.load(std::memory_order_relaxed)));
    return made;
}

static double window_seconds = 0.2;
static bool count_futex = false;
static int progress = -1;

/* The futex calls that wait and those that wake (linux/futex.h), each also
   with FUTEX_PRIVATE_FLAG, FUTEX_CLOCK_REALTIME or both, as filters of the
   tracepoint syscalls:sys_enter_futex. */
static std::string
futex_filter(const std::vector<int> &operations)
{
    std::string filter;
    for (int op : operations) {
        for (int flags : {0, FUTEX_PRIVATE_FLAG, FUTEX_CLOCK_REALTIME,
                          FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME}) {
            filter += filter.empty() ? "" : " || ";
            filter += "op == " + std::to_string(op | flags);
        }
    }
    return filter;
}

static long futex_tracepoint = -1;
static std::string waits_filter, wakes_filter;

/* A counter of the calling thread's futex calls that pass FILTER, stopped
   until it is started; -1, with errno set, when the kernel refuses it. */
static int
futex_counter(const std::string &filter)
{
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<std::uint64_t>(futex_tracepoint);
    attr.disabled = 1;
    auto fd =
        static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd == -1)
        return -1;
    if (ioctl(fd, PERF_EVENT_IOC_SET_FILTER, filter.c_str()) == -1) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

static std::uint64_t
count_read(int fd)
{
    std::uint64_t count = 0;
    if (read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
        std::perror("read of a futex counter");
        std::exit(1);
    }
    return count;
}

/* Both counters of this thread, opened, or the process ends with STATUS. */
static void
open_futex_counters(int fds[2], int status)
{
    fds[0] = futex_counter(waits_filter);
    fds[1] = futex_counter(wakes_filter);
    if (fds[0] == -1 || fds[1] == -1) {
        std::perror("guards: perf_event_open of syscalls:sys_enter_futex");
        std::exit(status);
    }
}

struct Run {
    Loop loop;
    int thread;
    Worker *worker;
    pthread_barrier_t *barrier;
};

static double
thread_cpu_seconds()
{
    struct timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/* Whether the kernel keeps each thread's run-queue delay: set once, before
   any window, from the main thread's own schedstat. */
static bool have_schedstat = false;

/* The calling thread's run-queue delay so far, in seconds: the second field
   of its schedstat (FD, opened on /proc/thread-self/schedstat), the time it
   was runnable but waiting for a processor.  Up to date whenever the thread
   reads it, since the thread is then on a processor: the kernel adds each
   wait as the wait ends. */
static double
queued_so_far(int fd)
{
    char text[96];
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    unsigned long long on_cpu = 0, waiting = 0;
    if (got <= 0) {
        std::perror("guards: read of /proc/thread-self/schedstat");
        std::exit(1);
    }
    text[got] = '\0';
    if (std::sscanf(text, "%llu %llu", &on_cpu, &waiting) != 2) {
        std::fprintf(stderr, "guards: /proc/thread-self/schedstat holds '%s', not two numbers\n",
                     text);
        std::exit(1);
    }
    return static_cast<double>(waiting) / 1e9;
}

/* One thread of a window: what it did from the moment it saw the window
   open to the moment it left its loop, in its own processor time, context
   switches and run-queue delay, and how much of that time it was
   neither on a processor nor waiting for one. */
static void *
run_thread(void *p)
{
    Run &run = *static_cast<Run *>(p);
    Worker &w = *run.worker;
    int fds[2] = {-1, -1};
    if (count_futex)
        open_futex_counters(fds, 1);
    int schedstat = -1;
    if (have_schedstat) {
        schedstat = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        if (schedstat == -1) {
            std::perror("guards: /proc/thread-self/schedstat");
            std::exit(1);
        }
    }
    w.arrived = Clock::now();
    pthread_barrier_wait(run.barrier);
    /* Watched with relaxed loads, then read once more to see what was done
       before it opened: a thread-sanitizing build takes a lock for each
       acquiring load, which so many of them could keep the opening store
       from ever taking. */
    while (!window_open.load(std::memory_order_relaxed)) {
    }
    window_open.load(std::memory_order_acquire);
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_THREAD, &before);
    /* The clock is read before the run-queue delay as the loop begins and
       after it as the loop ends, so that a wait between the two readings
       falls in the loop's time by the clock, never in the delay alone, and
       is not also counted as part of a late start. */
    w.began = Clock::now();
    double queued_before = have_schedstat ? queued_so_far(schedstat) : 0;
    double cpu_before = thread_cpu_seconds();
    if (count_futex) {
        ioctl(fds[0], PERF_EVENT_IOC_ENABLE, 0);
        ioctl(fds[1], PERF_EVENT_IOC_ENABLE, 0);
    }
    w.increments = run.loop(run.thread);
    if (count_futex) {
        ioctl(fds[0], PERF_EVENT_IOC_DISABLE, 0);
        ioctl(fds[1], PERF_EVENT_IOC_DISABLE, 0);
    }
    w.cpu_seconds = thread_cpu_seconds() - cpu_before;
    double queued_after = have_schedstat ? queued_so_far(schedstat) : 0;
    double looped = std::chrono::duration<double>(Clock::now() - w.began).count();
    getrusage(RUSAGE_THREAD, &after);
    w.vcsw = after.ru_nvcsw - before.ru_nvcsw;
    w.ivcsw = after.ru_nivcsw - before.ru_nivcsw;
    if (have_schedstat) {
        w.queued_seconds = queued_after - queued_before;
        /* The time neither on a processor nor waiting for one is sleep only
           in a thread that gave up its processor of its own accord, in a
           voluntary context switch.  In one that never did, it is time that
           interrupts and the hypervisor took from the thread, which the
           kernel counts neither as its own nor as a wait. */
        if (w.vcsw > 0)
            w.asleep_seconds = std::max(looped - w.cpu_seconds - w.queued_seconds, 0.0);
        close(schedstat);
    }
    if (count_futex) {
        w.futex_waits = count_read(fds[0]);
        w.futex_wakes = count_read(fds[1]);
        /* Closed once the window is over: closing a tracepoint's counter
           can take milliseconds. */
        w.counters[0] = fds[0];
        w.counters[1] = fds[1];
    }
    return nullptr;
}

/* A line added to the --progress file, where one was given. */
static void
say_progress(const char *line)
{
    auto length = static_cast<ssize_t>(std::strlen(line));
    if (progress != -1 && write(progress, line, static_cast<size_t>(length)) != length) {
        std::perror("guards: --progress");
        std::exit(1);
    }
}

/* One window: the threads wait together at a barrier with this one, which
   then opens the window (the threads, past the barrier, watch for it to
   open), closes it after window_seconds and waits for them all.  Its length
   is from the opening to the last thread's end, so that no thread's time
   in its loop falls outside it. */
struct Window {
    double seconds;
    Clock::time_point opened;
};

static Window
one_window(Loop loop, int threads, std::vector<Worker> &workers)
{
    counter.store(0);
    window_open.store(false);
    window_closed.store(false);
    workers.assign(static_cast<size_t>(threads), Worker{});
    std::vector<Run> runs(static_cast<size_t>(threads));
    std::vector<pthread_t> ids(static_cast<size_t>(threads));
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, static_cast<unsigned>(threads) + 1);
    for (int t = 0; t < threads; t++) {
        auto i = static_cast<size_t>(t);
        runs[i] = Run{loop, t, &workers[i], &barrier};
        int err = pthread_create(&ids[i], nullptr, run_thread, &runs[i]);
        if (err != 0) {
            std::fprintf(stderr, "pthread_create: %s\n", std::strerror(err));
            std::exit(1);
        }
    }
    pthread_barrier_wait(&barrier);
    Window window{0, Clock::now()};
    window_open.store(true, std::memory_order_release);
    say_progress("open\n");
    struct timespec length {};
    length.tv_sec = static_cast<time_t>(window_seconds);
    length.tv_nsec = static_cast<long>((window_seconds - static_cast<double>(length.tv_sec)) * 1e9);
    nanosleep(&length, nullptr);
    window_closed.store(true);
    for (pthread_t id : ids)
        pthread_join(id, nullptr);
    window.seconds = std::chrono::duration<double>(Clock::now() - window.opened).count();
    pthread_barrier_destroy(&barrier);
    for (const Worker &w : workers) {
        for (int fd : w.counters) {
            if (fd != -1)
                close(fd);
        }
    }
    say_progress("window\n");
    return window;
}

/* One repetition, one window; its counters are that window's, and the
   library gives their median, min and max over the repetitions. */
static void
measure(benchmark::State &state, Loop loop)
{
    int threads = static_cast<int>(state.range(0));
    std::vector<Worker> workers;
    Window window{};
    for (auto _ : state) {
        window = one_window(loop, threads, workers);
        state.SetIterationTime(window.seconds);
    }
    std::uint64_t made = 0;
    long vcsw = 0;
    long ivcsw = 0;
    std::uint64_t waits = 0;
    std::uint64_t wakes = 0;
    double least_cpu = workers[0].cpu_seconds;
    double all_cpu = 0;
    double most_queued = 0;
    double all_queued = 0;
    double all_slept = 0;
    Clock::time_point last_arrived = workers[0].arrived;
    for (const Worker &w : workers) {
        made += w.increments;
        vcsw += w.vcsw;
        ivcsw += w.ivcsw;
        waits += w.futex_waits;
        wakes += w.futex_wakes;
        least_cpu = std::min(least_cpu, w.cpu_seconds);
        all_cpu += w.cpu_seconds;
        /* A thread that saw the window open late was waiting for a
           processor all that while: woken from the barrier, or taken off
           its processor as it watched for the opening. */
        double late = std::max(std::chrono::duration<double>(w.began - window.opened).count(), 0.0);
        double queued = w.queued_seconds + late;
        most_queued = std::max(most_queued, queued);
        all_queued += queued;
        all_slept += w.asleep_seconds;
        last_arrived = std::max(last_arrived, w.arrived);
    }
    /* The counter wraps round at 32 bits, as the programs' does: the
       difference is taken in the counter's own arithmetic. */
    auto kept = static_cast<std::uint32_t>(counter.load());
    auto increments = static_cast<double>(made);
    /* The time per increment: the window over the increments made in it,
       as the library divides a rate by the manual time. */
    state.counters["ns_per_increment"] = benchmark::Counter(
        increments / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["thread_ns_per_increment"] = benchmark::Counter(
        increments / threads / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["increments"] = increments;
    state.counters["lost"] =
        static_cast<double>(static_cast<std::uint32_t>(made) - kept) / increments;
    state.counters["on_cpu"] = least_cpu / window.seconds;
    state.counters["processors_busy"] = all_cpu / window.seconds;
    if (have_schedstat) {
        state.counters["queued"] = most_queued / window.seconds;
        state.counters["queued_mean"] = all_queued / threads / window.seconds;
        state.counters["slept"] = all_slept / threads / window.seconds;
    }
    state.counters["vcsw"] = static_cast<double>(vcsw) / increments;
    state.counters["ivcsw"] = static_cast<double>(ivcsw) / increments;
    state.counters["barrier_ns"] =
        std::chrono::duration<double, std::nano>(window.opened - last_arrived).count();
    if (count_futex) {
        state.counters["futex_waits"] = static_cast<double>(waits) / increments;
        state.counters["futex_wakes"] = static_cast<double>(wakes) / increments;
    }
}

template <Loop L>
static void
bm_case(benchmark::State &state)
{
    measure(state, L);
}

static void
bm_syscall(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(syscall(SYS_getppid));
}

/* The cases, in the order of the tables: each with its name in a reader's
   words, and what it does. */
struct Case {
    const char *name;
    void (*function)(benchmark::State &);
    const char *label;
    const char *description;
};

static const Case cases[] = {
    {"none", bm_case<guarded<no_guard, no_guard, true>>, "no guard",
     "no guard: a relaxed load and a store of the value plus one, as baretally"},
    {"atomic", bm_case<guarded<no_guard, no_guard, false>>, "atomic fetch-and-add",
     "an atomic fetch-and-add alone, one indivisible instruction"},
    {"local", bm_case<local>, "each thread alone, in a register",
     "each thread counting in a register, added once at the end: the loop's own cost"},
    {"local_memory", bm_case<local_in_memory<false>>, "each thread alone, in memory",
     "each thread counting in memory, in a cache line of its own"},
    {"local_adjacent", bm_case<local_in_memory<true>>, "each thread alone, side by side",
     "each thread counting in memory, the counts side by side, 16 to a cache line"},
    {"mutex", bm_case<guarded<take_mutex, give_mutex, false>>, "mutex",
     "a pthread mutex (pthread_mutex_lock) around the fetch-and-add; std::mutex locks this "
     "same mutex"},
    {"spin", bm_case<guarded<take_spin, give_spin, false>>, "spin lock",
     "a spin lock (pthread_spin_lock) around the fetch-and-add: a thread that finds it taken "
     "tries again at once, never sleeping"},
    {"futex", bm_case<guarded<take_futex, give_futex, false>>, "futex lock",
     "a lock on a futex used directly, around the fetch-and-add: a thread that finds it taken "
     "sleeps in the kernel until the holder wakes it"},
    {"unnamed", bm_case<guarded<take_unnamed, give_unnamed, false>>, "unnamed semaphore",
     "an unnamed semaphore (sem_init) around the fetch-and-add"},
    {"named", bm_case<guarded<take_named, give_named, false>>, "named semaphore",
     "a named semaphore (sem_open) around the fetch-and-add, its handle in the counter's cache "
     "line, as namedtally"},
    {"named_apart", bm_case<guarded<take_named_apart, give_named_apart, false>>,
     "named semaphore, handle apart",
     "a named semaphore around the fetch-and-add, its handle in a cache line of its own"},
#ifdef HAVE_DISPATCH
    {"dispatch", bm_case<guarded<take_dispatch, give_dispatch, false>>, "dispatch semaphore",
     "a dispatch semaphore around the fetch-and-add, as dispatchtally"},
#endif
    {"mutex_plain", bm_case<guarded<take_mutex, give_mutex, true>>, "mutex, plain increment",
     "a mutex around the plain load and store"},
    {"spin_plain", bm_case<guarded<take_spin, give_spin, true>>, "spin lock, plain increment",
     "a spin lock around the plain load and store"},
    {"futex_plain", bm_case<guarded<take_futex, give_futex, true>>, "futex lock, plain increment",
     "the futex lock around the plain load and store"},
    {"unnamed_plain", bm_case<guarded<take_unnamed, give_unnamed, true>>,
     "unnamed semaphore, plain increment", "an unnamed semaphore around the plain load and store"},
    {"named_plain", bm_case<guarded<take_named, give_named, true>>,
     "named semaphore, plain increment", "a named semaphore around the plain load and store"},
#ifdef HAVE_DISPATCH
    {"dispatch_plain", bm_case<guarded<take_dispatch, give_dispatch, true>>,
     "dispatch semaphore, plain increment", "a dispatch semaphore around the plain load and store"},
#endif
};

static int processors = 0;

/* Over the repetitions, the least and the most besides the library's own
   mean, median and spread. */
static void
with_range(benchmark::internal::Benchmark *b)
{
    b->ComputeStatistics(
        "min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics(
        "max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
}

/* The numbers of threads: 1, 2, 4 and 8, the processors the run may use and
   twice that, each once, in order. */
static std::vector<int>
thread_counts()
{
    std::vector<int> counts{1, 2, 4, 8, processors, 2 * processors};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts;
}

/* Each case at every number of threads, one window a repetition. */
static void
register_case(const char *name, void (*function)(benchmark::State &))
{
    benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(name, function);
    b->ArgName("threads");
    for (int n : thread_counts())
        b->Arg(n);
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);
    with_range(b);
}

/* --demo: each guard around the plain increment, on two threads that start
   together at a barrier and each add 1 a million times, and what the
   counter kept.  Where nothing was lost, the line says why. */

static const int demo_increments = 1000000;
static pthread_barrier_t demo_barrier;
static Clock::time_point demo_began[2], demo_ended[2];

template <void (*Take)(), void (*Give)()>
static void *
demo_worker(void *arg)
{
    int thread = *static_cast<int *>(arg);
    pthread_barrier_wait(&demo_barrier);
    demo_began[thread] = Clock::now();
    for (int i = 0; i < demo_increments; i++) {
        Take();
        add_one<true>();
        Give();
    }
    demo_ended[thread] = Clock::now();
    return nullptr;
}

static bool
demo_run(const char *name, void *(*worker)(void *), bool guarded)
{
    counter.store(0);
    pthread_barrier_init(&demo_barrier, nullptr, 2);
    pthread_t threads[2];
    int numbers[2] = {0, 1};
    int started = 0;
    for (; started < 2; started++) {
        int err = pthread_create(&threads[started], nullptr, worker, &numbers[started]);
        if (err != 0) {
            std::fprintf(stderr, "pthread_create: %s\n", std::strerror(err));
            std::exit(1);
        }
    }
    for (int i = 0; i < started; i++)
        pthread_join(threads[i], nullptr);
    pthread_barrier_destroy(&demo_barrier);
    std::int32_t total = counter.load();
    std::int32_t lost = 2 * demo_increments - total;
    std::printf("  %-19s total %7d   lost %7d", name, total, lost);
    /* The spans of the two loops, by the clock: the threads met when each
       began before the other ended. */
    if (!guarded && lost == 0) {
        bool met = demo_began[0] < demo_ended[1] && demo_began[1] < demo_ended[0];
        if (!met)
            std::printf("   (the threads never ran at once this time)");
        else if (processors == 1)
            std::printf("   (one processor: no turn ended between a load and its store)");
        else
            std::printf("   (no store fell between the other's load and store this time)");
    }
    std::printf("\n");
    return true;
}

static int
demo()
{
    demo_run("no guard", demo_worker<no_guard, no_guard>, false);
    demo_run("named semaphore", demo_worker<take_named, give_named>, true);
    demo_run("unnamed semaphore", demo_worker<take_unnamed, give_unnamed>, true);
#ifdef HAVE_DISPATCH
    demo_run("dispatch semaphore", demo_worker<take_dispatch, give_dispatch>, true);
#endif
    demo_run("mutex", demo_worker<take_mutex, give_mutex>, true);
    return 0;
}

/* A named semaphore at 1 under a name of the benchmark's own, which goes at
   once: the semaphore lives on through its handle, and a killed run leaves
   nothing behind. */
static sem_t *
private_named_semaphore(const char *which)
{
    std::string name = "/syncdemos-guards-" + std::to_string(getpid()) + "-" + which;
    sem_t *sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
    if (sem == SEM_FAILED) {
        std::perror("sem_open");
        std::exit(1);
    }
    sem_unlink(name.c_str());
    return sem;
}

/* The tracepoint's number, from tracefs; -1 where it can't be read. */
static long
read_futex_tracepoint()
{
    for (const char *path : {"/sys/kernel/tracing/events/syscalls/sys_enter_futex/id",
                             "/sys/kernel/debug/tracing/events/syscalls/sys_enter_futex/id"}) {
        FILE *f = std::fopen(path, "r");
        if (f == nullptr)
            continue;
        long id = -1;
        if (std::fscanf(f, "%ld", &id) != 1)
            id = -1;
        std::fclose(f);
        if (id >= 0)
            return id;
    }
    return -1;
}

/* The counters tried on calls whose kinds are known (and where the kernel
   refuses them, the process ends with 77, as one that can't count here): one wait that returns
   at once, since the word does not hold what it names, and two wakes of a
   word that no thread waits on.  What they counted goes into the results,
   so that a reader (and a test) sees that waits are counted as waits. */
static std::string
futex_counters_checked()
{
    int fds[2];
    open_futex_counters(fds, 77);
    ioctl(fds[0], PERF_EVENT_IOC_ENABLE, 0);
    ioctl(fds[1], PERF_EVENT_IOC_ENABLE, 0);
    std::uint32_t word = 0;
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    ioctl(fds[0], PERF_EVENT_IOC_DISABLE, 0);
    ioctl(fds[1], PERF_EVENT_IOC_DISABLE, 0);
    std::string said = "1 wait and 2 wakes made, counted as " + std::to_string(count_read(fds[0])) +
                       " waits and " + std::to_string(count_read(fds[1])) + " wakes";
    /* Left open: while the tracepoint has a counter, the threads' own
       counters open in microseconds, not the milliseconds of the first. */
    return said;
}

/* How far apart two threads' counts are, in bytes, where local_memory and
   local_adjacent keep them. */
template <bool Adjacent>
static std::string
bytes_apart()
{
    auto first = reinterpret_cast<std::uintptr_t>(&count_of<Adjacent>(0));
    auto second = reinterpret_cast<std::uintptr_t>(&count_of<Adjacent>(1));
    return std::to_string(second - first);
}

int
main(int argc, char *argv[])
{
    bool demo_mode = argc == 2 && std::strcmp(argv[1], "--demo") == 0;
    /* Taken out before the library sees the arguments. */
    for (int i = 1; i < argc; i++) {
        bool ours = true;
        if (std::strncmp(argv[i], "--window=", 9) == 0) {
            char *end = nullptr;
            window_seconds = std::strtod(argv[i] + 9, &end);
            if (*end != '\0' || !(window_seconds > 0 && window_seconds <= 60)) {
                std::fprintf(stderr,
                             "guards: --window takes seconds, more than 0 and at most 60\n");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--count-futex") == 0) {
            count_futex = true;
        } else if (std::strncmp(argv[i], "--progress=", 11) == 0) {
            progress = open(argv[i] + 11, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (progress == -1) {
                std::perror(argv[i] + 11);
                return 2;
            }
        } else {
            ours = false;
        }
        if (ours) {
            for (int j = i; j < argc; j++)
                argv[j] = argv[j + 1];
            argc--;
            i--;
        }
    }
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        processors = CPU_COUNT(&cpus);
    if (2 * processors > most_threads) {
        std::fprintf(stderr, "guards: more than %d processors\n", most_threads / 2);
        return 1;
    }
    std::string futex_check;
    if (count_futex) {
        futex_tracepoint = read_futex_tracepoint();
        if (futex_tracepoint == -1) {
            std::fprintf(stderr, "guards: --count-futex needs tracefs, to find the tracepoint "
                                 "syscalls:sys_enter_futex\n");
            return 77;
        }
        waits_filter = futex_filter({FUTEX_WAIT, FUTEX_WAIT_BITSET});
        wakes_filter = futex_filter({FUTEX_WAKE, FUTEX_WAKE_BITSET});
        futex_check = futex_counters_checked();
    }

    shared.named_semaphore = private_named_semaphore("named");
    named_apart = private_named_semaphore("apart");
    if (sem_init(&unnamed_semaphore, 0, 1) == -1) {
        std::perror("sem_init");
        return 1;
    }
    int err = pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
    if (err != 0) {
        std::fprintf(stderr, "pthread_spin_init: %s\n", std::strerror(err));
        return 1;
    }
    int probe = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (probe != -1) {
        have_schedstat = true;
        close(probe);
    }
#ifdef HAVE_DISPATCH
    dispatch_semaphore = dispatch_semaphore_create(1);
    if (dispatch_semaphore == nullptr) {
        std::fprintf(stderr, "dispatch_semaphore_create failed\n");
        return 1;
    }
#endif

    int status = 0;
    if (demo_mode) {
        status = demo();
    } else {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::AddCustomContext("processors", std::to_string(processors));
        benchmark::AddCustomContext("window_seconds", std::to_string(window_seconds));
        std::string counts;
        for (int n : thread_counts())
            counts += std::string(counts.empty() ? "" : " ") + std::to_string(n);
        benchmark::AddCustomContext("threads", counts);
        benchmark::AddCustomContext("local_memory.bytes_apart", bytes_apart<false>());
        benchmark::AddCustomContext("local_adjacent.bytes_apart", bytes_apart<true>());
        if (count_futex)
            benchmark::AddCustomContext("futex_check", futex_check);

        std::string names;
        for (const Case &c : cases) {
            register_case(c.name, c.function);
            benchmark::AddCustomContext(std::string("guard.") + c.name, c.description);
            benchmark::AddCustomContext(std::string("label.") + c.name, c.label);
            names += std::string(names.empty() ? "" : " ") + c.name;
        }
        benchmark::AddCustomContext("cases", names + " syscall");
        benchmark::AddCustomContext("guard.syscall", "one system call (getppid), one thread");
        benchmark::AddCustomContext("label.syscall", "one system call");
        benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark("syscall", bm_syscall);
        b->UseRealTime()->Unit(benchmark::kNanosecond);
        with_range(b);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }

    sem_close(shared.named_semaphore);
    sem_close(named_apart);
    sem_destroy(&unnamed_semaphore);
    pthread_spin_destroy(&spin);
#ifdef HAVE_DISPATCH
    dispatch_release(dispatch_semaphore);
#endif
    return status;
}
