/*
 * Builds each error's text once, at construction, so reading it later needs no conversion.
 */
#include "errors.h"

namespace pq {

// m_utf8 converts m_message, not the moved-from parameter, so m_message must stay declared first.
Error::Error(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}

IoError::IoError(int code) : Error(messageFor(code)), m_code(code) {}

QString IoError::messageFor(int code) {
    switch (code) {
    case 2:
        return QStringLiteral("File not found");
    case 3:
        return QStringLiteral("Invalid filename");
    case 4:
        return QStringLiteral("Too many open files");
    case 5:
        return QStringLiteral("File access denied");
    case 100:
        return QStringLiteral("Read beyond end of file");
    case 101:
        return QStringLiteral("Disk full");
    // Sharing violations land here too: code 32 gives "I/O error 32".
    default:
        return QStringLiteral("I/O error %1").arg(code);
    }
}

ListIndexError::ListIndexError(qint64 index)
    : Error(QStringLiteral("List index out of bounds (%1)").arg(index)) {}

} // namespace pq
