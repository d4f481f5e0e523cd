#include "progress.h"

#include "platform/fileio.h"
#include "platform/paths.h"

#include <QList>
#include <QPair>

#include <utility>

namespace pq {

namespace {

// Entries of sources that went away without us are dropped, oldest first, past this many.
constexpr qsizetype MaxEntries = 4096;

using Entries = QList<QPair<QByteArray, qint64>>;

// One line per source: "<identity> <bytes>\n".
Entries load() {
    Entries entries;
    NativeFile file;
    if (file.open(progressFilePath(), Access::Read, Disposition::OpenExisting, Share::ReadWrite) !=
        0)
        return entries;
    QByteArray text;
    if (file.readAll(text) != 0)
        return entries;
    for (const QByteArray& line : text.split('\n')) {
        const qsizetype space = line.indexOf(' ');
        bool ok = false;
        const qint64 bytes = space > 0 ? line.mid(space + 1).toLongLong(&ok) : 0;
        if (ok && bytes > 0)
            entries.append({line.left(space), bytes});
    }
    return entries;
}

int store(const Entries& entries) {
    QByteArray text;
    for (const auto& [source, bytes] : entries)
        text += source + ' ' + QByteArray::number(bytes) + '\n';
    const QString path = progressFilePath();
    const QString temp = path + QStringLiteral(".tmp");
    NativeFile file;
    int rc = file.open(temp, Access::ReadWrite, Disposition::CreateAlways, Share::None);
    if (rc == 0)
        rc = file.write(text.constData(), text.size());
    if (rc == 0)
        rc = file.sync();
    file.close();
    if (rc == 0)
        rc = renameFile(temp, path);
    if (rc != 0) {
        deleteFile(temp);
        return rc;
    }
    return syncFolder(exeFolder());
}

// What the file holds, as this process last read or wrote it. The one copy that runs in a
// data folder is the file's only writer, so it is read once per folder rather than for
// every site on every tick.
Entries& known() {
    static QString path;
    static Entries entries;
    if (const QString now = progressFilePath(); now != path) {
        path = now;
        entries = load();
    }
    return entries;
}

} // namespace

QString progressFilePath() {
    return exeFolder() + QStringLiteral("SourceProgress.dat");
}

qint64 convertedBytes(const QByteArray& source) {
    for (const auto& [id, bytes] : known())
        if (id == source)
            return bytes;
    return 0;
}

int setConvertedBytes(const QByteArray& source, qint64 bytes) {
    Entries entries = known();
    qsizetype at = -1;
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (entries[i].first == source)
            at = i;
    if (at < 0 && bytes <= 0)
        return 0; // nothing known, nothing to forget: no write at all
    if (at >= 0 && entries[at].second == bytes)
        return 0;
    if (at >= 0)
        entries.remove(at);
    if (bytes > 0) {
        entries.append({source, bytes});
        while (entries.size() > MaxEntries)
            entries.removeFirst();
    }
    const int rc = store(entries);
    if (rc == 0)
        known() = std::move(entries);
    return rc;
}

} // namespace pq
