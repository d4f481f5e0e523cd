/*
 * Carries a buffer to a descriptor by repeated write() calls, each starting where the last one
 * stopped.
 */
#include "writeall.h"

#include <cerrno>
#include <unistd.h>

namespace pq::soak {

bool writeAll(int fd, const char* data, qsizetype size) {
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 fails too, or the loop could spin forever.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool writeAll(int fd, const QByteArray& bytes) {
    return writeAll(fd, bytes.constData(), bytes.size());
}

} // namespace pq::soak
