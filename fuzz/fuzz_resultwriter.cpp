// The result file writer's end-of-file-mark cut, through a real file.
//
// Input: byte 0 tells whether the file exists and whether it is appended to; bytes 1-2
// the length of the file's old content; then that content, then the block to write.
//
// Properties: a missing file, or one not appended to, holds exactly the block afterwards;
// an appended file holds its old content up to the first byte 26 among its last 128 bytes
// that stands after the last CR or LF among them (or all of it when there is none)
// followed by the block: a byte 26 that a line carried is kept. An empty path writes nothing
// and fails with code 2.

#include "fuzzcheck.h"

#include "conversion/resultwriter.h"
#include "platform/errors.h"

#include <QFile>

#include <cstdint>

using namespace pq;

namespace {

QByteArray expectedAfter(const QByteArray& old, const QByteArray& block) {
    const qsizetype tailStart = old.size() > 128 ? old.size() - 128 : 0;
    qsizetype from = tailStart;
    for (qsizetype i = old.size() - 1; i >= tailStart; --i)
        if (old[i] == '\r' || old[i] == '\n') {
            from = i + 1;
            break;
        }
    const qsizetype mark = old.indexOf(char(26), from);
    return (mark >= 0 ? old.left(mark) : old) + block;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const bool exists = data[0] & 1;
    const bool append = data[0] & 2;
    const qsizetype rest = qsizetype(size - 3);
    const qsizetype oldLength = std::min<qsizetype>(data[1] | (data[2] << 8), rest);
    const QByteArray old(reinterpret_cast<const char*>(data + 3), oldLength);
    const QByteArray block(reinterpret_cast<const char*>(data + 3 + oldLength), rest - oldLength);

    const QString path = fuzz::scratchFolder() + QStringLiteral("result.txt");
    QFile::remove(path);
    if (exists) {
        QFile f(path);
        PQ_CHECK(f.open(QIODevice::WriteOnly) && f.write(old) == old.size());
    }
    writeResultFile(path, block, append);

    QFile f(path);
    PQ_CHECK(f.open(QIODevice::ReadOnly));
    const QByteArray after = f.readAll();
    PQ_CHECK(after == (exists && append ? expectedAfter(old, block) : block));

    bool refused = false;
    try {
        writeResultFile(QString(), block, append);
    } catch (const IoError& e) {
        refused = e.code() == code::FileNotFound;
    }
    PQ_CHECK(refused);
    return 0;
}
