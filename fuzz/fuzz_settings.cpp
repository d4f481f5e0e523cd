// The settings file loader and the tree build from any image of 0 to 600,000 bytes.
//
// Input: when byte 0 is even, the rest of the input is the image as it is; when it is
// odd, bytes 1-3 give the image's length (up to 600,000) and the rest of the input is
// repeated to fill it, so small inputs reach images of the full size and beyond.
//
// Properties:
// - an image of at least 526,320 bytes loads without error into exactly its first
//   526,320 bytes, and a save writes exactly those bytes back: an image of exactly that
//   size comes back identical;
// - a shorter one raises "Read beyond end of file" (code 100) after filling the start of
//   the table with what it has, the rest untouched; the next save keeps it as
//   "Setting.dat.bad" and writes the table;
// - the tree build takes at most 255 slots, each with a name, in slot order; saving the
//   tree puts those records in slots 0..n-1, clears the rest, and loads back the same.

#include "fuzzcheck.h"

#include "platform/errors.h"
#include "platform/paths.h"
#include "sites/settingsfile.h"
#include "sites/sitetable.h"
#include "sites/sync.h"

#include <QFile>

#include <cstdint>
#include <cstring>

using namespace pq;

namespace {

constexpr qsizetype MaxImage = 600000;

QByteArray imageFrom(const uint8_t* data, size_t size) {
    if (size < 1)
        return {};
    if ((data[0] & 1) == 0)
        return QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (size < 4)
        return {};
    const qsizetype length = qsizetype(data[1] | (data[2] << 8) | (data[3] << 16)) % (MaxImage + 1);
    QByteArray image(length, '\0');
    // Whole copies, then doubling: a loop per byte costs the fuzzer's hooks on every step.
    const qsizetype fill = std::min<qsizetype>(qsizetype(size - 4), length);
    if (fill > 0) {
        std::memcpy(image.data(), data + 4, size_t(fill));
        for (qsizetype done = fill; done < length; done *= 2)
            std::memcpy(image.data() + done, image.constData(),
                        size_t(std::min(done, length - done)));
    }
    return image;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    PQ_CHECK(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

QByteArrayView table() {
    return QByteArrayView(reinterpret_cast<const char*>(_Deviceinfo), SettingFileSize);
}

bool sameName(const StringField& a, const StringField& b) {
    return a.bytes[0] == b.bytes[0] && std::memcmp(a.bytes + 1, b.bytes + 1, a.bytes[0]) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray image = imageFrom(data, size);
    if (image.size() > MaxImage)
        return 0;
    const QString& folder = fuzz::scratchFolder();
    setExeFolderForTesting(folder);
    const QString path = settingFilePath();
    const QString bad = path + QStringLiteral(".bad");
    QFile::remove(bad);
    {
        QFile f(path);
        PQ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                 f.write(image) == image.size());
    }

    resetSiteTableForTesting();
    int loadCode = 0;
    try {
        SettingOpen();
    } catch (const IoError& e) {
        loadCode = e.code();
        PQ_CHECK(e.message() == QStringLiteral("Read beyond end of file"));
    }
    const qsizetype filled = std::min<qsizetype>(image.size(), SettingFileSize);
    PQ_CHECK(table().first(filled) == QByteArrayView(image).first(filled));
    static const QByteArray zeros(SettingFileSize, '\0');
    PQ_CHECK(table().sliced(filled) == QByteArrayView(zeros).sliced(filled));
    PQ_CHECK(loadCode == (image.size() < SettingFileSize ? code::ReadBeyondEnd : 0));

    SettingSave();
    PQ_CHECK(readAll(path) == table());
    if (loadCode != 0)
        PQ_CHECK(readAll(bad) == image);
    else
        PQ_CHECK(!QFile::exists(bad) && readAll(path) == QByteArrayView(image).first(filled));

    // The tree build: one node per used slot, the node's record being that slot.
    const std::vector<int> used = usedSlots();
    PQ_CHECK(used.size() <= size_t(MaxCount));
    std::vector<const InfoSet*> nodes;
    std::vector<InfoSet> before;
    for (size_t k = 0; k < used.size(); ++k) {
        PQ_CHECK(used[k] >= 0 && used[k] < MaxCount && (k == 0 || used[k] > used[k - 1]));
        PQ_CHECK(!isEmptySlot(_Deviceinfo[used[k]]));
        // Every text field decodes, whatever its bytes.
        (void)FieldToText(_Deviceinfo[used[k]].Name);
        (void)FieldToText(_Deviceinfo[used[k]].ChangFile);
        nodes.push_back(&_Deviceinfo[used[k]]);
        before.push_back(_Deviceinfo[used[k]]);
    }
    saveAllNodes(nodes);
    for (int i = 0; i < MaxCount; ++i) {
        const InfoSet& slot = _Deviceinfo[i];
        if (size_t(i) < before.size()) {
            const InfoSet& was = before[size_t(i)];
            PQ_CHECK(sameName(slot.Name, was.Name) && sameName(slot.ChangFile, was.ChangFile) &&
                     sameName(slot.SaveFile1, was.SaveFile1) &&
                     sameName(slot.SaveFile2, was.SaveFile2) && slot.AutoStaut == was.AutoStaut &&
                     slot.DelStaut == was.DelStaut && slot.TreeIndex == was.TreeIndex);
        } else {
            PQ_CHECK(isEmptySlot(slot) && slot.AutoStaut == 0 && slot.DelStaut == 0);
        }
    }
    const QByteArray saved = table().toByteArray();
    PQ_CHECK(readAll(path) == saved);
    resetSiteTableForTesting();
    SettingOpen();
    PQ_CHECK(table() == QByteArrayView(saved));
    PQ_CHECK(usedSlots().size() == used.size());
    return 0;
}
