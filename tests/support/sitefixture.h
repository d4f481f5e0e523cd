#pragma once

// Sites and settings images as tests, the benchmark and the soak run describe them, and
// the byte-level helpers of the site tests.

#include "files.h"

#include "sites/infoset.h"
#include "sites/sitefields.h"

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace pq::test {

// A site as a test describes it: the panel's fields, one sensor from the first column
// unless said otherwise; empty texts stay empty fields.
struct Site : SiteFields {
    Site() {
        start = QStringLiteral("1");
        count = QStringLiteral("1");
    }
    // Exactly the given fields: nothing is filled in.
    explicit Site(SiteFields fields) : SiteFields(std::move(fields)) {}
};

// A site from designated initialisers, in the order SiteFields declares them:
//   site({.name = QStringLiteral("a"), .start = QStringLiteral("1"),
//         .count = QStringLiteral("2"), .source = path, .autoRun = true})
// Every field not named is empty or off, start and count included.
inline Site site(SiteFields fields) {
    return Site(std::move(fields));
}

// A site of the automatic run that converts `source` into both result files, one sensor
// from the first column, and deletes the source.
Site autoSite(const QString& name, const QString& source, const QString& save1,
              const QString& save2);

// The record of `s` in slot `index`, as applying the panel stores it.
InfoSet makeRecord(const Site& s, int index);

// A settings image with the given sites in the given slots (others empty).
QByteArray settingsImage(const std::vector<std::pair<int, Site>>& sites);

// Arbitrary bytes, the same on every run for a seed.
QByteArray garbage(qsizetype size, quint32 seed);

// The site table as bytes, and the table set from bytes (as far as they reach).
QByteArray tableBytes();
void setTableBytes(const QByteArray& image);

// Bytes `from` to `to` of a string field.
QByteArray fieldBytes(const StringField& field, int from = 0, int to = 256);
// The value of a field: its length byte and text bytes.
QByteArray fieldValue(const StringField& field);
// Bytes after the value, which no rule may touch.
QByteArray fieldRemnant(const StringField& field);
// Sets the field's value to `text`, leaving the bytes after it as they are.
void setField(StringField& field, const QByteArray& text);

} // namespace pq::test
