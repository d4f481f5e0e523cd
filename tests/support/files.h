#pragma once

// Whole files as bytes, for tests and the runs built on them.

#include <QByteArray>
#include <QString>

namespace pq::test {

// The bytes of the file at `path`; empty when it cannot be read (missing, a folder, no
// permission). A test that must tell a missing file from an empty one checks
// QFileInfo::exists() beside it.
QByteArray readFile(const QString& path);

// Replaces the file at `path` with `bytes`; true when every byte was written.
bool writeFile(const QString& path, const QByteArray& bytes);

// Appends `bytes` to the file at `path`, creating it; true when every byte was written.
bool appendFile(const QString& path, const QByteArray& bytes);

} // namespace pq::test
