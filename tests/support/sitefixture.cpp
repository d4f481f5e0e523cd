/*
 * Turns site descriptions into records and lays them out as one fixed-size settings image, and
 * gives raw access to the live site table and its string fields. Records come from
 * recordOfFields() and are copied byte for byte to their slot's offset.
 */
#include "sitefixture.h"

#include "sites/sitetable.h"

#include <QRandomGenerator>

#include <cstring>

namespace pq::test {

Site autoSite(const QString& name, const QString& source, const QString& save1,
              const QString& save2) {
    return site({.name = name,
                 .start = QStringLiteral("1"),
                 .count = QStringLiteral("1"),
                 .source = source,
                 .save1 = save1,
                 .save2 = save2,
                 .autoRun = true,
                 .deleteSource = true});
}

InfoSet makeRecord(const Site& s, int index) {
    return recordOfFields(s, index);
}

QByteArray settingsImage(const std::vector<std::pair<int, Site>>& sites) {
    QByteArray image(int(SettingFileSize), '\0');
    for (const auto& [slot, site] : sites) {
        const InfoSet r = makeRecord(site, slot);
        // The slot is not checked: it must lie inside the image.
        std::memcpy(image.data() + qsizetype(slot) * qsizetype(sizeof(InfoSet)), &r, sizeof r);
    }
    return image;
}

QByteArray garbage(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (char& b : bytes)
        b = char(gen.bounded(256));
    return bytes;
}

QByteArray tableBytes() {
    return QByteArray(reinterpret_cast<const char*>(_Deviceinfo), SettingFileSize);
}

void setTableBytes(const QByteArray& image) {
    // An image shorter than the table leaves the rest of the table as it was.
    std::memcpy(static_cast<void*>(_Deviceinfo), image.constData(),
                size_t(qMin<qint64>(image.size(), SettingFileSize)));
}

QByteArray fieldBytes(const StringField& field, int from, int to) {
    return QByteArray(reinterpret_cast<const char*>(field.bytes) + from, to - from);
}

QByteArray fieldValue(const StringField& field) {
    // The length byte does not count itself, so a text of 3 bytes gives a value of 4.
    return fieldBytes(field, 0, 1 + field.bytes[0]);
}

QByteArray fieldRemnant(const StringField& field) {
    return fieldBytes(field, 1 + field.bytes[0]);
}

void setField(StringField& field, const QByteArray& text) {
    // The text must fit the 255 bytes behind the length byte; nothing cuts it here.
    field.bytes[0] = quint8(text.size());
    std::memcpy(field.bytes + 1, text.constData(), size_t(text.size()));
}

} // namespace pq::test
