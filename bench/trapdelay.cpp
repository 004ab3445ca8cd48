/* trapdelay.cpp

   A probe for bench/trap-delay: how long after an access to a watched
   variable perf stamps its record, and how long the thread then waits to
   go on.  One thread stores to `watched` COUNT times, reading
   CLOCK_MONOTONIC (clock_gettime) just before and just after each store,
   and prints the two readings of each store, in ns, one store a line:

       BEFORE AFTER

   Run under `perf record -k CLOCK_MONOTONIC -e mem:ADDR:w -c 1` (ADDR the
   address of `watched`, under setarch -R), each store is a trap whose
   record is stamped between the two readings, on the same clock: the
   stamp less BEFORE is the time from the access to the stamp (the trap's
   delivery and perf's handler up to its stamp), AFTER less the stamp the
   rest of the handler and the return to the thread.

       trapdelay store COUNT    the watched stores
       trapdelay cpuid COUNT    a CPUID instruction in the store's place,
                                which a virtual machine's processor leaves
                                to the hypervisor every time (x86 only)
       trapdelay fault COUNT    a store to a page whose memory was just
                                given back (madvise MADV_DONTNEED), so
                                that each store is a page fault, an
                                exception that the kernel takes by itself:
                                perf record -e page-faults -c 1 stamps it
                                in the fault's handler, by the same code
       trapdelay pair COUNT     two threads, each making COUNT watched
                                stores at once, started together; each
                                line then starts with the thread's ID:
                                TID BEFORE AFTER

   Not one of the programs, and never installed.
*/
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

/* Relaxed, as baretally's counter: each store one instruction that the
   compiler keeps. */
std::atomic<std::int64_t> watched{0};

enum Kind { watched_store, cpuid, page_fault };

/* One thread's stores and its readings of the clock around each. */
struct Run {
    Kind kind;
    std::size_t stores;
    std::vector<std::int64_t> before, after;
    pid_t tid;
    int err; /* an errno of its own calls, or 0 */
    pthread_barrier_t *start;
};

static std::int64_t
now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* Makes the run's stores, reading the clock just before and just after
   each. */
static void *
probe(void *arg)
{
    Run *run = static_cast<Run *>(arg);
    run->tid = gettid();
    std::size_t page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *page = nullptr;
    if (run->kind == page_fault) {
        page = mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            run->err = errno;
            return nullptr;
        }
    }
    volatile char *byte = static_cast<volatile char *>(page);
    if (run->start != nullptr)
        pthread_barrier_wait(run->start);
    for (std::size_t i = 0; i < run->stores; i++) {
        if (run->kind == page_fault && madvise(page, page_size, MADV_DONTNEED) != 0) {
            run->err = errno;
            return nullptr;
        }
        run->before[i] = now();
        if (run->kind == page_fault) {
            *byte = static_cast<char>(i);
        } else if (run->kind == watched_store) {
            watched.store(static_cast<std::int64_t>(i), std::memory_order_relaxed);
        } else {
#if defined(__x86_64__) || defined(__i386__)
            unsigned int a, b, c, d;
            __cpuid(0, a, b, c, d);
            (void) a;
            (void) b;
            (void) c;
            (void) d;
#endif
        }
        run->after[i] = now();
    }
    return nullptr;
}

int
main(int argc, char **argv)
{
    const char *modes[] = {"store", "cpuid", "fault", "pair"};
    int mode = -1;
    for (int m = 0; argc == 3 && m < 4; m++) {
        if (std::strcmp(argv[1], modes[m]) == 0)
            mode = m;
    }
    if (mode < 0) {
        std::fprintf(stderr, "usage: trapdelay store|cpuid|fault|pair COUNT\n");
        return 2;
    }
#if !(defined(__x86_64__) || defined(__i386__))
    if (mode == 1) {
        std::fprintf(stderr, "trapdelay: cpuid is an x86 instruction\n");
        return 2;
    }
#endif
    char *end;
    errno = 0;
    long count = std::strtol(argv[2], &end, 10);
    if (errno != 0 || *end != '\0' || count < 1 || count > 100000000) {
        std::fprintf(stderr, "trapdelay: COUNT must be a whole number from 1 to 100000000\n");
        return 2;
    }
    std::size_t stores = static_cast<std::size_t>(count);
    int threads = mode == 3 ? 2 : 1;
    Kind kinds[] = {watched_store, cpuid, page_fault, watched_store};
    Run runs[2];
    pthread_barrier_t start;
    if (threads == 2 && (errno = pthread_barrier_init(&start, nullptr, 2)) != 0) {
        std::perror("trapdelay: pthread_barrier_init");
        return 1;
    }
    for (int t = 0; t < threads; t++) {
        runs[t].kind = kinds[mode];
        runs[t].stores = stores;
        runs[t].before.assign(stores, 0);
        runs[t].after.assign(stores, 0);
        runs[t].err = 0;
        runs[t].start = threads == 2 ? &start : nullptr;
    }
    if (threads == 1) {
        probe(&runs[0]);
    } else {
        pthread_t workers[2];
        for (int t = 0; t < 2; t++) {
            if ((errno = pthread_create(&workers[t], nullptr, probe, &runs[t])) != 0) {
                std::perror("trapdelay: pthread_create");
                return 1;
            }
        }
        for (int t = 0; t < 2; t++)
            pthread_join(workers[t], nullptr);
    }
    for (int t = 0; t < threads; t++) {
        if (runs[t].err != 0) {
            errno = runs[t].err;
            std::perror(kinds[mode] == page_fault ? "trapdelay: mmap or madvise" : "trapdelay");
            return 1;
        }
    }
    for (int t = 0; t < threads; t++) {
        for (std::size_t i = 0; i < stores; i++) {
            if (threads == 2)
                std::printf("%lld ", static_cast<long long>(runs[t].tid));
            std::printf("%lld %lld\n", static_cast<long long>(runs[t].before[i]),
                        static_cast<long long>(runs[t].after[i]));
        }
    }
    if (std::fflush(stdout) != 0) {
        std::perror("trapdelay: stdout");
        return 1;
    }
    return 0;
}
