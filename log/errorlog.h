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

// Sets LogMessage to the formatted line for `message` at the clock's local time, then
// appends it (code page 949, CR LF) to the log file. Never throws: when the log file
// cannot be written, the line goes to standard error instead.
void logError(const QString& message);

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
