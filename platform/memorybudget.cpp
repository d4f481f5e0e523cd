#include "memorybudget.h"

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace pq {

namespace {

// A number from a small text file of the kernel; -1 when it cannot be read.
qint64 readKernelNumber(const char* path, const char* key, qint64 unit) {
    std::FILE* f = std::fopen(path, "re");
    if (!f)
        return -1;
    char line[256];
    qint64 value = -1;
    const size_t keyLength = key ? std::strlen(key) : 0;
    while (std::fgets(line, sizeof line, f)) {
        if (key && std::strncmp(line, key, keyLength) != 0)
            continue;
        long long n = 0;
        if (std::sscanf(line + keyLength, "%lld", &n) == 1)
            value = qint64(n) * unit;
        break;
    }
    std::fclose(f);
    return value;
}

} // namespace

qint64 memoryBudget() {
    qint64 budget = readKernelNumber("/proc/meminfo", "MemAvailable:", 1024);
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // The first number of statm is the address space in use, in pages.
        const qint64 used = readKernelNumber("/proc/self/statm", nullptr, ::sysconf(_SC_PAGESIZE));
        if (used >= 0) {
            const qint64 left = std::max<qint64>(0, qint64(limit.rlim_cur) - used);
            budget = budget < 0 ? left : std::min(budget, left);
        }
    }
    return budget;
}

qint64 unwrittenPageCacheBytes() {
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f)
        return -1;
    char line[256];
    qint64 kib = 0;
    int found = 0;
    while (found < 2 && std::fgets(line, sizeof line, f)) {
        long long n = 0;
        if (std::sscanf(line, "Dirty: %lld", &n) == 1 ||
            std::sscanf(line, "Writeback: %lld", &n) == 1) {
            kib += n;
            ++found;
        }
    }
    std::fclose(f);
    return found == 2 ? kib * 1024 : -1;
}

} // namespace pq
