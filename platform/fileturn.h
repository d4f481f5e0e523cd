#pragma once

#include <QString>

namespace pq {

// Renames the file at `path` to `older` (replacing an older one there) when it holds
// `limit` bytes or more, so the next append starts a new file. It turns the file only
// while it holds the lock every writer of that file takes, and only when the file it
// holds is still the one at `path`, so two processes turning it at once never turn away
// a fresh file. Answers true when the file was turned; a missing file, a file below the
// limit, a busy file or a failed rename leave everything as it was.
bool turnFileWhenFull(const QString& path, const QString& older, qint64 limit);

} // namespace pq
