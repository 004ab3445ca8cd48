/* guards.cpp

   What one increment of a shared 32-bit counter costs under each kind of
   guard, and whether the guard by itself keeps every update.  Each case
   runs at 1, 2, 4 and 8 threads (and at the number of processors the run
   may use, when that is another number):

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
       mutex     a pthread mutex around a fetch-and-add
       NAME_plain  the same guard around the relaxed load and store of
                 none, so that only the guard can keep updates from being
                 lost
       syscall   one trivial system call (getppid), one thread: the cost of
                 entering the kernel, for comparison

   Every thread of a case runs for the whole of one measured window: the
   threads are started, wait together at a barrier, increment until the
   window closes (each at least once), and count what each did.  Each
   repetition is one window; besides the time per increment
   (ns_per_increment, the window over all threads' increments) every case
   reports, as counters:
       lost       the share of the increments made that the counter lacks
       overlap    the share of the window in which every thread was in its
                  loop (1 when all started and stopped with the window)
       vcsw, ivcsw  voluntary and involuntary context switches per increment
   and the median, min and max of each over the repetitions.

       guards [--window=SECONDS] [benchmark options]   the benchmark
       guards --demo     each guard around the plain increment on two
                         threads that start together, once, with its total
*/
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string>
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
#ifdef HAVE_DISPATCH
alignas(64) static dispatch_semaphore_t dispatch_semaphore;
#endif
/* Set when the window closes; read by every thread at every increment. */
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

/* What one thread did in the window, in a cache line of its own. */
struct alignas(64) Worker {
    std::uint64_t increments = 0;
    Clock::time_point began, ended;
    long vcsw = 0, ivcsw = 0;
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
alignas(64) static std::atomic<std::uint32_t> own_lines[1024][16];
static std::unique_ptr<std::atomic<std::uint32_t>[]> adjacent_counts;

template <bool Adjacent>
static std::uint64_t
local_in_memory(int thread)
{
    std::atomic<std::uint32_t> &own =
        Adjacent ? adjacent_counts[static_cast<size_t>(thread)] : own_lines[thread][0];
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

struct Run {
    Loop loop;
    int thread;
    Worker *worker;
    pthread_barrier_t *barrier;
};

static void *
run_thread(void *p)
{
    Run &run = *static_cast<Run *>(p);
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_THREAD, &before);
    pthread_barrier_wait(run.barrier);
    run.worker->began = Clock::now();
    run.worker->increments = run.loop(run.thread);
    run.worker->ended = Clock::now();
    getrusage(RUSAGE_THREAD, &after);
    run.worker->vcsw = after.ru_nvcsw - before.ru_nvcsw;
    run.worker->ivcsw = after.ru_nivcsw - before.ru_nivcsw;
    return nullptr;
}

/* One window: the threads start together at a barrier with this one, which
   closes the window after window_seconds and waits for them all. */
static bool
one_window(Loop loop, int threads, std::vector<Worker> &workers, double *seconds)
{
    counter.store(0);
    window_closed.store(false);
    adjacent_counts = std::make_unique<std::atomic<std::uint32_t>[]>(static_cast<size_t>(threads));
    workers.assign(static_cast<size_t>(threads), Worker{});
    std::vector<Run> runs(static_cast<size_t>(threads));
    std::vector<pthread_t> ids(static_cast<size_t>(threads));
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, static_cast<unsigned>(threads) + 1);
    for (int t = 0; t < threads; t++) {
        auto i = static_cast<size_t>(t);
        runs[i] = Run{loop, t, &workers[i], &barrier};
        if (pthread_create(&ids[i], nullptr, run_thread, &runs[i]) != 0) {
            std::perror("pthread_create");
            std::exit(1);
        }
    }
    pthread_barrier_wait(&barrier);
    Clock::time_point opened = Clock::now();
    struct timespec window {};
    window.tv_sec = static_cast<time_t>(window_seconds);
    window.tv_nsec = static_cast<long>((window_seconds - static_cast<double>(window.tv_sec)) * 1e9);
    nanosleep(&window, nullptr);
    window_closed.store(true);
    for (pthread_t id : ids)
        pthread_join(id, nullptr);
    *seconds = std::chrono::duration<double>(Clock::now() - opened).count();
    pthread_barrier_destroy(&barrier);
    return true;
}

static void
measure(benchmark::State &state, Loop loop)
{
    int threads = static_cast<int>(state.range(0));
    std::vector<Worker> workers;
    std::uint64_t increments = 0;
    double lost = 0;
    double overlap = 0;
    long vcsw = 0;
    long ivcsw = 0;
    for (auto _ : state) {
        double seconds = 0;
        one_window(loop, threads, workers, &seconds);
        state.SetIterationTime(seconds);
        std::uint64_t made = 0;
        Clock::time_point first_began = workers[0].began, last_began = workers[0].began;
        Clock::time_point first_ended = workers[0].ended, last_ended = workers[0].ended;
        for (const Worker &w : workers) {
            made += w.increments;
            vcsw += w.vcsw;
            ivcsw += w.ivcsw;
            first_began = std::min(first_began, w.began);
            last_began = std::max(last_began, w.began);
            first_ended = std::min(first_ended, w.ended);
            last_ended = std::max(last_ended, w.ended);
        }
        increments += made;
        /* The counter wraps round at 32 bits, as the programs' does: the
           difference is taken in the counter's own arithmetic. */
        auto kept = static_cast<std::uint32_t>(counter.load());
        lost += static_cast<double>(static_cast<std::uint32_t>(made) - kept) /
                static_cast<double>(made);
        double all = std::chrono::duration<double>(last_ended - first_began).count();
        double together = std::chrono::duration<double>(first_ended - last_began).count();
        overlap += all > 0 ? std::max(0.0, together) / all : 0;
    }
    auto n = static_cast<double>(state.iterations());
    auto made = static_cast<double>(increments);
    /* The time per increment: the windows' time over the increments made in
       them, as the library divides a rate by the manual time. */
    state.counters["ns_per_increment"] =
        benchmark::Counter(made / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["increments"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
    state.counters["lost"] = lost / n;
    state.counters["overlap"] = overlap / n;
    state.counters["vcsw"] = static_cast<double>(vcsw) / made;
    state.counters["ivcsw"] = static_cast<double>(ivcsw) / made;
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

/* The cases, in the order of the tables, with what each does. */
struct Case {
    const char *name;
    void (*function)(benchmark::State &);
    const char *description;
};

static const Case cases[] = {
    {"none", bm_case<guarded<no_guard, no_guard, true>>,
     "no guard: a relaxed load and a store of the value plus one, as baretally"},
    {"atomic", bm_case<guarded<no_guard, no_guard, false>>, "an atomic fetch-and-add alone"},
    {"local", bm_case<local>,
     "each thread counting in a register, added once at the end: the loop's own cost"},
    {"local_memory", bm_case<local_in_memory<false>>,
     "each thread counting in memory, in a cache line of its own"},
    {"local_adjacent", bm_case<local_in_memory<true>>,
     "each thread counting in memory, the counts side by side, 16 to a cache line"},
    {"named", bm_case<guarded<take_named, give_named, false>>,
     "a named semaphore around the fetch-and-add, its handle in the counter's cache line"},
    {"named_apart", bm_case<guarded<take_named_apart, give_named_apart, false>>,
     "a named semaphore around the fetch-and-add, its handle in a cache line of its own"},
    {"named_plain", bm_case<guarded<take_named, give_named, true>>,
     "a named semaphore around the plain load and store"},
    {"unnamed", bm_case<guarded<take_unnamed, give_unnamed, false>>,
     "an unnamed semaphore around the fetch-and-add"},
    {"unnamed_plain", bm_case<guarded<take_unnamed, give_unnamed, true>>,
     "an unnamed semaphore around the plain load and store"},
#ifdef HAVE_DISPATCH
    {"dispatch", bm_case<guarded<take_dispatch, give_dispatch, false>>,
     "a dispatch semaphore around the fetch-and-add"},
    {"dispatch_plain", bm_case<guarded<take_dispatch, give_dispatch, true>>,
     "a dispatch semaphore around the plain load and store"},
#endif
    {"mutex", bm_case<guarded<take_mutex, give_mutex, false>>, "a mutex around the fetch-and-add"},
    {"mutex_plain", bm_case<guarded<take_mutex, give_mutex, true>>,
     "a mutex around the plain load and store"},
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

/* Each case at 1, 2, 4 and 8 threads and at the processors the run may
   use, one window a repetition. */
static void
register_case(const char *name, void (*function)(benchmark::State &))
{
    benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(name, function);
    b->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8);
    if (processors != 1 && processors != 2 && processors != 4 && processors != 8)
        b->Arg(processors);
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
    if (!guarded && lost == 0) {
        bool met = demo_began[0] < demo_ended[1] && demo_began[1] < demo_ended[0];
        if (processors == 1)
            std::printf("   (one processor: the threads took turns and never ran at once)");
        else if (!met)
            std::printf("   (the threads never ran at once this time)");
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

int
main(int argc, char *argv[])
{
    bool demo_mode = argc == 2 && std::strcmp(argv[1], "--demo") == 0;
    /* Taken out before the library sees the arguments. */
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--window=", 9) == 0) {
            char *end = nullptr;
            window_seconds = std::strtod(argv[i] + 9, &end);
            if (*end != '\0' || !(window_seconds > 0 && window_seconds <= 60)) {
                std::fprintf(stderr,
                             "guards: --window takes seconds, more than 0 and at most 60\n");
                return 2;
            }
            for (int j = i; j < argc; j++)
                argv[j] = argv[j + 1];
            argc--;
            i--;
        }
    }
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        processors = CPU_COUNT(&cpus);
    if (processors > 1024) {
        std::fprintf(stderr, "guards: more than 1024 processors\n");
        return 1;
    }

    shared.named_semaphore = private_named_semaphore("named");
    named_apart = private_named_semaphore("apart");
    if (sem_init(&unnamed_semaphore, 0, 1) == -1) {
        std::perror("sem_init");
        return 1;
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

        std::string names;
        for (const Case &c : cases) {
            register_case(c.name, c.function);
            benchmark::AddCustomContext(std::string("guard.") + c.name, c.description);
            names += std::string(names.empty() ? "" : " ") + c.name;
        }
        benchmark::AddCustomContext("cases", names + " syscall");
        benchmark::AddCustomContext("guard.syscall", "one system call (getppid), one thread");
        benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark("syscall", bm_syscall);
        b->UseRealTime()->Unit(benchmark::kNanosecond);
        with_range(b);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }

    sem_close(shared.named_semaphore);
    sem_close(named_apart);
    sem_destroy(&unnamed_semaphore);
#ifdef HAVE_DISPATCH
    dispatch_release(dispatch_semaphore);
#endif
    return status;
}
