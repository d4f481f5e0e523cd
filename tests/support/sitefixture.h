#pragma once

#include "sites/infoset.h"
#include "sites/sitetable.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstring>
#include <vector>

namespace pq::test {

// A site as a test describes it; empty texts stay empty fields.
struct Site {
    QString name;
    QString source;
    QString save1;
    QString save2;
    QString start = QStringLiteral("1");
    QString count = QStringLiteral("1");
    bool autoRun = false;
    bool deleteSource = false;
};

inline InfoSet makeRecord(const Site& s, int index) {
    InfoSet r;
    std::memset(&r, 0, sizeof r);
    r.TreeIndex = index;
    r.TreeParentsIndex = -1;
    TextToField(s.name, r.Name);
    TextToField(s.start, r.SensorStart);
    TextToField(s.count, r.SensorCount);
    TextToField(s.source, r.ChangFile);
    TextToField(s.save1, r.SaveFile1);
    TextToField(s.save2, r.SaveFile2);
    r.AutoStaut = s.autoRun ? 1 : 0;
    r.DelStaut = s.deleteSource ? 1 : 0;
    return r;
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

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace pq::test
