#pragma once

#include <QByteArrayView>
#include <QString>

namespace pq {

// Appends `bytes` to the text output file at `path`, the way result files and the
// log grow. An existing file is opened for reading and writing while others may
// only read it; when `append` is false it is emptied first, otherwise it is cut at
// the first byte 26 (old end-of-file mark) among its last 128 bytes and written
// after its last byte. A missing file is created. When `flush` is set, the data
// reaches the disk before the call returns.
//
// Only a regular file is written: a FIFO, a device or a socket is refused with an Error
// ("It is a FIFO (named pipe), not a regular file."), and opening it never waits.
//
// In append mode a write that fails part way leaves the file as it was before the call,
// so a result file never keeps half a block. Throws IoError on any failure.
void appendTextFile(const QString& path, QByteArrayView bytes, bool append, bool flush);

} // namespace pq
