#pragma once

#include <QByteArrayView>
#include <QString>

namespace pq {

// Appends a result block to the result file `path` (created when missing, emptied
// first when `append` is false), on disk when the call returns. Throws IoError; a
// failed write leaves the file as it was. An empty path is code 2.
void writeResultFile(const QString& path, QByteArrayView block, bool append);

} // namespace pq
