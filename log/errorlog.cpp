#include "errorlog.h"

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/fileturn.h"
#include "platform/paths.h"
#include "platform/systemjournal.h"
#include "platform/textfile.h"

#include <cstdio>

namespace pq {

QString LogMessage;

namespace {

qint64 logSizeLimit = DefaultLogSizeLimit;
const LogSiteScope* currentSite = nullptr;

LogListener& listener() {
    static LogListener installed;
    return installed;
}

void tellListener(const QString& line) noexcept {
    try {
        if (listener())
            listener()(line);
    } catch (...) {
    }
}

// The last resort when the log file cannot take a line.
void writeToStandardError(const QString& line) noexcept {
    try {
        QByteArray utf8 = line.toUtf8();
        utf8.append('\n');
        std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stderr);
    } catch (...) {
        std::fputs("error log: a line was lost\n", stderr);
    }
    std::fflush(stderr);
}

} // namespace

QString logFilePath() {
    return exeFolder() + QStringLiteral("LogFile.Log");
}

QString olderLogFilePath() {
    return logFilePath() + QStringLiteral(".1");
}

void setLogSizeLimitForTesting(qint64 bytes) {
    logSizeLimit = bytes > 0 ? bytes : DefaultLogSizeLimit;
}

QString logTimeStamp(const QDateTime& when) {
    const QDate date = when.date();
    const QTime time = when.time();
    const QChar sep = timeSeparator();
    const QLatin1Char zero('0');
    return QStringLiteral("%1-%2-%3 ")
               .arg(date.year(), 4, 10, zero)
               .arg(date.month(), 2, 10, zero)
               .arg(date.day(), 2, 10, zero) +
           QStringLiteral("%1%2%3%4%5")
               .arg(time.hour(), 2, 10, zero)
               .arg(sep)
               .arg(time.minute(), 2, 10, zero)
               .arg(sep)
               .arg(time.second(), 2, 10, zero);
}

QString formatLogLine(const QString& message, const QDateTime& when) {
    return message + QStringLiteral(" - ") + logTimeStamp(when);
}

void SaveLog() {
    QByteArray line = ansi::encode(LogMessage);
    line.append("\r\n", 2);
    // A log that fails every second for months must not fill the disk: a full log is
    // turned between two lines, so every line stays whole in one of the two files.
    turnFileWhenFull(logFilePath(), olderLogFilePath(), logSizeLimit);
    // Flushed, so every line is on disk once the hook returns.
    appendTextFile(logFilePath(), line, /*append*/ true, /*flush*/ true);
}

void setLogListener(LogListener l) {
    listener() = std::move(l);
}

LogSiteScope::LogSiteScope(int slot, const QString& name)
    : m_slot(slot), m_name(name), m_outer(currentSite) {
    currentSite = this;
}

LogSiteScope::~LogSiteScope() {
    currentSite = m_outer;
}

void logError(const QString& message, LogPriority priority) {
    JournalEntry entry;
    entry.priority = int(priority);
    if (currentSite) {
        entry.slot = currentSite->m_slot;
        entry.site = currentSite->m_name;
    }
    // The hook is the end of every failure path: nothing may escape it.
    try {
        entry.message = message;
        LogMessage = formatLogLine(message, localNow());
    } catch (...) {
        if (!sendToJournal(entry))
            writeToStandardError(message);
        tellListener(message);
        return;
    }
    // The journal stamps its entries itself: it gets the message without the time.
    const bool journaled = sendToJournal(entry);
    try {
        SaveLog();
    } catch (...) {
        // Standard error goes to the journal too under the service manager: once is enough.
        if (!journaled)
            writeToStandardError(LogMessage);
    }
    tellListener(LogMessage);
}

} // namespace pq
