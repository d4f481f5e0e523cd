/*
 * Pins down how a line of text is cut into fields, and that the ways of doing it agree. The first
 * table fixes the rule for commas, blanks and quotes through splitLineText. The other tests take
 * splitLine, which stores begin and end offsets instead of text, and compare its results over
 * bytes with those over UTF-16 units, with shorter field limits, and with the comma positions from
 * plainFieldEnds. A change of the rule therefore shows in the table first, and then wherever two
 * ways no longer match.
 */
#include "conversion/linesplitter.h"

#include <QTest>

using namespace pq;

// Qt Test runs each private slot as a test, except that a slot whose name ends in _data fills the
// rows for the slot of the same name. The column names given there must match the QFETCH names.
class TestLineSplitter : public QObject {
    Q_OBJECT

private slots:
    void splitsByTheCommaRule_data();
    void splitsByTheCommaRule();
    void bytesAndUnitsSplitAlike_data();
    void bytesAndUnitsSplitAlike();
    void stopsAfterTheFieldsAskedFor();
    void reusesTheFieldList();
    void plainLinesAreFoundByTheirCommas_data();
    void plainLinesAreFoundByTheirCommas();
};

void TestLineSplitter::splitsByTheCommaRule_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("fields");

    QTest::newRow("plain") << "a,b,c" << QStringList{"a", "b", "c"};
    // A line with nothing but blanks has no field at all, not one empty field; the commas are what
    // make empty fields, so ",," gives three.
    QTest::newRow("empty line") << "" << QStringList{};
    QTest::newRow("only blanks") << " \t \x01 " << QStringList{};
    QTest::newRow("two commas in a row") << "a,,b" << QStringList{"a", "", "b"};
    QTest::newRow("comma at the start") << ",a" << QStringList{"", "a"};
    QTest::newRow("line of two commas") << ",," << QStringList{"", "", ""};
    QTest::newRow("comma last") << "a," << QStringList{"a", ""};
    // A comma opens an empty last field when the line ends right after it. A blank behind the
    // comma takes that field away: "a," has two fields, "a, " has one.
    QTest::newRow("comma then blanks") << "a, " << QStringList{"a"};
    QTest::newRow("comma then tab") << "a,\t" << QStringList{"a"};
    QTest::newRow("blank splits a date and time")
        << "2024-01-01 10:00:00,1.5" << QStringList{"2024-01-01", "10:00:00", "1.5"};
    QTest::newRow("blanks around commas") << "  a , b ,c  " << QStringList{"a", "b", "c"};
    QTest::newRow("blank field between commas") << "a, ,b" << QStringList{"a", "", "b"};
    // The literal is in two pieces because b is a hex digit: written together, \x1fb would be read
    // as one escape.
    QTest::newRow("control characters are blanks") << "a\x1f"
                                                      "b\x02,c"
                                                   << QStringList{"a", "b", "c"};
    QTest::newRow("non-breaking and wide spaces are ordinary")
        << QString::fromUtf8("a\u00a0b,c\u3000d")
        << QStringList{QString::fromUtf8("a\u00a0b"), QString::fromUtf8("c\u3000d")};
    QTest::newRow("quoted date and time")
        << "\"2024-01-01 10:00:00\",1.5,2.5" << QStringList{"2024-01-01 10:00:00", "1.5", "2.5"};
    QTest::newRow("quoted comma") << "\"a,b\",c" << QStringList{"a,b", "c"};
    // The raw line is "say ""hi""",x. Each doubled quote inside the field stands for one quote,
    // and the third quote of the last three closes it.
    QTest::newRow("doubled quotes") << "\"say \"\"hi\"\"\",x" << QStringList{"say \"hi\"", "x"};
    QTest::newRow("empty quoted") << "\"\",x" << QStringList{"", "x"};
    QTest::newRow("no closing quote") << "\"a, b" << QStringList{"a, b"};
    // The two quotes at the end count as a doubled pair, not as a closing quote with one left
    // over, so the value is a" and the field runs to the end of the line.
    QTest::newRow("no closing quote after doubled") << "\"a\"\"" << QStringList{"a\""};
    QTest::newRow("quote inside a field is ordinary") << "ab\"c,d" << QStringList{"ab\"c", "d"};
    // A closing quote ends its field even without a comma, which is why one comma gives three
    // fields here.
    QTest::newRow("text after closing quote starts a field")
        << "\"ab\"cd,e" << QStringList{"ab", "cd", "e"};
    QTest::newRow("quoted field after blank") << "a \"b c\"" << QStringList{"a", "b c"};
    QTest::newRow("quoted then trailing comma") << "\"a\"," << QStringList{"a", ""};
    // The zero is added as a QChar because a plain C string passed to QString would end at it.
    QTest::newRow("nul is ordinary") << QString(QStringLiteral("a") + QChar(0) + "b")
                                     << QStringList{QString(QStringLiteral("a") + QChar(0) + "b")};
}

void TestLineSplitter::splitsByTheCommaRule() {
    QFETCH(QString, line);
    QFETCH(QStringList, fields);
    QCOMPARE(splitLineText(line), fields);
}

void TestLineSplitter::bytesAndUnitsSplitAlike_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("quotes and blanks") << QByteArray("\"a \"\" b\" c , ,d,");
    // Where char is signed these bytes are negative, so comparing them with a blank without a cast
    // would take them for control characters.
    QTest::newRow("high bytes") << QByteArray("\xb0\xa1,\xff\x80 \"\xc7\xd1\"");
    QTest::newRow("unclosed") << QByteArray(" x,\"y,");
}

// The byte path relies on the same rule over single bytes as over UTF-16 units.
void TestLineSplitter::bytesAndUnitsSplitAlike() {
    QFETCH(QByteArray, line);
    QString units;
    // Each byte becomes one unit of the same value, 0xB0 becoming U+00B0. Decoding the bytes as
    // text could join two into one unit, and the offsets compared below would no longer match.
    for (char c : line)
        units.append(QChar(uchar(c)));
    std::vector<FieldRef> byteFields;
    std::vector<FieldRef> unitFields;
    splitLine(line.constData(), line.size(), byteFields);
    splitLine(reinterpret_cast<const char16_t*>(units.utf16()), units.size(), unitFields);
    // A failed QCOMPARE leaves the function, so the loop below can index both lists by the size of
    // one.
    QCOMPARE(byteFields.size(), unitFields.size());
    for (size_t i = 0; i < byteFields.size(); ++i) {
        QCOMPARE(byteFields[i].begin, unitFields[i].begin);
        QCOMPARE(byteFields[i].end, unitFields[i].end);
        QCOMPARE(byteFields[i].hasDoubledQuotes, unitFields[i].hasDoubledQuotes);
    }
}

void TestLineSplitter::stopsAfterTheFieldsAskedFor() {
    const QByteArray line(" a , \"b,\"\"c\" d,,e,");
    std::vector<FieldRef> all;
    splitLine(line.constData(), line.size(), all);
    QCOMPARE(all.size(), size_t(6));
    // The line holds six fields: a, the quoted one, d, an empty one, e and the empty one after the
    // last comma. Limits of 7 and 8 ask for more than there are and must still give six.
    for (qsizetype limit = 0; limit <= 8; ++limit) {
        std::vector<FieldRef> some;
        splitLine(line.constData(), line.size(), some, limit);
        QCOMPARE(qsizetype(some.size()), std::min<qsizetype>(limit, 6));
        for (size_t i = 0; i < some.size(); ++i) {
            QCOMPARE(some[i].begin, all[i].begin);
            QCOMPARE(some[i].end, all[i].end);
        }
    }
    QByteArray value;
    // A FieldRef holds offsets, so the value has to be built from the same bytes that were split.
    // The raw b,""c becomes b,"c.
    appendFieldValue(line.constData(), all[1], value);
    QCOMPARE(value, QByteArray("b,\"c"));
}

void TestLineSplitter::reusesTheFieldList() {
    std::vector<FieldRef> fields;
    const QByteArray longLine("a,b,c,d,e,f,g,h");
    splitLine(longLine.constData(), longLine.size(), fields);
    QCOMPARE(fields.size(), size_t(8));
    const FieldRef* storage = fields.data();
    const QByteArray shortLine("x,y");
    // The list still holds eight fields here. The call has to drop them itself, or there would be
    // ten.
    splitLine(shortLine.constData(), shortLine.size(), fields);
    QCOMPARE(fields.size(), size_t(2));
    QCOMPARE(fields.data(), storage); // cleared, not reallocated
    QCOMPARE(fields[1].begin, qsizetype(2));
}

void TestLineSplitter::plainLinesAreFoundByTheirCommas_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("plain"); // with up to 20 fields asked for

    const QByteArray sensors("2024-01-01,00:00:00,16.2857,91.9772,91.0376,98.2319,70.8349");
    QTest::newRow("sensor line") << sensors << true;
    QTest::newRow("empty line") << QByteArray() << true;
    QTest::newRow("trailing comma") << QByteArray("a,b,") << true;
    QTest::newRow("empty fields") << QByteArray(",,x,,") << true;
    QTest::newRow("high bytes") << QByteArray("\xb0\xa1,\xff\x80,z") << true;
    // The sensor line has 7 fields, so three copies with their commas make 21 and the blank falls
    // in the 22nd, beyond the 20 asked for.
    QTest::newRow("blank after the fields asked for") << (sensors + ",").repeated(3) + " x" << true;
    QTest::newRow("quote after the fields asked for")
        << (sensors + ",").repeated(3) + "\"q\"" << true;
    QTest::newRow("blank in the first block") << QByteArray("a, b,c") << false;
    // The blank is at offset 61 here, against 2 in the row above, so looking at the start of the
    // line alone would miss it.
    QTest::newRow("blank in a later block") << sensors + ",1 ,2" << false;
    QTest::newRow("quote in a later block") << sensors + ",\"1\",2" << false;
    QTest::newRow("tab at the end") << sensors + "\t" << false;
    QTest::newRow("leading blank") << " " + sensors << false;
}

// Where a line is plain, its field ends are exactly the fields splitLine finds.
void TestLineSplitter::plainLinesAreFoundByTheirCommas() {
    QFETCH(QByteArray, line);
    QFETCH(bool, plain);
    for (const qsizetype limit : {1, 2, 3, 18, 20}) {
        std::vector<FieldRef> fields;
        splitLine(line.constData(), line.size(), fields, limit);
        // -2 is neither an offset nor the refusal value -1, so an entry that was not written can
        // be told apart afterwards.
        std::vector<qsizetype> ends(size_t(limit), -2);
        const qsizetype count = plainFieldEnds(line.constData(), line.size(), limit, ends.data());
        // A line that is not plain must be refused at 20. At a lower limit the blank or quote may
        // lie past the fields wanted, and a count is accepted if it agrees with splitLine.
        if (!plain && limit == 20) {
            QCOMPARE(count, qsizetype(-1));
            continue;
        }
        if (count < 0)
            continue; // a blank or quote may come only after the fields asked for
        QCOMPARE(count, qsizetype(fields.size()));
        for (qsizetype k = 0; k < count; ++k) {
            // With no blanks or quotes to skip, a field begins one past the end before it. For
            // "a,b," the ends are 1, 3 and 4, and the begins 0, 2 and 4.
            QCOMPARE(fields[size_t(k)].begin, k == 0 ? 0 : ends[size_t(k - 1)] + 1);
            QCOMPARE(fields[size_t(k)].end, ends[size_t(k)]);
            QVERIFY(!fields[size_t(k)].hasDoubledQuotes);
        }
        if (count < limit)
            QCOMPARE(ends[size_t(count)], qsizetype(-2)); // nothing written past them
    }
    // The loop passes over a refused line, so a plain line refused by mistake would go unnoticed
    // without this check.
    if (plain)
        QVERIFY(plainFieldEnds(line.constData(), line.size(), 20,
                               std::vector<qsizetype>(20).data()) >= 0);
}

QTEST_GUILESS_MAIN(TestLineSplitter)
#include "tst_linesplitter.moc"
