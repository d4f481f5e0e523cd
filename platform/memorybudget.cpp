/*
 * Adds the Dirty and Writeback figures of Linux's /proc/meminfo, given in kB.
 */
#include "memorybudget.h"

#include <cstdio>

namespace pq {

qint64 unwrittenPageCacheBytes() {
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f)
        return -1;
    char line[256];
    qint64 kib = 0;
    int found = 0;
    while (found < 2 && std::fgets(line, sizeof line, f)) {
        long long n = 0;
        // The colon is part of the match, so a "WritebackTmp:" line is not counted.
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
