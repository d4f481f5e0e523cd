#pragma once

#include <QByteArrayList>
#include <QString>

namespace pq {

// One log line as the system journal gets it: its syslog priority and, where it concerns a
// site, the site's name and slot, as fields a filter can use (`journalctl SITE=...`).
struct JournalEntry {
    QString message;
    int priority = 3; // syslog: 3 error, 5 notice
    int slot = -1;    // -1: no site
    QString site;     // the site's name, when slot >= 0
};

// The fields handed to the journal for `entry`, each "NAME=value" in UTF-8: MESSAGE,
// PRIORITY, SYSLOG_IDENTIFIER and, for a site, SITE and SLOT.
QByteArrayList journalFields(const JournalEntry& entry);

// Whether this process runs under the service manager with its standard error connected to
// the journal: JOURNAL_STREAM names the device and inode of that stream. Read once.
bool journalConnected();

// Sends `entry` to the journal when journalConnected(); true when the journal took it.
bool sendToJournal(const JournalEntry& entry) noexcept;

} // namespace pq
