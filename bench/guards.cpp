/* guards.cpp

   What one increment of a shared 32-bit counter costs under each kind of
   guard, and whether the guard by itself keeps every update.  Each case
   runs at 1, 2, 4 and 8 threads (and at the number of processors the run
   may use, when that is another number):

       none      a relaxed load and a store of the value plus one, as
                 baretally makes them
       atomic    an indivisible fetch-and-add alone
       local     each thread counts in a variable of its own and adds its
                 count to the shared counter once, when its loop ends
       local_adjacent  the same, with the threads' own counts side by side
                 in one array, and so in one cache line
       named     a named semaphore (sem_open) around a fetch-and-add, as
                 namedtally; under a name of the benchmark's own, removed
                 right after it is opened so that nothing is left behind
       unnamed   an unnamed semaphore (sem_init) around a fetch-and-add
       dispatch  a dispatch semaphore, as dispatchtally (where it is built)
       mutex     a pthread mutex around a fetch-and-add
       NAME_plain  the same guard around the relaxed load and store of
                 none, so that only the guard can keep updates from being
                 lost
       syscall   one trivial system call (getppid), one thread: the cost of
                 entering the kernel, for comparison

   Besides the library's time, every case reports (as counters):
       lost       the share of the increments made that the counter lacks
       wall_ns    the whole run's wall time, from all threads starting
                  together to all of them done, over all threads' increments
       vcsw, ivcsw  voluntary and involuntary context switches per increment

       guards [--iterations=N] [benchmark options]   the benchmark
       guards --demo                                 each guard around the
                 plain increment on two threads, once, with its total

   --iterations fixes the number of iterations of every case (one run
   each), so that counts taken from outside (perf) can be divided by it.
*/
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef HAVE_DISPATCH
#include <dispatch/dispatch.h>
#endif

static std::atomic<std::int32_t> counter{0};

static sem_t *named_semaphore;
static sem_t unnamed_semaphore;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
#ifdef HAVE_DISPATCH
static dispatch_semaphore_t dispatch_semaphore;
#endif

/* The guards, each a way in and a way out. */

static void
no_guard()
{
}

static void
take_named()
{
    sem_wait(named_semaphore);
}

static void
give_named()
{
    sem_post(named_semaphore);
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

/* The counters that every case reports, from one thread's view of the run:
   thread 0 gives the run's share lost and wall time, every thread its own
   context switches (the library adds up each counter over the threads). */
static void
report(benchmark::State &state, std::chrono::steady_clock::duration wall, const rusage &before)
{
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    double made = static_cast<double>(state.iterations()) * state.threads();
    state.counters["vcsw"] = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / made;
    state.counters["ivcsw"] = static_cast<double>(after.ru_nivcsw - before.ru_nivcsw) / made;
    if (state.thread_index() == 0) {
        /* The counter wraps round at 32 bits, as the programs' does, and a
           fast case makes more increments than that: the difference is
           taken in the counter's own arithmetic. */
        auto expected = static_cast<std::uint32_t>(state.iterations() * state.threads());
        auto kept = static_cast<std::uint32_t>(counter.load());
        state.counters["lost"] = static_cast<double>(expected - kept) / made;
        state.counters["wall_ns"] =
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()) /
            made;
    }
}

/* The threads start their loops together and leave them together: the
   library holds each at a barrier on the way in and on the way out, so the
   time between the two, on any thread, is the whole run's. */
template <void (*Take)(), void (*Give)(), bool Plain>
static void
bm_guarded(benchmark::State &state)
{
    if (state.thread_index() == 0)
        counter.store(0);
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    auto it = state.begin();
    auto start = std::chrono::steady_clock::now();
    for (auto end = state.end(); it != end; ++it) {
        Take();
        add_one<Plain>();
        Give();
    }
    report(state, std::chrono::steady_clock::now() - start, before);
}

static std::atomic<int> threads_added{0};

static void
bm_local(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        counter.store(0);
        threads_added.store(0);
    }
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    std::uint32_t own = 0; /* past 2^31 increments it wraps, as the counter does */
    auto it = state.begin();
    auto start = std::chrono::steady_clock::now();
    for (auto end = state.end(); it != end; ++it) {
        own++;
        benchmark::DoNotOptimize(own);
    }
    /* Each thread adds its count once, after the loops; thread 0 reads the
       total once every thread has added its own. */
    counter.fetch_add(static_cast<std::int32_t>(own));
    threads_added.fetch_add(1);
    if (state.thread_index() == 0)
        while (threads_added.load() < state.threads())
            sched_yield();
    report(state, std::chrono::steady_clock::now() - start, before);
}

/* As local, but each thread's own count is an element of one small array,
   aligned so that all sixteen share one 64-byte cache line: each thread
   writes only its own element, yet the line goes back and forth between
   the processors. */
alignas(64) static std::atomic<std::uint32_t> adjacent_counts[16];

static void
bm_local_adjacent(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        counter.store(0);
        threads_added.store(0);
    }
    std::atomic<std::uint32_t> &own = adjacent_counts[state.thread_index() % 16];
    own.store(0, std::memory_order_relaxed);
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    auto it = state.begin();
    auto start = std::chrono::steady_clock::now();
    for (auto end = state.end(); it != end; ++it)
        own.store(own.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    counter.fetch_add(static_cast<std::int32_t>(own.load(std::memory_order_relaxed)));
    threads_added.fetch_add(1);
    if (state.thread_index() == 0)
        while (threads_added.load() < state.threads())
            sched_yield();
    report(state, std::chrono::steady_clock::now() - start, before);
}

static void
bm_syscall(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(syscall(SYS_getppid));
}

static long fixed_iterations = 0;
static int processors = 0;

/* Each guard at 1, 2, 4 and 8 threads, and at the processors the run may
   use; wall time per increment as the library measures it. */
static void
register_case(const char *name, void (*function)(benchmark::State &))
{
    benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(name, function);
    b->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kNanosecond);
    if (processors != 1 && processors != 2 && processors != 4 && processors != 8)
        b->Threads(processors);
    if (fixed_iterations > 0)
        b->Iterations(fixed_iterations);
}

/* --demo: each guard around the plain increment, on two threads that each
   add 1 a million times, and what the counter kept. */

static const int demo_increments = 1000000;

template <void (*Take)(), void (*Give)()>
static void *
demo_worker(void *arg)
{
    (void) arg;
    for (int i = 0; i < demo_increments; i++) {
        Take();
        add_one<true>();
        Give();
    }
    return nullptr;
}

static bool
demo_run(const char *name, void *(*worker)(void *) )
{
    counter.store(0);
    pthread_t threads[2];
    int started = 0;
    for (; started < 2; started++) {
        int err = pthread_create(&threads[started], nullptr, worker, nullptr);
        if (err != 0) {
            std::fprintf(stderr, "pthread_create: %s\n", std::strerror(err));
            break;
        }
    }
    for (int i = 0; i < started; i++)
        pthread_join(threads[i], nullptr);
    if (started < 2)
        return false;
    std::int32_t total = counter.load();
    std::printf("  %-19s total %7d   lost %7d\n", name, total, 2 * demo_increments - total);
    return true;
}

static int
demo()
{
    bool ok = demo_run("no guard", demo_worker<no_guard, no_guard>) &&
              demo_run("named semaphore", demo_worker<take_named, give_named>) &&
              demo_run("unnamed semaphore", demo_worker<take_unnamed, give_unnamed>) &&
#ifdef HAVE_DISPATCH
              demo_run("dispatch semaphore", demo_worker<take_dispatch, give_dispatch>) &&
#endif
              demo_run("mutex", demo_worker<take_mutex, give_mutex>);
    return ok ? 0 : 1;
}

int
main(int argc, char *argv[])
{
    bool demo_mode = argc == 2 && std::strcmp(argv[1], "--demo") == 0;
    /* Taken out before the library sees the arguments. */
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
            fixed_iterations = std::atol(argv[i] + 13);
            for (int j = i; j < argc; j++)
                argv[j] = argv[j + 1];
            argc--;
            i--;
        }
    }

    /* The name is the benchmark's own and goes at once: the semaphore lives
       on through its handle, and a killed run leaves nothing behind. */
    std::string name = "/syncdemos-guards-" + std::to_string(getpid());
    named_semaphore = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
    if (named_semaphore == SEM_FAILED) {
        std::perror("sem_open");
        return 1;
    }
    sem_unlink(name.c_str());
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
        cpu_set_t cpus;
        if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
            processors = CPU_COUNT(&cpus);
        benchmark::AddCustomContext("processors", std::to_string(processors));

        register_case("none", bm_guarded<no_guard, no_guard, true>);
        register_case("atomic", bm_guarded<no_guard, no_guard, false>);
        register_case("local", bm_local);
        register_case("local_adjacent", bm_local_adjacent);
        register_case("named", bm_guarded<take_named, give_named, false>);
        register_case("named_plain", bm_guarded<take_named, give_named, true>);
        register_case("unnamed", bm_guarded<take_unnamed, give_unnamed, false>);
        register_case("unnamed_plain", bm_guarded<take_unnamed, give_unnamed, true>);
#ifdef HAVE_DISPATCH
        register_case("dispatch", bm_guarded<take_dispatch, give_dispatch, false>);
        register_case("dispatch_plain", bm_guarded<take_dispatch, give_dispatch, true>);
#endif
        register_case("mutex", bm_guarded<take_mutex, give_mutex, false>);
        register_case("mutex_plain", bm_guarded<take_mutex, give_mutex, true>);
        benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark("syscall", bm_syscall);
        b->UseRealTime()->Unit(benchmark::kNanosecond);
        if (fixed_iterations > 0)
            b->Iterations(fixed_iterations);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }

    sem_close(named_semaphore);
    sem_destroy(&unnamed_semaphore);
#ifdef HAVE_DISPATCH
    dispatch_release(dispatch_semaphore);
#endif
    return status;
}
