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
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

/* Relaxed, as baretally's counter: each store one instruction that the
   compiler keeps. */
std::atomic<std::int64_t> watched{0};

static std::int64_t
now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int
main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "store") != 0 && std::strcmp(argv[1], "cpuid") != 0 &&
                      std::strcmp(argv[1], "fault") != 0)) {
        std::fprintf(stderr, "usage: trapdelay store|cpuid|fault COUNT\n");
        return 2;
    }
    bool store = std::strcmp(argv[1], "store") == 0;
    bool fault = std::strcmp(argv[1], "fault") == 0;
#if !(defined(__x86_64__) || defined(__i386__))
    if (!store && !fault) {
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
    std::vector<std::int64_t> before(stores), after(stores);
    std::size_t page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *page = mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        std::perror("trapdelay: mmap");
        return 1;
    }
    volatile char *byte = static_cast<volatile char *>(page);
    for (std::size_t i = 0; i < stores; i++) {
        if (fault && madvise(page, page_size, MADV_DONTNEED) != 0) {
            std::perror("trapdelay: madvise");
            return 1;
        }
        before[i] = now();
        if (fault) {
            *byte = static_cast<char>(i);
        } else if (store) {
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
        after[i] = now();
    }
    for (std::size_t i = 0; i < stores; i++)
        std::printf("%lld %lld\n", static_cast<long long>(before[i]), static_cast<long long>(after[i]));
    if (std::fflush(stdout) != 0) {
        std::perror("trapdelay: stdout");
        return 1;
    }
    return 0;
}
