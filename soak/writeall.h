#pragma once

#include <QByteArray>
#include <QString>

namespace pq::soak {

// Writes every byte to `fd`, going on after a signal or a short write.
bool writeAll(int fd, const char* data, qsizetype size);
bool writeAll(int fd, const QByteArray& bytes);
// Replaces the file at `path` with `bytes`.
bool writeAll(const QString& path, const QByteArray& bytes);

} // namespace pq::soak
