/* perfaccesses.cpp

   A helper for make stepthrough: reads the perf.data that
   `perf record -e mem:ADDR:rw -c 1 --user-regs=ax -T` wrote, and writes
   each thread's accesses made in user space, in the order of their times:
   the time in ns, the instruction's address and the low 32 bits of the
   register AX after it (the value loaded or stored), each as a 64-bit
   number.  An access recorded twice (same time, instruction and value) is
   kept once.  The output is, for each thread: its thread ID and its count
   of accesses, then the times, the instructions and the values, each a
   block of that many numbers.  Not one of the programs, and never
   installed.

       perfaccesses PERF.DATA OUT

   Fails, and says how many, where perf lost any record: every access must
   be accounted for.
*/
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The parts of perf's file format read here (tools/perf/util/header.h and
// linux/perf_event.h).
const std::uint64_t sample_ip = 1U << 0, sample_tid = 1U << 1, sample_time = 1U << 2,
                    sample_addr = 1U << 3, sample_id = 1U << 6, sample_cpu = 1U << 7,
                    sample_period = 1U << 8, sample_stream_id = 1U << 9,
                    sample_regs_user = 1U << 12, sample_identifier = 1U << 16;
const std::uint32_t record_lost = 2, record_sample = 9, record_lost_samples = 13;

struct Access {
    std::uint64_t time;
    std::uint64_t ip;
    std::int64_t value;
};

std::uint64_t
u64_at(const unsigned char *p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint32_t
u32_at(const unsigned char *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool
write_all(std::FILE *f, const void *data, std::size_t size)
{
    return size == 0 || std::fwrite(data, 1, size, f) == size;
}

} // namespace

int
main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: perfaccesses PERF.DATA OUT\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::size_t length = static_cast<std::size_t>(st.st_size);
    if (length < 104) {
        std::fprintf(stderr, "perfaccesses: %s: not a perf.data file\n", argv[1]);
        return 1;
    }
    void *mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        std::perror(argv[1]);
        return 1;
    }
    const unsigned char *file = static_cast<const unsigned char *>(mapped);
    // The header: magic, its size, the size of an attribute entry, then
    // the attributes' and the data's sections (offset, size).
    std::uint64_t attrs_at = u64_at(file + 24), attrs_size = u64_at(file + 32);
    std::uint64_t data_at = u64_at(file + 40), data_size = u64_at(file + 48);
    std::uint64_t attr_entry = u64_at(file + 16);
    if (std::memcmp(file, "PERFILE2", 8) != 0 || attrs_size < 88 || attrs_size > length ||
        attrs_at > length - attrs_size || data_at > length || data_size > length - data_at) {
        std::fprintf(stderr, "perfaccesses: %s: not a perf.data file\n", argv[1]);
        return 1;
    }
    // One event, every one recorded with the same fields: its sample_type
    // and its registers.
    if (attrs_size != attr_entry) {
        std::fprintf(stderr, "perfaccesses: %s: more than one event\n", argv[1]);
        return 1;
    }
    std::uint64_t type = u64_at(file + attrs_at + 24);
    std::uint64_t regs = u64_at(file + attrs_at + 80);
    const std::uint64_t known = sample_identifier | sample_ip | sample_tid | sample_time |
                                sample_addr | sample_id | sample_stream_id | sample_cpu |
                                sample_period | sample_regs_user;
    if ((type & ~known) != 0 || (type & sample_ip) == 0 || (type & sample_tid) == 0 ||
        (type & sample_time) == 0 || (type & sample_regs_user) == 0 || regs != 1) {
        std::fprintf(stderr, "perfaccesses: %s: not recorded with -T --user-regs=ax\n", argv[1]);
        return 1;
    }

    std::map<std::uint32_t, std::vector<Access>> threads;
    std::uint64_t lost = 0;
    const unsigned char *p = file + data_at, *end = file + data_at + data_size;
    while (end - p >= 8) {
        std::uint32_t kind = u32_at(p);
        std::uint16_t size;
        std::memcpy(&size, p + 6, sizeof size);
        if (size < 8 || size > end - p) {
            std::fprintf(stderr, "perfaccesses: %s: a record runs past the data\n", argv[1]);
            return 1;
        }
        if (kind == record_lost) {
            lost += size >= 24 ? u64_at(p + 16) : 1;
        } else if (kind == record_lost_samples) {
            lost += size >= 16 ? u64_at(p + 8) : 1;
        } else if (kind == record_sample) {
            const unsigned char *q = p + 8;
            if (type & sample_identifier)
                q += 8;
            std::uint64_t ip = u64_at(q);
            std::uint32_t tid = u32_at(q + 12);
            std::uint64_t time = u64_at(q + 16);
            q += 24;
            for (std::uint64_t field :
                 {sample_addr, sample_id, sample_stream_id, sample_cpu, sample_period})
                if (type & field)
                    q += 8;
            std::uint64_t abi = u64_at(q);
            // The kernel's own accesses, loading the program, are at
            // addresses above user space's; a sample with no user
            // registers is one of them too.
            if (abi != 0 && q + 16 <= p + size && ip < (std::uint64_t{1} << 47)) {
                std::int64_t value = static_cast<std::int32_t>(u64_at(q + 8) & 0xffffffffU);
                threads[tid].push_back({time, ip, value});
            }
        }
        p += size;
    }
    if (lost != 0) {
        std::fprintf(stderr, "perfaccesses: perf lost %llu records\n",
                     static_cast<unsigned long long>(lost));
        return 1;
    }

    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    bool written = true;
    std::vector<std::uint64_t> column;
    for (auto &[tid, accesses] : threads) {
        // Each processor's records come in rounds: a thread that moved
        // between processors is put back in the order of its times.
        std::stable_sort(accesses.begin(), accesses.end(),
                         [](const Access &a, const Access &b) { return a.time < b.time; });
        std::vector<Access> kept;
        for (const Access &a : accesses)
            if (kept.empty() || kept.back().time != a.time || kept.back().ip != a.ip ||
                kept.back().value != a.value)
                kept.push_back(a);
        std::uint64_t head[2] = {tid, kept.size()};
        written = written && write_all(out, head, sizeof head);
        for (int field = 0; field < 3; field++) {
            column.clear();
            for (const Access &a : kept)
                column.push_back(field == 0   ? a.time
                                 : field == 1 ? a.ip
                                              : static_cast<std::uint64_t>(a.value));
            written = written && write_all(out, column.data(), column.size() * sizeof column[0]);
        }
    }
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
