#pragma once

#include <QByteArray>

namespace pq::soak {

// Writes every byte to `fd`, going on after a signal or a short write.
bool writeAll(int fd, const char* data, qsizetype size);
bool writeAll(int fd, const QByteArray& bytes);

} // namespace pq::soak
