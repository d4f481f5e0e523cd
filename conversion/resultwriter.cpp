#include "resultwriter.h"

#include "columncut.h"
#include "platform/errors.h"
#include "platform/textfile.h"

namespace pq {

void writeResultFile(const QString& path, QByteArrayView block, bool append,
                     const BlockNote& note) {
    if (path.isEmpty())
        throw IoError(code::FileNotFound);
    appendTextFile(path, block, append, /*flush*/ true, note);
}

bool saveResultLines(const QString& path, const LineStore& result, bool append, QString* failure,
                     const BlockNote& note) {
    if (failure)
        failure->clear();
    if (path.isEmpty())
        return false;
    try {
        writeResultFile(path, resultFileBytes(result), append, note);
        return true;
    } catch (const Error& e) {
        if (failure)
            *failure = QStringLiteral("Cannot write file \"%1\". %2").arg(path, e.message());
        return false;
    }
}

} // namespace pq
