#include "systemjournal.h"

#include <QByteArray>

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <vector>

namespace pq {

QByteArrayList journalFields(const JournalEntry& entry) {
    QByteArrayList fields;
    fields.reserve(5);
    fields << "MESSAGE=" + entry.message.toUtf8();
    fields << "PRIORITY=" + QByteArray::number(entry.priority);
    fields << QByteArrayLiteral("SYSLOG_IDENTIFIER=pquellisardo");
    if (entry.slot >= 0) {
        fields << "SITE=" + entry.site.toUtf8();
        fields << "SLOT=" + QByteArray::number(entry.slot);
    }
    return fields;
}

bool journalConnected() {
    // A variable inherited from a parent whose standard error went to the journal is no
    // reason to send there: only the stream it names counts.
    static const bool connected = [] {
        const QByteArray stream = qgetenv("JOURNAL_STREAM");
        const qsizetype colon = stream.indexOf(':');
        if (colon <= 0)
            return false;
        bool deviceOk = false;
        bool inodeOk = false;
        const qulonglong device = stream.left(colon).toULongLong(&deviceOk);
        const qulonglong inode = stream.mid(colon + 1).toULongLong(&inodeOk);
        struct stat st {};
        return deviceOk && inodeOk && ::fstat(2, &st) == 0 && st.st_dev == device &&
               st.st_ino == inode;
    }();
    return connected;
}

bool sendToJournal(const JournalEntry& entry) noexcept {
    if (!journalConnected())
        return false;
    try {
        // A message may hold line breaks: each field is handed whole, never as a format.
        const QByteArrayList fields = journalFields(entry);
        std::vector<iovec> parts;
        parts.reserve(size_t(fields.size()));
        for (const QByteArray& field : fields)
            parts.push_back({const_cast<char*>(field.constData()), size_t(field.size())});
        return ::sd_journal_sendv(parts.data(), int(parts.size())) == 0;
    } catch (...) {
        return false;
    }
}

} // namespace pq
