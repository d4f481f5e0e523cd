#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

namespace pq {

// The most recent log line, without its line break.
extern QString LogMessage;

// "LogFile.Log" in the executable folder.
QString logFilePath();

// "message - yyyy-mm-dd hh:mm:ss" with the regional time separator.
QString formatLogLine(const QString& message, const QDateTime& when);

// Sets LogMessage to the formatted line for `message` at the clock's local time, then
// appends it (code page 949, CR LF) to the log file. Never throws: when the log file
// cannot be written, the line goes to standard error instead.
void logError(const QString& message);

// Appends LogMessage as one line to the log file. Throws IoError on failure.
void SaveLog();

// Told of every line logError() produced, exactly as it went to the log file (or to
// standard error when the file could not take it), once it was written. One listener at
// a time; an empty function removes it. Whatever the listener throws is dropped.
using LogListener = std::function<void(const QString& line)>;
void setLogListener(LogListener listener);

} // namespace pq
