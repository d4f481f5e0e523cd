#include "textfile.h"

#include "errors.h"
#include "fileio.h"

#include <QByteArray>

namespace pq {

namespace {

constexpr char EndOfFileMark = 26;
constexpr qint64 MarkWindow = 128;

void check(int rc) {
    if (rc != 0)
        throw IoError(rc);
}

} // namespace

void appendTextFile(const QString& path, QByteArrayView bytes, bool append, bool flush) {
    NativeFile file;
    const bool existed = fileExists(path);
    check(file.open(path, Access::ReadWrite,
                    existed && append ? Disposition::OpenExisting : Disposition::CreateAlways,
                    Share::Read));

    qint64 end = 0;
    check(file.seekToEnd(&end));
    const qint64 originalEnd = end;
    QByteArray tail; // what the end-of-file cut removed, to put back if the write fails
    if (end > 0) {
        const qint64 from = end > MarkWindow ? end - MarkWindow : 0;
        tail.resize(end - from);
        qint64 got = 0;
        check(file.seek(from));
        check(file.read(tail.data(), tail.size(), &got));
        tail.resize(got);
        if (const qsizetype mark = tail.indexOf(EndOfFileMark); mark >= 0) {
            end = from + mark;
            tail.remove(0, mark);
            check(file.truncate(end));
        } else {
            tail.clear();
        }
        check(file.seek(end));
    }

    qint64 written = 0;
    int rc = file.write(bytes.data(), bytes.size(), &written);
    if (rc == 0 && flush)
        rc = file.sync();
    if (rc != 0) {
        // Never leave part of a block behind: back to the bytes the file had.
        if (file.truncate(end) == 0 && !tail.isEmpty() && file.seek(end) == 0)
            file.write(tail.constData(), tail.size());
        if (originalEnd == end || !tail.isEmpty())
            file.sync();
        throw IoError(rc);
    }
}

} // namespace pq
