/* perfaccesses.cpp

   A helper for make stepthrough: reads the perf.data that `perf record -e
   mem:ADDR:rw [-e mem:ADDR2/8:rw] -c 1 --user-regs=REGS -T` wrote, and
   writes each thread's accesses made in user space to each watched
   address, in the order of their times: the time in ns, the instruction's
   address (the one after the access, where the trap is taken) and each
   register sampled after it.  An access recorded twice (same time,
   instruction and registers) is kept once.  It also writes the files the
   program mapped (from the records of its mmap calls): where, from which
   offset, and with what protection.  Not one of the programs, and never
   installed.

       perfaccesses PERF.DATA OUT

   OUT, every number 64 bits in the machine's order: "PERFACC1"; the mask
   of registers sampled (perf's numbering: bit 0 AX, 1 BX, 2 CX, 3 DX, 4
   SI, 5 DI, 6 BP, 9 FLAGS, 16 to 23 R8 to R15); the number of mappings,
   then each: its address, length, offset in the file, protection (PROT_*)
   and path length, then the path, padded with zero bytes to a multiple of
   8; then for each event (in the order given to perf) and thread with
   accesses: the event's number, the thread ID and the count of accesses
   n, then the n times, the n instructions and n values of each register
   sampled, in the mask's order.

   Fails with status 75 (EX_TEMPFAIL), and says how many, where perf lost
   any record: every access must be accounted for, and a run recorded
   again may lose none.  Every record's fields are read only once its size
   is seen to hold them.
*/
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The parts of perf's file format read here (tools/perf/util/header.h and
// linux/perf_event.h).
const std::uint64_t sample_ip = 1U << 0, sample_tid = 1U << 1, sample_time = 1U << 2,
                    sample_addr = 1U << 3, sample_id = 1U << 6, sample_cpu = 1U << 7,
                    sample_period = 1U << 8, sample_stream_id = 1U << 9,
                    sample_regs_user = 1U << 12, sample_data_src = 1U << 15,
                    sample_identifier = 1U << 16;
const std::uint32_t record_lost = 2, record_sample = 9, record_mmap2 = 10, record_lost_samples = 13;
// The header's size, and in each attribute entry the fields read.
const std::size_t file_header = 104, attr_sample_type = 24, attr_regs_user = 80;

// One thread's accesses to one event's address, a column each, in the
// order of the file; regs holds each access's registers in turn.
struct Thread {
    std::vector<std::uint64_t> time, ip, regs;
};

struct Mapping {
    std::uint64_t start, length, offset, prot;
    std::string path;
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

bool
write_u64(std::FILE *f, std::uint64_t v)
{
    return write_all(f, &v, sizeof v);
}

int
refuse(const char *path, const char *what)
{
    std::fprintf(stderr, "perfaccesses: %s: %s\n", path, what);
    return 1;
}

} // namespace

int
main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: perfaccesses PERF.DATA OUT\n");
        return 2;
    }
    const char *path = argv[1];
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(path);
        return 1;
    }
    auto length = static_cast<std::size_t>(st.st_size);
    if (length < file_header)
        return refuse(path, "not a perf.data file");
    void *mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        std::perror(path);
        return 1;
    }
    const unsigned char *file = static_cast<const unsigned char *>(mapped);
    // The header: magic, its size, the size of an attribute entry, then
    // the attributes' and the data's sections (offset, size).
    std::uint64_t attr_entry = u64_at(file + 16);
    std::uint64_t attrs_at = u64_at(file + 24), attrs_size = u64_at(file + 32);
    std::uint64_t data_at = u64_at(file + 40), data_size = u64_at(file + 48);
    if (std::memcmp(file, "PERFILE2", 8) != 0 || attr_entry < attr_regs_user + 8 + 16 ||
        attrs_size > length || attrs_at > length - attrs_size || attrs_size == 0 ||
        attrs_size % attr_entry != 0 || data_at > length || data_size > length - data_at)
        return refuse(path, "not a perf.data file");
    // Each event's attributes, the same fields for every one (perf samples
    // every event alike), and the IDs by which its samples name it.
    std::size_t events = attrs_size / attr_entry;
    if (events > 4)
        return refuse(path, "more than four events");
    std::uint64_t type = u64_at(file + attrs_at + attr_sample_type);
    std::uint64_t regs = u64_at(file + attrs_at + attr_regs_user);
    std::map<std::uint64_t, std::size_t> event_of;
    for (std::size_t e = 0; e < events; e++) {
        const unsigned char *attr = file + attrs_at + e * attr_entry;
        if (u64_at(attr + attr_sample_type) != type || u64_at(attr + attr_regs_user) != regs)
            return refuse(path, "events sampled in different ways");
        std::uint64_t ids_at = u64_at(attr + attr_entry - 16),
                      ids_size = u64_at(attr + attr_entry - 8);
        if (ids_size > length || ids_at > length - ids_size || ids_size % 8 != 0)
            return refuse(path, "an event's IDs run past the file");
        for (std::uint64_t k = 0; k < ids_size; k += 8)
            event_of[u64_at(file + ids_at + k)] = e;
    }
    // (perf record -d adds each access's data source, which comes after
    // the registers and is not read.)
    const std::uint64_t known = sample_identifier | sample_ip | sample_tid | sample_time |
                                sample_addr | sample_id | sample_stream_id | sample_cpu |
                                sample_period | sample_regs_user | sample_data_src;
    if ((type & ~known) != 0 || (type & sample_ip) == 0 || (type & sample_tid) == 0 ||
        (type & sample_time) == 0 || (type & sample_regs_user) == 0 || regs == 0)
        return refuse(path, "not recorded with -T and --user-regs");
    if (events > 1 && (type & (sample_identifier | sample_id)) == 0)
        return refuse(path, "several events, and no sample names its event");
    std::size_t sampled = static_cast<std::size_t>(__builtin_popcountll(regs));
    // A sample's size: its fixed fields, then the registers' ABI and
    // values.
    std::size_t fixed = 8 + 8 + 8 + 8;
    for (std::uint64_t field :
         {sample_identifier, sample_addr, sample_id, sample_stream_id, sample_cpu, sample_period})
        if (type & field)
            fixed += 8;

    std::map<std::pair<std::size_t, std::uint32_t>, Thread> threads;
    std::vector<Mapping> mappings;
    std::uint64_t lost = 0;
    const unsigned char *p = file + data_at, *end = file + data_at + data_size;
    // The pages read are given back as the reading goes on, so that the
    // file is not held whole beside what is taken from it.
    const std::size_t chunk = std::size_t{1} << 24;
    std::size_t released = 0;
    while (end - p >= 8) {
        auto done = static_cast<std::size_t>(p - file) / chunk * chunk;
        if (done > released) {
            madvise(const_cast<unsigned char *>(file) + released, done - released, MADV_DONTNEED);
            released = done;
        }
        std::uint32_t kind = u32_at(p);
        std::uint16_t size;
        std::memcpy(&size, p + 6, sizeof size);
        if (size < 8 || size > end - p)
            return refuse(path, "a record runs past the data");
        if (kind == record_lost) {
            if (size < 24)
                return refuse(path, "a record of lost records too short for its count");
            lost += u64_at(p + 16);
        } else if (kind == record_lost_samples) {
            if (size < 16)
                return refuse(path, "a record of lost samples too short for its count");
            lost += u64_at(p + 8);
        } else if (kind == record_mmap2) {
            // header, pid and tid, address, length, offset, the file's
            // device and inode (or build ID), protection and flags, then
            // the path, ended by a zero byte.
            const std::size_t path_at = 8 + 8 + 24 + 24 + 8;
            if (size <= path_at)
                return refuse(path, "a record of a mapping too short for its path");
            const unsigned char *name = p + path_at;
            const void *zero = std::memchr(name, 0, size - path_at);
            if (zero == nullptr)
                return refuse(path, "a record of a mapping whose path has no end");
            auto name_length =
                static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - name);
            mappings.push_back({u64_at(p + 16), u64_at(p + 24), u64_at(p + 32), u32_at(p + 64),
                                std::string(reinterpret_cast<const char *>(name), name_length)});
        } else if (kind == record_sample) {
            if (size < fixed + 8)
                return refuse(path, "a sample too short for its fields");
            const unsigned char *q = p + 8;
            std::uint64_t id = 0;
            if (type & sample_identifier) {
                id = u64_at(q);
                q += 8;
            }
            std::uint64_t ip = u64_at(q);
            std::uint32_t tid = u32_at(q + 12);
            std::uint64_t time = u64_at(q + 16);
            q += 24;
            if (type & sample_addr)
                q += 8;
            if (type & sample_id) {
                if (!(type & sample_identifier))
                    id = u64_at(q);
                q += 8;
            }
            for (std::uint64_t field : {sample_stream_id, sample_cpu, sample_period})
                if (type & field)
                    q += 8;
            std::uint64_t abi = u64_at(q);
            q += 8;
            std::size_t event = 0;
            if (events > 1) {
                auto found = event_of.find(id);
                if (found == event_of.end())
                    return refuse(path, "a sample of an event the file does not name");
                event = found->second;
            }
            // The kernel's own accesses, loading the program, are at
            // addresses above user space's; a sample with no user
            // registers is one of them too.
            if (abi != 0 && ip < (std::uint64_t{1} << 47)) {
                if (static_cast<std::size_t>(p + size - q) < 8 * sampled)
                    return refuse(path, "a sample too short for its registers");
                Thread &t = threads[{event, tid}];
                if (t.time.capacity() == 0) {
                    // Room for every sample left in the file, so that no
                    // column is moved as it grows: only the pages written
                    // are taken.
                    std::size_t most =
                        static_cast<std::size_t>(end - p) / (fixed + 8 + 8 * sampled) + 1;
                    t.time.reserve(most);
                    t.ip.reserve(most);
                    t.regs.reserve(most * sampled);
                }
                t.time.push_back(time);
                t.ip.push_back(ip);
                for (std::size_t r = 0; r < sampled; r++)
                    t.regs.push_back(u64_at(q + 8 * r));
            }
        }
        p += size;
    }
    if (lost != 0) {
        std::fprintf(stderr, "perfaccesses: perf lost %llu records\n",
                     static_cast<unsigned long long>(lost));
        return 75;
    }

    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    bool written =
        write_all(out, "PERFACC1", 8) && write_u64(out, regs) && write_u64(out, mappings.size());
    for (const Mapping &m : mappings) {
        std::size_t padded = (m.path.size() + 7) / 8 * 8;
        std::string path_bytes = m.path;
        path_bytes.resize(padded, '\0');
        written = written && write_u64(out, m.start) && write_u64(out, m.length) &&
                  write_u64(out, m.offset) && write_u64(out, m.prot) &&
                  write_u64(out, m.path.size()) && write_all(out, path_bytes.data(), padded);
    }
    munmap(mapped, length);
    close(fd);
    std::vector<std::uint64_t> column;
    std::vector<std::uint32_t> at, kept;
    for (auto &entry : threads) {
        const auto &key = entry.first;
        auto &t = entry.second;
        // Each processor's records come in rounds: a thread that moved
        // between processors is put back in the order of its times.
        if (t.time.size() > UINT32_MAX)
            return refuse(path, "more accesses of one thread than 32 bits count");
        at.resize(t.time.size());
        for (std::size_t k = 0; k < at.size(); k++)
            at[k] = static_cast<std::uint32_t>(k);
        std::stable_sort(at.begin(), at.end(),
                         [&t](std::uint32_t a, std::uint32_t b) { return t.time[a] < t.time[b]; });
        auto same = [&t, sampled](std::uint32_t a, std::uint32_t b) {
            return t.time[a] == t.time[b] && t.ip[a] == t.ip[b] &&
                   std::equal(t.regs.begin() + static_cast<std::ptrdiff_t>(a * sampled),
                              t.regs.begin() + static_cast<std::ptrdiff_t>((a + 1) * sampled),
                              t.regs.begin() + static_cast<std::ptrdiff_t>(b * sampled));
        };
        kept.clear();
        for (std::uint32_t a : at)
            if (kept.empty() || !same(kept.back(), a))
                kept.push_back(a);
        written = written && write_u64(out, key.first) && write_u64(out, key.second) &&
                  write_u64(out, kept.size());
        for (std::size_t field = 0; field < 2 + sampled; field++) {
            column.clear();
            for (std::uint32_t a : kept)
                column.push_back(field == 0   ? t.time[a]
                                 : field == 1 ? t.ip[a]
                                              : t.regs[a * sampled + field - 2]);
            written = written && write_all(out, column.data(), column.size() * sizeof column[0]);
        }
        t = Thread();
    }
    // The last writes are only buffered: a full disk shows at the close.
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
