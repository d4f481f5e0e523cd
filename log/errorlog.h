#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

namespace pq {

// The most recent log line, without its line break.
extern QString LogMessage;

// "LogFile.Log" in the executable folder.
QString logFilePath();
// "LogFile.Log.1": the log as it was when it reached its size limit.
QString olderLogFilePath();

// The size at which the log is turned: 64 MB. Test seam: a smaller limit; 0 or less
// returns to the default.
inline constexpr qint64 DefaultLogSizeLimit = qint64(64) * 1024 * 1024;
void setLogSizeLimitForTesting(qint64 bytes);

// "message - yyyy-mm-dd hh:mm:ss" with the regional time separator.
QString formatLogLine(const QString& message, const QDateTime& when);
// The log's time stamp alone, "yyyy-mm-dd hh:mm:ss" with the regional time separator.
QString logTimeStamp(const QDateTime& when);

// How much a log line matters, as syslog numbers it (the journal's PRIORITY).
enum class LogPriority { Error = 3, Notice = 5 };

// While one lives, the lines logged concern the site in `slot` named `name`: the journal
// gets both as fields. Scopes nest; the innermost counts.
class LogSiteScope {
public:
    LogSiteScope(int slot, const QString& name);
    ~LogSiteScope();
    LogSiteScope(const LogSiteScope&) = delete;
    LogSiteScope& operator=(const LogSiteScope&) = delete;

private:
    int m_slot;
    QString m_name;
    const LogSiteScope* m_outer;
    friend void logError(const QString&, LogPriority);
};

// Sets LogMessage to the formatted line for `message` at the clock's local time, then
// appends it (code page 949, CR LF) to the log file. Under the service manager the message
// also goes to the journal, with its priority and site. Never throws: when the log file
// cannot be written, the line goes to standard error instead (unless the journal took it).
void logError(const QString& message, LogPriority priority = LogPriority::Error);

// Appends LogMessage as one line to the log file. A log that has reached its size limit
// is first renamed to "LogFile.Log.1" (replacing an older one), so the line starts a new
// log. Throws IoError on failure.
void SaveLog();

// Told of every line logError() produced, exactly as it went to the log file (or to
// standard error when the file could not take it), once it was written. One listener at
// a time; an empty function removes it. Whatever the listener throws is dropped.
using LogListener = std::function<void(const QString& line)>;
void setLogListener(LogListener listener);

} // namespace pq
