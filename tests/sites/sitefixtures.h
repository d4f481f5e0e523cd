#pragma once

// Helpers shared by the site tests: table images, file bytes, named fields.

#include "sites/infoset.h"
#include "sites/sitetable.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <cstring>

namespace pq::test {

inline QByteArray readBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Arbitrary bytes, the same on every run for a seed.
inline QByteArray garbage(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (char& b : bytes)
        b = char(gen.bounded(256));
    return bytes;
}

inline QByteArray tableBytes() {
    return QByteArray(reinterpret_cast<const char*>(_Deviceinfo), SettingFileSize);
}

inline void setTableBytes(const QByteArray& image) {
    std::memcpy(static_cast<void*>(_Deviceinfo), image.constData(),
                size_t(qMin<qint64>(image.size(), SettingFileSize)));
}

inline QByteArray fieldBytes(const StringField& field, int from = 0, int to = 256) {
    return QByteArray(reinterpret_cast<const char*>(field.bytes) + from, to - from);
}

// The value of a field: its length byte and text bytes.
inline QByteArray fieldValue(const StringField& field) {
    return fieldBytes(field, 0, 1 + field.bytes[0]);
}

// Bytes after the value, which no rule may touch.
inline QByteArray fieldRemnant(const StringField& field) {
    return fieldBytes(field, 1 + field.bytes[0]);
}

inline void setField(StringField& field, const QByteArray& text) {
    field.bytes[0] = quint8(text.size());
    std::memcpy(field.bytes + 1, text.constData(), size_t(text.size()));
}

} // namespace pq::test
