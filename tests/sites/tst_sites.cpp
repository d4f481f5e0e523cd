/*
 * Checks the table of site records kept in Setting.dat, from single length-prefixed text fields up
 * to saves of the whole tree. Qt Test calls init() before and cleanup() after each test or data
 * row, so each one starts with a reset table and a new temporary folder in the place of the
 * program's own. The save tests put known or seeded bytes into the table, pass records as
 * pointers, and compare the resulting slots with both the record and the earlier bytes. They thus
 * pin down what a save must leave alone as well as what it writes, and then compare the file with
 * the table.
 */
#include "sites/settingsfile.h"
#include "sites/sitetable.h"
#include "sites/sync.h"

#include "platform/errors.h"
#include "platform/paths.h"

#include "support/sitefixture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace pq;
using namespace pq::test;

Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// A record as the panel builds it: every byte the system leaves undefined holds 0xAB, so
// a copy that carries bytes beyond the values shows.
InfoSet panelRecord(int i, qint32 treeLevel = 0) {
    InfoSet r;
    // The fill must come before the assignments. TextToField writes only the length byte and the
    // text, so the 0xAB bytes stay behind each value, and in Reserved, to give away a copy of the
    // whole record.
    std::memset(static_cast<void*>(&r), 0xAB, sizeof r);
    r.TreeLevel = treeLevel;
    r.TreeIndex = i;
    r.TreeParentsIndex = -1;
    TextToField(QStringLiteral("현장 %1").arg(i), r.Name);
    // Start, count, paths and AutoStaut all depend on i, so a record saved to the wrong slot
    // cannot pass for its neighbour: i = 1 gives start "3", count "2" and AutoStaut 1.
    TextToField(QString::number(i + 2), r.SensorStart);
    TextToField(QString::number(i + 1), r.SensorCount);
    TextToField(QString(), r.InitDATE);
    TextToField(QString(), r.InitFile);
    TextToField(QStringLiteral("/data/in%1.csv").arg(i), r.ChangFile);
    TextToField(QStringLiteral("/data/out%1a.csv").arg(i), r.SaveFile1);
    TextToField(QString(), r.SaveFile2);
    r.AutoStaut = quint8(i % 2);
    r.DelStaut = 1;
    return r;
}

// The pointers refer to the caller's elements, so the vector must outlive them and must not grow
// while they are in use. The loop takes references for the same reason: the address of a copy
// would dangle after each pass.
std::vector<const InfoSet*> pointersTo(const std::vector<InfoSet>& records) {
    std::vector<const InfoSet*> pointers;
    for (const InfoSet& r : records)
        pointers.push_back(&r);
    return pointers;
}

// The string fields a save copies, by name, for messages.
struct CopiedField {
    const char* name;
    StringField InfoSet::*field;
};
// InitDATE and InitFile are left out on purpose: a save does not copy them, and the tests check
// separately that the slot keeps its own.
const CopiedField CopiedFields[] = {
    {"Name", &InfoSet::Name},
    {"SensorStart", &InfoSet::SensorStart},
    {"SensorCount", &InfoSet::SensorCount},
    {"ChangFile", &InfoSet::ChangFile},
    {"SaveFile1", &InfoSet::SaveFile1},
    {"SaveFile2", &InfoSet::SaveFile2},
};

// Views the bytes in place without a copy, so the image must outlive the reference and hold at
// least i + 1 whole slots. An image of a single slot works with i = 0.
const InfoSet& slotOf(const QByteArray& image, int i) {
    return *reinterpret_cast<const InfoSet*>(image.constData() + qsizetype(i) * sizeof(InfoSet));
}

// Takes all 2064 bytes, including remnants and Reserved. The result is a deep copy, which stays as
// it was when the table changes later.
QByteArray bytesOf(const InfoSet& slot) {
    return QByteArray(reinterpret_cast<const char*>(&slot), sizeof slot);
}

} // namespace

class TestSites : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void tableIsOneBlockOfSlots();
    void textToField_data();
    void textToField();
    void fieldToTextReadsOnlyTheValue_data();
    void fieldToTextReadsOnlyTheValue();
    void copyFieldKeepsRemnant();
    void clearFieldKeepsBytes();

    void usedSlotsSkipsEmptyNames();
    void saveAllNodesWritesAndClears_data();
    void saveAllNodesWritesAndClears();
    void saveAllNodesReadsRecordsBeforeWriting();
    void saveAllNodesKeepsTableWhenSaveFails();
    void saveOneNodeWritesOneSlot();
    void saveOneNodeRejectsIndex_data();
    void saveOneNodeRejectsIndex();
    void gapInLoadedSlots();

private:
    // Null outside a running test, so settingPath() may be called only between init() and
    // cleanup().
    std::unique_ptr<QTemporaryDir> m_dir;
    QString settingPath() const { return m_dir->filePath("Setting.dat"); }
};

// Qt Test runs this once, before the first init(). That makes it the one place where the table can
// be seen as the program starts with it, before any reset.
void TestSites::initTestCase() {
    // The program starts with an all-zero table and no selection.
    QCOMPARE(tableBytes(), QByteArray(SettingFileSize, '\0'));
    QCOMPARE(_Selected_index, -1);
}

void TestSites::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Redirects the program's folder to the temporary one, so saves and loads use the Setting.dat
    // that settingPath() names.
    setExeFolderForTesting(m_dir->path());
    resetSiteTableForTesting();
}

void TestSites::cleanup() {
    // The redirection ends before the folder goes away, so the program's folder never names a
    // deleted directory. Resetting the pointer deletes the folder with everything a test has put
    // in it.
    setExeFolderForTesting(QString());
    m_dir.reset();
}

void TestSites::tableIsOneBlockOfSlots() {
    // 255 slots of 2064 bytes make 526320. The table is written to the file as it lies in memory,
    // so padding or a changed member size would break files already saved.
    QCOMPARE(sizeof _Deviceinfo, size_t(526320));
    const char* base = reinterpret_cast<const char*>(_Deviceinfo);
    QCOMPARE(reinterpret_cast<const char*>(&_Deviceinfo[254]) - base, 254 * 2064);
    // Integers are little-endian in the image.
    _Deviceinfo[1].TreeIndex = -2;
    _Deviceinfo[1].TreeParentsIndex = 0x01020304;
    // Slot 1 starts at byte 2064 and TreeIndex lies 4 bytes into it, after TreeLevel. The eight
    // bytes are -2 as FE FF FF FF, then 0x01020304 with its lowest byte first.
    QCOMPARE(QByteArray(base + 2064 + 4, 8), QByteArray("\xFE\xFF\xFF\xFF\x04\x03\x02\x01", 8));
}

void TestSites::textToField_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("stored");

    QString latin;
    for (int i = 0; i < 300; ++i)
        latin += QChar('a' + i % 26);
    // The length is a single byte, so 255 is the longest value a field can state.
    QTest::newRow("300 latin letters keep the first 255") << latin << latin.left(255).toLatin1();

    // 가 B0A1, 나 B3AA, 다 B4D9: 127 whole syllables, then the lead byte of the 128th.
    const QString syllables = QStringLiteral("가나다");
    const QByteArray syllableBytes("\xB0\xA1\xB3\xAA\xB4\xD9");
    QString hangul;
    QByteArray hangulBytes;
    for (int i = 0; i < 200; ++i) {
        hangul += syllables.at(i % 3);
        hangulBytes += syllableBytes.mid((i % 3) * 2, 2);
    }
    // 200 syllables stay below the limit of 255 units but need 400 bytes, so here the byte limit
    // cuts. The 128th syllable has i = 127, and 127 % 3 = 1 picks 나, so the last stored byte is
    // B3.
    QTest::newRow("200 hangul syllables cut after a lead byte") << hangul << hangulBytes.left(255);

    QTest::newRow("empty") << QString() << QByteArray();
    // The literal is split because a hex escape takes every hex digit that follows: "\x80b" would
    // be read as one escape.
    QTest::newRow("emoji becomes ?") << QString::fromUtf8("a\xF0\x9F\x98\x80"
                                                          "b")
                                     << QByteArray("a?b");
    QTest::newRow("o with double acute becomes ?") << QStringLiteral("\u0151") << QByteArray("?");
    QTest::newRow("255 units then hangul: the syllable is beyond the unit limit")
        << (QString(255, 'x') + QStringLiteral("가")) << QByteArray(255, 'x');
    // The text has exactly 255 units, so the syllable passes the unit limit. With it the bytes
    // come to 256, and the last one is dropped.
    QTest::newRow("254 units then hangul: its lead byte only")
        << (QString(254, 'x') + QStringLiteral("가")) << (QByteArray(254, 'x') + "\xB0");
    // Characters beyond the basic plane take two units each but one '?' byte, so the unit
    // limit shows: 127 pairs and a lone half in 255 units.
    QString emoji;
    for (int i = 0; i < 200; ++i)
        emoji += QString::fromUtf8("\xF0\x9F\x98\x80");
    QTest::newRow("200 emoji: 255 units give 128 marks") << emoji << QByteArray(128, '?');
    // The text has 256 units. The cut at 255 leaves the first half of the pair, which still yields
    // one '?'.
    QTest::newRow("unit limit splits a surrogate pair")
        << (QString(254, 'x') + QString::fromUtf8("\xF0\x9F\x98\x80"))
        << (QByteArray(254, 'x') + "?");
}

void TestSites::textToField() {
    QFETCH(QString, text);
    QFETCH(QByteArray, stored);
    StringField field;
    // The filler shows which bytes TextToField leaves alone. With "a?b" stored, bytes 4 to 255
    // must still be 0xEE, which is 252 bytes.
    std::memset(field.bytes, 0xEE, sizeof field.bytes);

    TextToField(text, field);

    QCOMPARE(int(field.bytes[0]), int(stored.size()));
    QCOMPARE(fieldBytes(field, 1, 1 + stored.size()), stored);
    QCOMPARE(fieldRemnant(field), QByteArray(255 - stored.size(), '\xEE'));
}

void TestSites::fieldToTextReadsOnlyTheValue_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ascii") << QByteArray("AB") << QStringLiteral("AB");
    QTest::newRow("hangul") << QByteArray("\xC6\xC4\xC0\xCF") << QStringLiteral("파일");
    // B0 A1 is a whole syllable. The second B0 has no trail byte and decodes to the replacement
    // character instead of being dropped.
    QTest::newRow("cut after a lead byte")
        << QByteArray("\xB0\xA1\xB0") << QStringLiteral("가\uFFFD");
}

void TestSites::fieldToTextReadsOnlyTheValue() {
    QFETCH(QByteArray, value);
    QFETCH(QString, text);
    StringField field;
    // Bytes after the value hold 'Z', so a read past the stated length would add letters to the
    // text.
    std::memset(field.bytes, 'Z', sizeof field.bytes);
    setField(field, value);
    QCOMPARE(FieldToText(field), text);
}

void TestSites::copyFieldKeepsRemnant() {
    StringField from{}, to{};
    TextToField(QStringLiteral("ABCDEF"), to);
    TextToField(QStringLiteral("AB"), from);
    // Byte 0 is the length and bytes 1 and 2 hold "AB", so the marks fill the remaining 253 bytes.
    // None of them may turn up in the target.
    std::memset(from.bytes + 3, '!', 253);

    CopyField(from, to);

    QCOMPARE(int(to.bytes[0]), 2);
    QCOMPARE(FieldToText(to), QStringLiteral("AB"));
    // Only "AB" was written over the first two letters. "CDEF" is left from the earlier value, now
    // beyond the length of 2.
    QCOMPARE(fieldBytes(to, 1, 7), QByteArray("ABCDEF"));
    QCOMPARE(fieldBytes(to, 7), QByteArray(249, '\0'));

    // Source and target may be the same field, and copying then changes nothing.
    CopyField(to, to);
    QCOMPARE(fieldBytes(to, 0, 7), QByteArray("\x02"
                                              "ABCDEF"));
}

void TestSites::clearFieldKeepsBytes() {
    StringField field;
    std::memset(field.bytes, 'q', sizeof field.bytes);
    ClearField(field);
    QCOMPARE(int(field.bytes[0]), 0);
    QCOMPARE(FieldToText(field), QString());
    // Clearing sets the length to 0 and nothing else, so the old text is still in the bytes after
    // it.
    QCOMPARE(fieldBytes(field, 1), QByteArray(255, 'q'));
}

void TestSites::usedSlotsSkipsEmptyNames() {
    QCOMPARE(usedSlots(), std::vector<int>{});
    // A name alone makes a used slot; other texts without a name do not.
    TextToField(QStringLiteral("A"), _Deviceinfo[0].Name);
    TextToField(QStringLiteral("/x.csv"), _Deviceinfo[3].ChangFile);
    _Deviceinfo[3].AutoStaut = 1;
    // 254 is the last slot, so the scan has to reach the end of the table and step over the
    // unnamed slot 3.
    TextToField(QStringLiteral("B"), _Deviceinfo[254].Name);
    QCOMPARE(usedSlots(), (std::vector<int>{0, 254}));
}

void TestSites::saveAllNodesWritesAndClears_data() {
    QTest::addColumn<int>("nodes");
    QTest::newRow("no node left") << 0;
    QTest::newRow("one node") << 1;
    QTest::newRow("three nodes") << 3;
    // 255 nodes fill every slot, so no slot takes the clearing branch. With 0 nodes all of them
    // do.
    QTest::newRow("full tree") << 255;
}

void TestSites::saveAllNodesWritesAndClears() {
    QFETCH(int, nodes);
    // A table loaded from a file that someone else wrote: any byte may be anything.
    const QByteArray before = garbage(SettingFileSize, 7);
    // Random length bytes and integers make sure that the checks do not pass merely because a slot
    // was zero beforehand.
    setTableBytes(before);
    std::vector<InfoSet> records;
    for (int i = 0; i < nodes; ++i)
        records.push_back(panelRecord(i, /*treeLevel*/ 3));

    saveAllNodes(pointersTo(records));

    // Node i goes to slot i and the slots after the last node are cleared. With three nodes, slots
    // 0 to 2 are compared with the records and 3 to 254 with the cleared state.
    for (int i = 0; i < MaxCount; ++i) {
        const InfoSet& slot = _Deviceinfo[i];
        const InfoSet& old = slotOf(before, i);
        const QByteArray at = QByteArray("slot ") + QByteArray::number(i);
        if (i < nodes) {
            const InfoSet& rec = records[size_t(i)];
            QVERIFY2(slot.TreeLevel == rec.TreeLevel, at.constData());
            QVERIFY2(slot.TreeIndex == rec.TreeIndex, at.constData());
            QVERIFY2(slot.TreeParentsIndex == rec.TreeParentsIndex, at.constData());
            for (const CopiedField& f : CopiedFields) {
                QVERIFY2(fieldValue(slot.*f.field) == fieldValue(rec.*f.field),
                         (at + ' ' + f.name).constData());
                // Only the value moves: the slot keeps its bytes after it.
                QVERIFY2(fieldBytes(slot.*f.field, 1 + (rec.*f.field).bytes[0]) ==
                             fieldBytes(old.*f.field, 1 + (rec.*f.field).bytes[0]),
                         (at + ' ' + f.name).constData());
            }
            QVERIFY2(slot.AutoStaut == rec.AutoStaut && slot.DelStaut == rec.DelStaut,
                     at.constData());
        } else {
            // Clearing sets TreeIndex to -1 but keeps the level and the parent index, so those two
            // are compared with the old bytes.
            QVERIFY2(slot.TreeLevel == old.TreeLevel, at.constData());
            QVERIFY2(slot.TreeIndex == -1, at.constData());
            QVERIFY2(slot.TreeParentsIndex == old.TreeParentsIndex, at.constData());
            for (const CopiedField& f : CopiedFields) {
                QVERIFY2((slot.*f.field).bytes[0] == 0, (at + ' ' + f.name).constData());
                // A cleared field loses only its length, so the text bytes after it must equal the
                // old ones.
                QVERIFY2(fieldBytes(slot.*f.field, 1) == fieldBytes(old.*f.field, 1),
                         (at + ' ' + f.name).constData());
            }
            QVERIFY2(slot.AutoStaut == 0 && slot.DelStaut == 0, at.constData());
            QVERIFY2(isEmptySlot(slot), at.constData());
        }
        // These checks sit outside the branches because they hold for written and cleared slots
        // alike.
        QVERIFY2(fieldBytes(slot.InitDATE) == fieldBytes(old.InitDATE), at.constData());
        QVERIFY2(fieldBytes(slot.InitFile) == fieldBytes(old.InitFile), at.constData());
        QVERIFY2(slot.Reserved[0] == old.Reserved[0] && slot.Reserved[1] == old.Reserved[1],
                 at.constData());
    }
    // Saved at once, whole.
    QCOMPARE(readFile(settingPath()), tableBytes());
}

void TestSites::saveAllNodesReadsRecordsBeforeWriting() {
    // Right after loading, nodes still point into the table, after a gap at slots 2 to 4.
    for (int i : {0, 1, 5})
        _Deviceinfo[i] = panelRecord(i);
    // Copied now because the save clears slot 5, and the expected values would be lost with it.
    const QByteArray slot5 = bytesOf(_Deviceinfo[5]);

    // The third record lives in slot 5 and moves to slot 2. Slot 5 is also past the last node and
    // gets cleared, so its values must be read before that happens.
    saveAllNodes({&_Deviceinfo[0], &_Deviceinfo[1], &_Deviceinfo[5]});

    QCOMPARE(usedSlots(), (std::vector<int>{0, 1, 2}));
    const InfoSet& fromFive = slotOf(slot5, 0);
    for (const CopiedField& f : CopiedFields)
        QCOMPARE(fieldValue(_Deviceinfo[2].*f.field), fieldValue(fromFive.*f.field));
    // The index is copied from the record and not renumbered to the new slot, so slot 2 holds 5.
    QCOMPARE(_Deviceinfo[2].TreeIndex, 5);
    QCOMPARE(_Deviceinfo[5].TreeIndex, -1);
    QVERIFY(isEmptySlot(_Deviceinfo[5]));
}

void TestSites::saveAllNodesKeepsTableWhenSaveFails() {
    // A directory of that name makes opening the file for writing fail, without any need to change
    // permissions.
    QVERIFY(QDir(m_dir->path()).mkdir("Setting.dat"));
    std::vector<InfoSet> records{panelRecord(0)};
    try {
        saveAllNodes(pointersTo(records));
        QFAIL("no error");
    } catch (const IoError& e) {
        QCOMPARE(e.code(), 5);
        QCOMPARE(e.message(), QStringLiteral("File access denied"));
    }
    // The conversion reads the table, so the new state holds although the file failed.
    QCOMPARE(FieldToText(_Deviceinfo[0].Name), QStringLiteral("현장 0"));
}

void TestSites::saveOneNodeWritesOneSlot() {
    const QByteArray before = garbage(SettingFileSize, 11);
    setTableBytes(before);
    std::vector<InfoSet> records{panelRecord(0), panelRecord(1, /*treeLevel*/ 9), panelRecord(2)};

    // The index selects both the record in the list and the slot in the table.
    saveOneNode(1, pointersTo(records));

    const InfoSet& slot = _Deviceinfo[1];
    const InfoSet& old = slotOf(before, 1);
    // The record has level 9, yet the slot gets 0. Unlike saveAllNodes, this save does not copy
    // the level.
    QCOMPARE(slot.TreeLevel, 0);
    QCOMPARE(slot.TreeIndex, 1);
    QCOMPARE(slot.TreeParentsIndex, -1);
    for (const CopiedField& f : CopiedFields)
        QCOMPARE(fieldValue(slot.*f.field), fieldValue(records[1].*f.field));
    QCOMPARE(fieldBytes(slot.InitDATE), fieldBytes(old.InitDATE));
    QCOMPARE(fieldBytes(slot.InitFile), fieldBytes(old.InitFile));
    QCOMPARE(slot.AutoStaut, records[1].AutoStaut);
    QCOMPARE(slot.DelStaut, records[1].DelStaut);
    // Slot 1 starts at 2064, and Reserved is the last two bytes of a slot, at offset 2062.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(slot.Reserved), 2),
             before.mid(2064 + 2062, 2));

    QByteArray othersNow = tableBytes(), othersBefore = before;
    // Cutting slot 1 out of both images leaves the other 254 slots, which must be the same byte
    // for byte.
    othersNow.remove(2064, 2064);
    othersBefore.remove(2064, 2064);
    QVERIFY(othersNow == othersBefore);
    QCOMPARE(readFile(settingPath()), tableBytes());
}

void TestSites::saveOneNodeRejectsIndex_data() {
    QTest::addColumn<int>("index");
    QTest::newRow("no selection") << -1;
    // Slot 3 exists in the table, but the list has only nodes 0 to 2. The limit is the number of
    // nodes, not of slots.
    QTest::newRow("one past the last node") << 3;
    QTest::newRow("far beyond") << 1000;
}

void TestSites::saveOneNodeRejectsIndex() {
    QFETCH(int, index);
    const QByteArray before = garbage(SettingFileSize, 13);
    setTableBytes(before);
    std::vector<InfoSet> records{panelRecord(0), panelRecord(1), panelRecord(2)};
    try {
        saveOneNode(index, pointersTo(records));
        QFAIL("no error");
    } catch (const IoError&) {
        // IoError is caught ahead of Error, so a file failure is reported as such and is not
        // compared with the index message.
        QFAIL("an I/O error instead of the index error");
    } catch (const Error& e) {
        QCOMPARE(e.message(), QStringLiteral("Invalid index"));
    }
    // The index is checked before anything is written: the table is unchanged and no file has been
    // created.
    QVERIFY(tableBytes() == before);
    QVERIFY(!QFile::exists(settingPath()));
}

void TestSites::gapInLoadedSlots() {
    QByteArray image(SettingFileSize, '\0');
    for (int i : {0, 1, 5}) {
        const InfoSet r = panelRecord(i);
        // The replacement is as long as the part it replaces, so the image keeps its size and the
        // later slots their offsets.
        image.replace(qsizetype(i) * 2064, 2064, bytesOf(r));
    }
    QVERIFY(writeFile(settingPath(), image));
    SettingOpen();
    QCOMPARE(usedSlots(), (std::vector<int>{0, 1, 5}));

    // The start-up pass gives every node a record of its own; the third is slot 5's site.
    std::vector<InfoSet> records{_Deviceinfo[0], _Deviceinfo[1], _Deviceinfo[5]};
    TextToField(QStringLiteral("renamed"), records[2].Name);
    // Position 2 in the list decides the slot, although the record came from slot 5. The site
    // therefore lands in the gap.
    saveOneNode(2, pointersTo(records));

    QCOMPARE(FieldToText(_Deviceinfo[2].Name), QStringLiteral("renamed"));
    QCOMPARE(FieldToText(_Deviceinfo[2].ChangFile), QStringLiteral("/data/in5.csv"));
    // Saving one node clears no other slot, so slot 5 keeps its loaded bytes and the site now
    // fills two used slots.
    QCOMPARE(bytesOf(_Deviceinfo[5]), image.mid(5 * 2064, 2064));
    QCOMPARE(usedSlots(), (std::vector<int>{0, 1, 2, 5}));
}

QTEST_GUILESS_MAIN(TestSites)
#include "tst_sites.moc"
