/* guards.cpp

   What one increment of a shared 32-bit counter costs under each kind of
   guard, the way the programs make it, and how that cost grows as more
   threads contend for the guard.  Each case runs at 1, 2, 4 and 8 threads
   and reports the wall time per increment (all threads' increments over the
   run's wall time):

       none      a relaxed load and store, as baretally makes them; it also
                 reports the share of increments that were lost
       atomic    an indivisible fetch-and-add alone
       named     a named semaphore (sem_open) around a fetch-and-add, as
                 namedtally; under a name of the benchmark's own, removed
                 right after it is opened so that nothing is left behind
       unnamed   an unnamed semaphore (sem_init) around a fetch-and-add
       dispatch  a dispatch semaphore, as dispatchtally (where it is built)
       mutex     a pthread mutex around a fetch-and-add

   With more threads than processors, the figures measure the scheduler as
   much as the guard; the processors that the run had are in the context.
*/
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string>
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

/* Thread 0 clears the counter before the threads start together. */
static void
start_run(const benchmark::State &state)
{
    if (state.thread_index() == 0)
        counter.store(0);
}

static void
bm_none(benchmark::State &state)
{
    start_run(state);
    for (auto _ : state) {
        std::int32_t value = counter.load(std::memory_order_relaxed);
        counter.store(value + 1, std::memory_order_relaxed);
    }
    /* Every thread has left its loop here (the loop ends on a barrier), and
       each made the same number of increments. */
    if (state.thread_index() == 0) {
        double made = static_cast<double>(state.iterations()) * state.threads();
        state.counters["lost"] = 1.0 - static_cast<double>(counter.load()) / made;
    }
}

static void
bm_atomic(benchmark::State &state)
{
    start_run(state);
    for (auto _ : state)
        counter.fetch_add(1);
}

/* A named or an unnamed semaphore: the same calls on another handle. */
static void
bm_semaphore(benchmark::State &state, sem_t *semaphore)
{
    start_run(state);
    for (auto _ : state) {
        sem_wait(semaphore);
        counter.fetch_add(1);
        sem_post(semaphore);
    }
}

#ifdef HAVE_DISPATCH
static void
bm_dispatch(benchmark::State &state)
{
    start_run(state);
    for (auto _ : state) {
        dispatch_semaphore_wait(dispatch_semaphore, DISPATCH_TIME_FOREVER);
        counter.fetch_add(1);
        dispatch_semaphore_signal(dispatch_semaphore);
    }
}
#endif

static void
bm_mutex(benchmark::State &state)
{
    start_run(state);
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        counter.fetch_add(1);
        pthread_mutex_unlock(&mutex);
    }
}

/* Each guard at 1, 2, 4 and 8 threads, in wall time per increment.  The
   function is called with the state and the extra arguments, if any. */
template <typename... Args>
static void
register_guard(const char *name, void (*function)(benchmark::State &, Args...), Args... args)
{
    benchmark::RegisterBenchmark(name, function, args...)
        ->ThreadRange(1, 8)
        ->UseRealTime()
        ->Unit(benchmark::kNanosecond);
}

int
main(int argc, char *argv[])
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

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

    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        benchmark::AddCustomContext("processors", std::to_string(CPU_COUNT(&cpus)));

    register_guard("none", bm_none);
    register_guard("atomic", bm_atomic);
    register_guard("named", bm_semaphore, named_semaphore);
    register_guard("unnamed", bm_semaphore, &unnamed_semaphore);
#ifdef HAVE_DISPATCH
    register_guard("dispatch", bm_dispatch);
#endif
    register_guard("mutex", bm_mutex);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    sem_close(named_semaphore);
    sem_destroy(&unnamed_semaphore);
#ifdef HAVE_DISPATCH
    dispatch_release(dispatch_semaphore);
#endif
    return 0;
}
