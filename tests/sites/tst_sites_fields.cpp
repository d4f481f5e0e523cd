/*
 * Checks the conversion between the texts and switches of the site panel and the binary site
 * record, in both directions, and the search for a path that a record cannot store. Everything
 * runs on local values, with no use of the site table or a file. Many cases turn on a field whose
 * bytes do not survive decoding and encoding, because a path the user has not changed must keep
 * its stored bytes.
 */
#include "sites/sitefields.h"
#include "sites/sitetable.h"

#include <QTest>

#include <cstring>

using namespace pq;

Q_DECLARE_METATYPE(pq::SiteFields)

namespace {

// The two switches differ, so swapping them in the conversion would show. The index is not set
// here, since recordOfFields takes it as an argument of its own.
SiteFields sample() {
    return {.name = QStringLiteral("현장 1"),
            .start = QStringLiteral("3"),
            .count = QStringLiteral("12"),
            .source = QStringLiteral("/data/입력.txt"),
            .save1 = QStringLiteral("/data/out1.txt"),
            .save2 = QString(),
            .autoRun = true,
            .deleteSource = false};
}

// A field whose stored bytes read back as another text than the one they came from:
// a lone lead byte of a double-byte character at the end.
StringField unevenField() {
    // Length 2, then 'a' and B0. Decoding puts a replacement character in the place of B0, and
    // encoding that character does not bring B0 back.
    StringField field;
    std::memset(&field, 0, sizeof field);
    field.bytes[0] = 2;
    field.bytes[1] = 'a';
    field.bytes[2] = 0xB0;
    return field;
}

} // namespace

class TestSiteFields : public QObject {
    Q_OBJECT

private slots:
    void recordHoldsEveryField_data();
    void recordHoldsEveryField();
    void unusedBytesAreZero();
    void unchangedPathKeepsItsBytes_data();
    void unchangedPathKeepsItsBytes();
    void firstUnstorablePath_data();
    void firstUnstorablePath();
};

void TestSiteFields::recordHoldsEveryField_data() {
    QTest::addColumn<SiteFields>("fields");
    QTest::addColumn<int>("treeIndex");
    // The second number is the tree index: -1 stands for a site that has no slot yet, and 254 is
    // the last slot.
    QTest::newRow("all set") << sample() << 4;
    SiteFields off = sample();
    off.autoRun = false;
    off.deleteSource = true;
    off.save2 = QStringLiteral("/data/out2.txt");
    QTest::newRow("switches the other way") << off << 0;
    const SiteFields added{
        .name = QStringLiteral("new"), .start = QStringLiteral("0"), .count = QStringLiteral("0")};
    QTest::newRow("a site just added") << added << -1;
    QTest::newRow("all empty") << SiteFields() << 254;
}

void TestSiteFields::recordHoldsEveryField() {
    QFETCH(SiteFields, fields);
    QFETCH(int, treeIndex);
    const InfoSet record = recordOfFields(fields, treeIndex);
    QCOMPARE(record.TreeLevel, 0);
    QCOMPARE(record.TreeIndex, treeIndex);
    QCOMPARE(record.TreeParentsIndex, -1);
    QCOMPARE(int(record.AutoStaut), fields.autoRun ? 1 : 0);
    QCOMPARE(int(record.DelStaut), fields.deleteSource ? 1 : 0);

    // What the panel shows for that record is what was read from it.
    const SiteFields shown = fieldsOfRecord(record);
    QCOMPARE(shown.name, fields.name);
    // Compared with the argument, not with fields.index, because the record's number comes from
    // treeIndex alone.
    QCOMPARE(shown.index, QString::number(treeIndex));
    QCOMPARE(shown.start, fields.start);
    QCOMPARE(shown.count, fields.count);
    QCOMPARE(shown.source, fields.source);
    QCOMPARE(shown.save1, fields.save1);
    QCOMPARE(shown.save2, fields.save2);
    QCOMPARE(shown.autoRun, fields.autoRun);
    QCOMPARE(shown.deleteSource, fields.deleteSource);
}

void TestSiteFields::unusedBytesAreZero() {
    // A record from the panel carries no bytes of an earlier one past its texts.
    InfoSet old;
    // Makes every byte of the earlier record nonzero, so whatever is carried over from it beyond
    // the path's value shows in the scan below.
    std::memset(&old, 0x5A, sizeof old);
    TextToField(QStringLiteral("/x"), old.ChangFile);
    SiteFields f;
    f.source = QStringLiteral("/x");
    const InfoSet record = recordOfFields(f, 2, &old);
    const auto* bytes = reinterpret_cast<const quint8*>(&record);
    const qsizetype source = qsizetype(offsetof(InfoSet, ChangFile));
    for (qsizetype i = 0; i < qsizetype(sizeof record); ++i) {
        // Only the length byte and the two characters are skipped. The byte right after them is
        // 0x5A in the old record and must be 0 in the new one.
        if (i >= source && i < source + 3)
            continue; // the kept path: length 2 and "/x"
        // These hold 2 and -1. TreeLevel in bytes 0 to 3 is scanned too, as it must be 0.
        if (i >= 4 && i < 12)
            continue; // TreeIndex, TreeParentsIndex
        QVERIFY2(bytes[i] == 0, qPrintable(QStringLiteral("byte %1").arg(i)));
    }
    QCOMPARE(FieldToText(record.ChangFile), QStringLiteral("/x"));
}

void TestSiteFields::unchangedPathKeepsItsBytes_data() {
    QTest::addColumn<bool>("sameText");
    QTest::newRow("text as stored") << true;
    QTest::newRow("text changed") << false;
}

void TestSiteFields::unchangedPathKeepsItsBytes() {
    QFETCH(bool, sameText);
    InfoSet old;
    std::memset(&old, 0, sizeof old);
    old.ChangFile = unevenField();
    old.SaveFile1 = unevenField();
    old.SaveFile2 = unevenField();
    const QString storedText = FieldToText(old.ChangFile);
    SiteFields f;
    // The text either equals what the old fields decode to, so their bytes are kept, or differs,
    // so it is encoded anew.
    f.source = f.save1 = f.save2 = sameText ? storedText : QStringLiteral("/new");
    const InfoSet record = recordOfFields(f, 0, &old);
    for (const StringField* field : {&record.ChangFile, &record.SaveFile1, &record.SaveFile2}) {
        if (sameText) {
            QCOMPARE(field->bytes[0], quint8(2));
            // This byte tells the two ways apart: encoding the decoded text again could not
            // produce a lone B0.
            QCOMPARE(field->bytes[2], quint8(0xB0));
        } else {
            QCOMPARE(FieldToText(*field), QStringLiteral("/new"));
        }
    }
    // Without an earlier record the text is encoded afresh.
    const InfoSet fresh = recordOfFields(f, 0);
    StringField encoded;
    // Zeroed first because TextToField leaves the bytes after the value alone, while the
    // comparison covers all 256.
    std::memset(&encoded, 0, sizeof encoded);
    TextToField(f.source, encoded);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(fresh.ChangFile.bytes), 256),
             QByteArray(reinterpret_cast<const char*>(encoded.bytes), 256));
}

void TestSiteFields::firstUnstorablePath_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("save1");
    QTest::addColumn<QString>("save2");
    QTest::addColumn<QString>("refused"); // empty: none
    const QString ok = QStringLiteral("/data/한글.txt");
    const QString lacking = QStringLiteral("/data/\u00e9\u0301.txt");
    // The slash and 255 letters make 256 bytes, one more than a field can hold.
    const QString tooLong = QStringLiteral("/") + QString(255, QLatin1Char('a'));
    QTest::newRow("all storable") << ok << ok << QString() << QString();
    QTest::newRow("source lacks a character") << lacking << ok << ok << lacking;
    // Save 2 is unstorable as well, but the paths are tried in the order source, save 1, save 2,
    // and the first one found is returned.
    QTest::newRow("save 1 too long") << ok << tooLong << lacking << tooLong;
    QTest::newRow("save 2 only") << ok << ok << tooLong << tooLong;
    // "a?" is a marker that the test replaces with the text decoded from the current record.
    QTest::newRow("as stored, though not exact") << QStringLiteral("a?") << ok << ok << QString();
}

void TestSiteFields::firstUnstorablePath() {
    QFETCH(QString, source);
    QFETCH(QString, save1);
    QFETCH(QString, save2);
    QFETCH(QString, refused);
    InfoSet current;
    std::memset(&current, 0, sizeof current);
    current.ChangFile = unevenField(); // reads as "a" and a replacement for the lone byte
    SiteFields f;
    f.source = source == QStringLiteral("a?") ? FieldToText(current.ChangFile) : source;
    f.save1 = save1;
    f.save2 = save2;
    // Confirms that the text would not survive encoding, so it is accepted only because it matches
    // the stored path.
    if (source == QStringLiteral("a?"))
        QVERIFY(!fieldHoldsExactly(f.source));
    // The qualifier is needed because the test method of the same name hides the function inside
    // this class. No result becomes an empty string, which the rows use for "none refused".
    const auto found = pq::firstUnstorablePath(f, current);
    QCOMPARE(found.value_or(QString()), refused);
}

// No application object is created, as these conversions need neither an event loop nor a program
// folder.
QTEST_APPLESS_MAIN(TestSiteFields)
#include "tst_sites_fields.moc"
