#pragma once

#include "sites/infoset.h"
#include "sites/sitefields.h"
#include "sites/sitetable.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstring>
#include <vector>

namespace pq::test {

// A site as a test describes it: the panel's fields, one sensor from the first column
// unless said otherwise; empty texts stay empty fields.
struct Site : SiteFields {
    Site() {
        start = QStringLiteral("1");
        count = QStringLiteral("1");
    }
};

inline InfoSet makeRecord(const Site& s, int index) {
    return recordOfFields(s, index);
}

// A settings image with the given sites in the given slots (others empty).
inline QByteArray settingsImage(const std::vector<std::pair<int, Site>>& sites) {
    QByteArray image(int(SettingFileSize), '\0');
    for (const auto& [slot, site] : sites) {
        const InfoSet r = makeRecord(site, slot);
        std::memcpy(image.data() + qsizetype(slot) * qsizetype(sizeof(InfoSet)), &r, sizeof r);
    }
    return image;
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline bool appendFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Append) && f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace pq::test
