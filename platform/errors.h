#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace pq {

// Every failure the system reports is one of these; the error hook reads only message().
class Error : public std::exception {
public:
    explicit Error(QString message);
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// An input/output failure with the numeric code of the classic runtime table.
class IoError : public Error {
public:
    explicit IoError(int code);
    int code() const noexcept { return m_code; }

    // 2 "File not found", 3 "Invalid filename", 4 "Too many open files",
    // 5 "File access denied", 100 "Read beyond end of file", 101 "Disk full",
    // anything else "I/O error %d".
    static QString messageFor(int code);

private:
    int m_code;
};

// A field number that the field list does not have.
class ListIndexError : public Error {
public:
    explicit ListIndexError(qint64 index);
};

// Codes shared by the platform layer and its callers (Windows numbering).
namespace code {
inline constexpr int FileNotFound = 2;
inline constexpr int PathNotFound = 3; // also "Invalid filename" for overlong paths
inline constexpr int TooManyOpenFiles = 4;
inline constexpr int AccessDenied = 5;
inline constexpr int SharingViolation = 32;
inline constexpr int ReadBeyondEnd = 100;
inline constexpr int DiskFull = 101;
} // namespace code

} // namespace pq
