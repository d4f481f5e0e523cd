/*
 * Checks that cutting columns out of a text file gives the same result on whichever path it is
 * done. File bytes go through linesFromSourceBytes into a LineStore, cutLines picks the fields
 * line by line, and resultFileBytes turns the result into code page bytes with CR LF.
 * SourcePath::Auto may work on the bytes themselves, while DecodeOnly is the reference it is
 * compared with. checkCut and checkTextCut only look for the first line that cannot be cut and
 * must name the same line and missing field. Lines and fields count from 0, and a failedLine of -1
 * means that none failed.
 */
#include "conversion/columncut.h"
#include "conversion/intreader.h"
#include "conversion/sourcereader.h"
#include "platform/codepage.h"
#include "platform/errors.h"

#include "support/texts.h"

#include <QRandomGenerator>
#include <QTest>

using namespace pq;
using pq::test::utf16;
using Encoding = LineStore::Encoding;

// Lets the encoding be a column type in the data tables. The macro specialises a Qt template, so
// it stands at global scope and takes the fully qualified name.
Q_DECLARE_METATYPE(pq::LineStore::Encoding)

namespace {

// Three bytes long; checkFile relies on that length when it slices the mark off.
const QByteArray Utf8Mark("\xEF\xBB\xBF");

// Start and count pairs that reach the usual, the doubled and the failing selections.
const QList<QPair<qint32, qint32>> Selections = {{1, 1}, {0, 2},  {-1, 2}, {1, 3},
                                                 {2, 0}, {-2, 1}, {3, 5}};

// What the look before a write finds in a file: on the bytes as the file holds them (code
// page 949, UTF-8 after its mark), on the lines where the text is UTF-16.
CutCheck checkFile(const QByteArray& file, qint32 start, qint32 count) {
    // Either UTF-16 mark sends the file through a LineStore, because checkTextCut works on bytes
    // in which a comma or a line break is one byte.
    if (file.startsWith("\xFF\xFE") || file.startsWith("\xFE\xFF"))
        return checkCut(linesFromSourceBytes(file), start, count);
    // The mark has to go before the look, or it would count as text of the first field. An empty
    // first line would then seem to have one field instead of none.
    return checkTextCut(file.startsWith(Utf8Mark) ? file.sliced(3) : file, start, count);
}

// The message a conversion stopping there logs; empty when it does not stop.
QString stopMessage(qsizetype failedLine, qint64 missingField) {
    // The message depends on the missing field alone, so tests that compare messages have to
    // compare the line number separately.
    return failedLine < 0 ? QString() : ListIndexError(missingField).message();
}

} // namespace

class TestColumnCut : public QObject {
    Q_OBJECT

private slots:
    void cutsOneLine_data();
    void cutsOneLine();
    void keepsTheLinesBeforeAFailingLine();
    void resultIsTheFileBlockWithoutCopy();
    void encodesResultLinesToTheCodePage_data();
    void encodesResultLinesToTheCodePage();
    void bytePathAgreesWithDecodePath_data();
    void bytePathAgreesWithDecodePath();
    void bytePathAgreesOnRandomLines();
    void utf8ResultGoesIntoTheCodePageWhenItFits_data();
    void utf8ResultGoesIntoTheCodePageWhenItFits();
    void checkStopsWhereTheCutStops_data();
    void checkStopsWhereTheCutStops();
    void checkAgreesOnEveryByteAfterAFirstOne();
    void checkAgreesWhereverTheLineEnds_data();
    void checkAgreesWhereverTheLineEnds();
};

void TestColumnCut::cutsOneLine_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("result");
    QTest::addColumn<qint64>("missing"); // only when result is empty

    // The zero in the last column is a filler: cutsOneLine does not read it when a result is
    // given.
    auto ok = [](const char* name, const QString& line, const QString& start, const QString& count,
                 const QString& result) {
        QTest::newRow(name) << line << start << count << result << qint64(0);
    };
    // The empty result is what marks a row as failing in cutsOneLine, so a successful cut to an
    // empty line cannot be written as a row here.
    auto fails = [](const char* name, const QString& line, const QString& start,
                    const QString& count, qint64 missing) {
        QTest::newRow(name) << line << start << count << QString() << missing;
    };

    // Fields 0 and 1 come first, then the fields from start + 1 to start + count. Here these are 2
    // and 3, which gives the whole line; start 2 with count 1 picks field 3 and gives a,b,d.
    ok("sensors follow field 1", "a,b,c,d", "1", "2", "a,b,c,d");
    ok("start 2", "a,b,c,d", "2", "1", "a,b,d");
    ok("count 0", "a,b,c,d", "1", "0", "a,b");
    // A count below zero selects no further fields, just as 0 does, and is no failure.
    ok("negative count", "a,b,c,d", "1", "-3", "a,b");
    ok("start 0 takes field 1 twice", "a,b,c", "0", "1", "a,b,b");
    ok("empty start and count", "a,b,c", "", "", "a,b,b");
    // The range may reach back to the first field: -1 + 1 is 0, so fields 0 and 1 are written a
    // second time. With start -2 the range begins at field -1, which no line has.
    ok("start -1", "a,b,c", "-1", "2", "a,b,a,b");
    fails("start -2", "a,b,c", "-2", "1", -1);
    // Fields 2 to 6 are asked for and the line ends with field 2, so the first missing one is 3.
    fails("too few fields", "a,b,c", "1", "5", 3);
    ok("hex count", "a,b,c,d", "1", "$2", "a,b,c,d");
    // A blank outside quotes separates fields like a comma. Date and time become fields 0 and 1,
    // and the result has a comma between them.
    ok("date and time with a blank", "2024-01-01 10:00:00,1.5,2.5", "1", "2",
       "2024-01-01,10:00:00,1.5,2.5");
    // Blanks next to a comma add no field of their own: the blank between two commas leaves one
    // empty field, and the blank in the next row leaves none.
    ok("blank field", "a, ,b", "1", "1", "a,,b");
    ok("blank before comma", "a ,b", "0", "1", "a,b,b");
    ok("trailing comma", "a,", "0", "1", "a,,");
    // Fields 0 and 1 are required even when the count is 0, so a line with one field fails at 1
    // and an empty line at 0.
    fails("one field", "a", "0", "0", 1);
    fails("empty line", "", "0", "0", 0);

    // Text that is no integer falls back to the default count of 1, so only field 2 follows.
    ok("count abc", "a,b,c,d,e", "1", "abc", "a,b,c");
    ok("count empty", "a,b,c,d,e", "1", "", "a,b,c");
    ok("count with trailing space", "a,b,c,d,e", "1", "2 ", "a,b,c");
    ok("count with leading spaces", "a,b,c,d,e", "1", "  2", "a,b,c,d");
    ok("count +2", "a,b,c,d,e", "1", "+2", "a,b,c,d");
    ok("count $2", "a,b,c,d,e", "1", "$2", "a,b,c,d");
    ok("count 0x2", "a,b,c,d,e", "1", "0x2", "a,b,c,d");
    ok("count x2", "a,b,c,d,e", "1", "x2", "a,b,c,d");
    // Eight hex digits fill all 32 bits and read as -1, a negative count. The decimal 2147483648
    // in the next row does not fit and falls back to 1 instead.
    ok("count eight F", "a,b,c,d,e", "1", "$FFFFFFFF", "a,b");
    ok("count overflow", "a,b,c,d,e", "1", "2147483648", "a,b,c");
    ok("count sign alone", "a,b,c,d,e", "1", "-", "a,b,c");
    ok("count dollar alone", "a,b,c,d,e", "1", "$", "a,b,c");
    ok("count blank after sign", "a,b,c,d,e", "1", "- 2", "a,b,c");
    ok("start abc", "a,b,c,d,e", "abc", "1", "a,b,b");
    // The first field asked for is 2147483647 + 1, which no longer fits 32 bits; this is why the
    // missing field is a 64-bit number.
    fails("huge start", "a,b,c", "2147483647", "1", 2147483648LL);

    // Inside quotes the blank does not separate, so date and time stay one field. The quotes
    // themselves are not written.
    ok("quoted date and time", "\"2024-01-01 10:00:00\",1.5,2.5", "1", "1",
       "2024-01-01 10:00:00,1.5,2.5");
    // The first field is written without its quotes, so its inner comma looks like a separator in
    // the result: three fields went in, and the text reads as four.
    ok("quoted comma", "\"a,b\",c,d", "1", "1", "a,b,c,d");
    ok("doubled quotes", "\"x\"\"y\",c", "0", "1", "x\"y,c,c");
    // A blank after the last comma takes away the empty last field that a bare trailing comma
    // gives: "a," has two fields, "a, " has one.
    fails("comma and trailing blank", "a, ", "0", "1", 1);
    fails("only blanks", " \t ", "0", "0", 0);
    ok("Hangul", QString::fromUtf8("가,나 다,라"), "1", "2", QString::fromUtf8("가,나,다,라"));
}

void TestColumnCut::cutsOneLine() {
    QFETCH(QString, line);
    QFETCH(QString, start);
    QFETCH(QString, count);
    QFETCH(QString, result);
    QFETCH(qint64, missing);
    // The defaults differ: an unreadable start becomes 0, an unreadable count becomes 1.
    const qint32 s = readIntegerOr(start, 0);
    const qint32 n = readIntegerOr(count, 1);
    const QByteArray file = ansi::encode(line) + "\r\n";
    for (SourcePath path : {SourcePath::Auto, SourcePath::DecodeOnly}) {
        const CutOutcome cut = cutLines(linesFromSourceBytes(file, path), s, n);
        if (result.isEmpty()) {
            QCOMPARE(cut.failedLine, qsizetype(0));
            QCOMPARE(cut.missingField, missing);
            // When the first line fails there is nothing before it, so the result has to be empty
            // rather than hold a partly cut line.
            QCOMPARE(cut.result.lineCount(), qsizetype(0));
        } else {
            QCOMPARE(cut.failedLine, qsizetype(-1));
            QCOMPARE(cut.result.lines(), QStringList{result});
            QCOMPARE(resultFileBytes(cut.result), ansi::encode(result) + "\r\n");
        }
    }
}

void TestColumnCut::keepsTheLinesBeforeAFailingLine() {
    const QByteArray file("a,b,c\r\nd,e,f\ng\r\nh,i,j\r\n");
    for (SourcePath path : {SourcePath::Auto, SourcePath::DecodeOnly}) {
        const CutOutcome cut = cutLines(linesFromSourceBytes(file, path), 1, 1);
        QCOMPARE(cut.failedLine, qsizetype(2));
        QCOMPARE(cut.missingField, qint64(1));
        QCOMPARE(cut.result.lines(), (QStringList{"a,b,c", "d,e,f"}));
        QCOMPARE(resultFileBytes(cut.result), QByteArray("a,b,c\r\nd,e,f\r\n"));
    }
}

void TestColumnCut::resultIsTheFileBlockWithoutCopy() {
    // Each line has exactly three fields, and start 1 with count 1 keeps all of them, so the
    // expected block is the source file itself.
    const QByteArray ansiFile = ansi::encode(QString::fromUtf8("시각,값,1\r\n다,라,2\r\n"));
    const CutOutcome ansiCut = cutLines(linesFromSourceBytes(ansiFile), 1, 1);
    QCOMPARE(ansiCut.result.encoding(), Encoding::Ansi);
    const QByteArray ansiBlock = resultFileBytes(ansiCut.result);
    QCOMPARE(ansiBlock, ansiFile);
    // Equal addresses, not just equal bytes, show that the block is the result's own memory. A
    // copy would pass the comparison before this one and fail here.
    QCOMPARE(ansiBlock.constData(), ansiCut.result.bytes().constData());

    const CutOutcome asciiCut = cutLines(linesFromSourceBytes(Utf8Mark + "a,b,c\r\n"), 1, 1);
    // Pure ASCII has the same bytes in UTF-8 and in the code page, so the result can keep its
    // encoding and still be the file block as it stands.
    QCOMPARE(asciiCut.result.encoding(), Encoding::Utf8);
    const QByteArray asciiBlock = resultFileBytes(asciiCut.result);
    QCOMPARE(asciiBlock, QByteArray("a,b,c\r\n"));
    QCOMPARE(asciiBlock.constData(), asciiCut.result.bytes().constData());

    // UTF-8 made only of characters the code page has is cut into the code page: the
    // same text, and already the file block.
    const QString hangul = QString::fromUtf8("시각,값,1\r\n다,라,2\r\n");
    const CutOutcome hangulCut = cutLines(linesFromSourceBytes(Utf8Mark + hangul.toUtf8()), 1, 1);
    QCOMPARE(hangulCut.result.lines(), QStringList({"시각,값,1", "다,라,2"}));
    const QByteArray hangulBlock = resultFileBytes(hangulCut.result);
    QCOMPARE(hangulBlock, ansiFile);
    QCOMPARE(hangulBlock.constData(), hangulCut.result.bytes().constData());

    // An empty file has no lines, so nothing can lack a field. This differs from a file with one
    // empty line, which fails at field 0.
    const CutOutcome emptyCut = cutLines(linesFromSourceBytes(QByteArray()), 1, 1);
    QCOMPARE(emptyCut.failedLine, qsizetype(-1));
    QVERIFY(resultFileBytes(emptyCut.result).isEmpty());
}

void TestColumnCut::encodesResultLinesToTheCodePage_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("block");

    QTest::newRow("ASCII byte for byte")
        << QStringList{"a,1.5", "", "b"} << QByteArray("a,1.5\r\n\r\nb\r\n");
    QTest::newRow("Hangul") << QStringList{QString::fromUtf8("가,나")}
                            << QByteArray("\xB0\xA1,\xB3\xAA\r\n");
    // Each character that cannot be mapped becomes one question mark, also the second one, which
    // takes two UTF-16 units.
    QTest::newRow("unmappable") << QStringList{QString::fromUtf8("\u0E01,\U0001F600,x")}
                                << QByteArray("?,?,x\r\n");
    QTest::newRow("lone surrogate")
        << QStringList{QString(QChar(0xD800)) + ",y"} << QByteArray("?,y\r\n");
}

// Stores that are not laid out as a file block, in every encoding.
void TestColumnCut::encodesResultLinesToTheCodePage() {
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, block);
    QCOMPARE(resultFileBytes(LineStore::fromLines(lines)), block);

    QByteArray utf8;
    std::vector<LineStore::Span> spans;
    for (const QString& l : lines) {
        utf8 += "\n"; // a separator that is not CR LF
        // The span is taken after the separator and before the text is added, and its end is
        // exclusive. For the lines "a,1.5", "" and "b" the spans are 1 to 6, 7 to 7 and 8 to 9.
        spans.push_back({utf8.size(), utf8.size() + l.toUtf8().size()});
        utf8 += l.toUtf8();
    }
    QCOMPARE(resultFileBytes(LineStore(Encoding::Utf8, utf8, spans)), block);
}

void TestColumnCut::bytePathAgreesWithDecodePath_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("keepsBytes"); // the byte path really is taken

    const QString hangul = QString::fromUtf8("가나,다 \"라\"\"마\",바\r\n사,\"아,자\",차,카\r\n");
    QTest::newRow("949 Hangul") << ansi::encode(hangul) << true;
    QTest::newRow("949 extended Hangul and symbols")
        << QByteArray("\x81\x41,\xC6\x52 \xA1\xA1,\xA2\xE6,x\r\n\x8F\xA1,b,c") << true;
    // A lead byte with no valid second byte makes the whole file go through decoding, even when
    // the other lines are clean.
    QTest::newRow("949 lone lead byte at the end") << QByteArray("a,b,c\r\nd,e,\xB0") << false;
    QTest::newRow("949 lead byte then blank") << QByteArray("a,\xB0 b,c\r\n") << false;
    QTest::newRow("949 lead byte then comma") << QByteArray("a,\xB0,b,c\r\n") << false;
    QTest::newRow("949 lead byte then quote") << QByteArray("\"a\xB0\",b,c\r\n") << false;
    QTest::newRow("949 lead byte then CR") << QByteArray("a,b,\xB0\r\nc,d,e") << false;
    // The code page maps these two bytes to characters of their own.
    QTest::newRow("bytes 80 and FF") << QByteArray("\x80,\xFF,c\r\n,\x80\xFF,d") << true;
    // The length is given because the text holds a NUL byte, where a plain string constructor
    // would stop.
    QTest::newRow("byte 1A and NUL") << QByteArray("a,\x1A,b\r\nc\0d,e,f", 14) << true;
    QTest::newRow("quotes blanks and breaks")
        << QByteArray("\"a\"\"b\" c,\"d,e\r\n\r \t,x,\n\"unclosed, y\r\r\n ,,\t,") << true;
    // Characters the code page lacks do not force decoding; for UTF-8 it is enough that the bytes
    // are valid.
    QTest::newRow("UTF-8 emoji and non-949")
        << Utf8Mark +
               QString::fromUtf8("\U0001F600,\u00e9t\u00e9,\u0E01,\uAC00\r\n\"\u20AC,x\",y,z")
                   .toUtf8()
        << true;
    // Plain lines (no blank, no quote among the fields asked for) are cut by their commas.
    const QString sensorLines =
        QString::fromUtf8("2024-01-01,00:00:00,1.1,2.2,3.3,4.4,5.5,6.6,7.7,8.8,9.9,가나\r\n"
                          "2024-01-01,00:00:01,1.1,2.2,3.3,4.4,5.5,6.6,7.7,8.8 ,9.9\r\n"
                          "2024-01-01,00:00:02,1.1,2.2,3.3,4.4,5.5,6.6,7.7,8.8,\"9\"\r\n"
                          "2024-01-01,00:00:03,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\r\n"
                          "2024-01-01,00:00:04,1,2,3,4,,\r\n")
            .repeated(2);
    // The last of the five lines has eight fields, the last two of them empty. The selection 3, 5
    // needs fields 4 to 8, so it stops there with field 8 missing, while the longer lines before
    // it pass.
    QTest::newRow("949 sensor lines") << ansi::encode(sensorLines) << true;
    QTest::newRow("UTF-8 sensor lines") << Utf8Mark + sensorLines.toUtf8() << true;
    QTest::newRow("UTF-8 ASCII only") << Utf8Mark + "a,b, c\r\nd,e" << true;
    // Covers a cut-off sequence inside a line, an overlong form, an encoded surrogate and a
    // cut-off sequence at the end of the file.
    QTest::newRow("UTF-8 invalid")
        << Utf8Mark + QByteArray("a,\xE2\x82,b\r\n\xC0\xAF,c,\xED\xA0\x80\r\nd,e,\xF0\x9F")
        << false;
    QTest::newRow("UTF-16 LE lone surrogates odd length")
        << utf16(QString(QChar(0xD800)) + ",b," + QChar(0xDC00) + "\r\nx,y,z", false) + "\x41"
        << false;
    QTest::newRow("UTF-16 BE lone surrogates odd length")
        << utf16(QString::fromUtf8("가,") + QChar(0xDBFF) + ",c\n,,", true) + QByteArray(1, '\0')
        << false;
    QTest::newRow("UTF-16 BE pair") << utf16(QString::fromUtf8("\U0001F600,b,c"), true) << false;
}

// Cutting straight on the bytes must give exactly the file bytes and failures that
// decoding, cutting and encoding give.
void TestColumnCut::bytePathAgreesWithDecodePath() {
    QFETCH(QByteArray, file);
    QFETCH(bool, keepsBytes);
    const LineStore byBytes = linesFromSourceBytes(file, SourcePath::Auto);
    const LineStore decoded = linesFromSourceBytes(file, SourcePath::DecodeOnly);
    // The encoding of the store tells which path was taken. Without this check a row could fall
    // back to decoding and then compare that path with itself.
    QCOMPARE(byBytes.encoding() != Encoding::Utf16, keepsBytes);
    QCOMPARE(byBytes.lines(), decoded.lines());
    for (const auto& [start, count] : Selections) {
        const CutOutcome a = cutLines(byBytes, start, count);
        const CutOutcome b = cutLines(decoded, start, count);
        QCOMPARE(a.failedLine, b.failedLine);
        QCOMPARE(a.missingField, b.missingField);
        const CutCheck check = checkFile(file, start, count);
        QCOMPARE(check.failedLine, a.failedLine);
        QCOMPARE(check.missingField, a.missingField);
        QCOMPARE(a.result.lines(), b.result.lines()); // what the result view shows
        QCOMPARE(resultFileBytes(a.result), resultFileBytes(b.result));
    }
}

void TestColumnCut::bytePathAgreesOnRandomLines() {
    // The fixed seed gives the same 300 texts on each run, so a failure can be repeated.
    QRandomGenerator random(20240101);
    // The comma is in the list three times so that lines get enough fields for some selections to
    // succeed. 힣 and 똠 have a second byte in the code page that is an ASCII letter.
    const QStringList alphabet = {"a",  "7",      ",",          ",",    ",",  " ",
                                  "\t", "\"",     "\"\"",       "가",   "힣", "똠",
                                  "é",  "\u0E01", "\U0001F600", "\r\n", "\r", "\n"};
    int byteStores = 0;
    for (int i = 0; i < 300; ++i) {
        QString text;
        const int length = random.bounded(1, 64); // long enough for whole 16-byte blocks
        for (int k = 0; k < length; ++k)
            text += alphabet.at(random.bounded(alphabet.size()));
        const QByteArray files[] = {ansi::encode(text), Utf8Mark + text.toUtf8()};
        for (const QByteArray& file : files) {
            const LineStore byBytes = linesFromSourceBytes(file, SourcePath::Auto);
            const LineStore decoded = linesFromSourceBytes(file, SourcePath::DecodeOnly);
            // Adds 1 for each store that was not decoded to UTF-16; 300 texts in two encodings
            // make the 600 expected at the end.
            byteStores += byBytes.encoding() != Encoding::Utf16;
            for (const auto& [start, count] : Selections) {
                const CutOutcome a = cutLines(byBytes, start, count);
                const CutOutcome b = cutLines(decoded, start, count);
                QCOMPARE(a.failedLine, b.failedLine);
                QCOMPARE(a.missingField, b.missingField);
                const CutCheck check = checkFile(file, start, count);
                QCOMPARE(check.failedLine, a.failedLine);
                QCOMPARE(check.missingField, a.missingField);
                QCOMPARE(a.result.lines(), b.result.lines());
                QCOMPARE(resultFileBytes(a.result), resultFileBytes(b.result));
            }
        }
    }
    QCOMPARE(byteStores, 600); // encoded text is always clean: every file took the byte path
}

void TestColumnCut::utf8ResultGoesIntoTheCodePageWhenItFits_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<Encoding>("resultEncoding");

    // Sensor start 1, count 1: fields 0, 1 and 2 are kept.
    QTest::newRow("Hangul, quotes and blanks")
        << QString::fromUtf8("시각, \"값\"\"가\" ,1\r\n\"다,라\",마,바\n,,\r\n") << Encoding::Ansi;
    // Only kept fields decide the encoding. Field 3 is dropped from the first line and from the
    // second, so what remains fits the code page.
    QTest::newRow("unmappable in a field not kept")
        << QString::fromUtf8("가,나,다,\u0E01\r\n라,마,바,\U0001F600") << Encoding::Ansi;
    // One such character in the second line turns the whole result to UTF-8, including the first
    // line, because a store has a single encoding.
    QTest::newRow("unmappable in a kept field")
        << QString::fromUtf8("가,나,다\r\n라,\u0E01,바") << Encoding::Utf8;
    QTest::newRow("ASCII") << QStringLiteral("a,b,c,d\r\ne,f,g") << Encoding::Utf8;
}

// The file bytes and the lines shown are those of the decoding path, and a result in the
// code page is its own file block.
void TestColumnCut::utf8ResultGoesIntoTheCodePageWhenItFits() {
    QFETCH(QString, text);
    QFETCH(Encoding, resultEncoding);
    const QByteArray file = Utf8Mark + text.toUtf8();
    const CutOutcome byBytes = cutLines(linesFromSourceBytes(file, SourcePath::Auto), 1, 1);
    const CutOutcome decoded = cutLines(linesFromSourceBytes(file, SourcePath::DecodeOnly), 1, 1);
    QCOMPARE(byBytes.failedLine, qsizetype(-1));
    QCOMPARE(byBytes.result.encoding(), resultEncoding);
    QCOMPARE(byBytes.result.lines(), decoded.result.lines());
    const QByteArray block = resultFileBytes(byBytes.result);
    QCOMPARE(block, resultFileBytes(decoded.result));
    // A UTF-8 result may need converting for the file, so the same address is asked for only when
    // the result is in the code page.
    if (resultEncoding == Encoding::Ansi)
        QCOMPARE(block.constData(), byBytes.result.bytes().constData());
}

void TestColumnCut::checkStopsWhereTheCutStops_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint32>("start");
    QTest::addColumn<qint32>("count");
    QTest::addColumn<qsizetype>("line"); // where the cut stops; -1: it does not
    QTest::addColumn<QString>("message");
    const auto row = [](const char* name, const QByteArray& file, qint32 start, qint32 count,
                        qsizetype line, qint64 missing = 0) {
        QTest::newRow(name) << file << start << count << line << stopMessage(line, missing);
    };
    // Ten fields, 0 to 9. Start 1 with count 8 asks for 2 to 9 and so uses the line up to its very
    // last field.
    const QString sensors = QString::fromUtf8(
        "2024-01-01,00:00:00,1.0000,2.0000,3.0000,가나,5.0000,6.0000,7.0000,8.0000\r\n");
    const QByteArray cp949 = ansi::encode(sensors.repeated(3));
    const QByteArray utf8 = Utf8Mark + sensors.repeated(3).toUtf8();

    row("every line whole", cp949, 1, 8, -1);
    row("fields too few in the last line", cp949 + "2024-01-01,00:00:03,1.0\r\n", 1, 8, 3, 3);
    row("fields too few, UTF-8", utf8 + "2024-01-01,00:00:03,1.0\r\n", 1, 8, 3, 3);
    row("one field", cp949 + "2024-01-01\r\n" + cp949, 1, 2, 3, 1);
    row("an empty line", cp949 + "\r\n" + cp949, 1, 2, 3, 0);
    // The break after an empty line makes it a line of its own, so it fails; the break that ends
    // the last full line does not start another one.
    row("an empty last line before the end", cp949 + "\r\n", 1, 2, 3, 0);
    row("a start below the first sensor", cp949, -3, 2, 0, -2);
    // 2147483646 + 1 is the largest 32-bit value, so the sum here still fits.
    row("a start past every line", cp949, 2147483646, 1, 0, 2147483647);
    row("no sensors: fields 0 and 1 only", cp949 + "a,b\r\n", 1, 0, -1);
    row("no sensors, one field", cp949 + "a\r\n", 1, 0, 3, 1);
    row("values that are no numbers are kept", "x,y,1.2.3,-,abc\r\n,,,,\r\n", 1, 3, -1);
    row("a trailing comma gives an empty last field", "a,b,c,\r\n", 1, 2, -1);
    row("a comma followed by blanks gives none", "a,b,c, \r\n", 1, 2, 0, 3);
    row("a quoted comma is no field", "a,b,\"c,d\"\r\n", 1, 2, 0, 3);
    row("quotes and blanks", "a , \"b\"\"\",\tc ,d\r\n e,f,g\r\n", 1, 2, 1, 3);
    row("CR LF, a lone CR and a lone LF each end a line", "a,b,c\r\na,b,c\ra,b\na,b,c", 1, 1, 2, 2);
    row("CR CR LF is two lines", "a,b,c\r\r\na,b,c", 1, 1, 1, 0);
    row("a line without a break at the end", cp949 + "a,b,c", 1, 2, 3, 3);
    // The whole text is one field, so field 1 is missing. Reading it as a string that ends at the
    // first NUL would report field 0 instead.
    row("NUL bytes are text", QByteArray(4096, '\0'), 1, 16, 0, 1);
    row("a double-byte character, second byte a letter", "\xB0\xA1,\x81\x41,\xC6\x52\r\n", 1, 1,
        -1);
    row("a lead byte before a comma (decoded)", "a,\xB0,b,c\r\nd,\xB0,e\r\n", 1, 2, 1, 3);
    row("a lead byte before CR LF (decoded)", "a,b,\xB0\r\nc,d\r\n", 1, 1, 1, 2);
    row("a lead byte at the very end (decoded)", "a,b,c\r\nd,e,\xB0", 1, 1, -1);
    row("a lead byte before a quote (decoded)", "\"a\xB0\",b,c\r\n\"a\xB0\",b\r\n", 1, 1, 1, 2);
    // The mark is dropped only at the start of the file. Further on it is text, so this line has
    // one field and fails at 1 rather than 0.
    row("the byte-order mark is no field", utf8 + Utf8Mark + "\r\n", 1, 0, 3, 1);
    row("U+FEFF in a line is text", Utf8Mark + "\xEF\xBB\xBF,b,c\r\n", 1, 1, -1);
    row("UTF-8 invalid (decoded)", Utf8Mark + "a,\xE2\x82,b\r\n\xC0\xAC,c\r\n", 1, 1, 1, 2);
    // The literal is split because a b directly after the escape would be read as another hex
    // digit.
    row("UTF-8 overlong comma is no comma",
        Utf8Mark + "a\xC0\xAC"
                   "b\r\n",
        0, 0, 0, 1);
    row("UTF-8 a character outside the code page", Utf8Mark + "\xE0\xB8\x81,\xF0\x9F\x98\x80,c", 1,
        1, -1);
    row("UTF-16 LE", utf16(sensors.repeated(2) + "a,b\r\n", false), 1, 8, 2, 2);
    row("UTF-16 BE", utf16(sensors.repeated(2) + "a,b\r\n", true), 1, 8, 2, 2);
    row("UTF-16 LE, a surrogate pair and a lone CR",
        utf16(QString::fromUtf8("\U0001F600,b,c\ra,b,c\r\n\U0001F600"), false), 1, 1, 2, 1);
    row("UTF-16 BE, an odd last byte", utf16(QStringLiteral("a,b,c\r\nd,e"), true) + "\x41", 1, 1,
        1, 2);
}

// The look before a write stops at the line where the cut stops, for the reason the cut
// gives, on the bytes as they are and whichever way the cut takes them (straight on the bytes
// or decoded): a conversion that looked first and wrote nothing says what it said before.
void TestColumnCut::checkStopsWhereTheCutStops() {
    QFETCH(QByteArray, file);
    QFETCH(qint32, start);
    QFETCH(qint32, count);
    QFETCH(qsizetype, line);
    QFETCH(QString, message);
    // The expected line and message are the same for both paths, so each is held to the table and
    // not merely to the other.
    for (const SourcePath path : {SourcePath::Auto, SourcePath::DecodeOnly}) {
        const LineStore lines = linesFromSourceBytes(file, path);
        const CutOutcome cut = cutLines(lines, start, count);
        QCOMPARE(cut.failedLine, line);
        QCOMPARE(stopMessage(cut.failedLine, cut.missingField), message);
        const CutCheck onLines = checkCut(lines, start, count);
        QCOMPARE(onLines.failedLine, line);
        QCOMPARE(stopMessage(onLines.failedLine, onLines.missingField), message);
    }
    // Outside the loop because this look takes the file's bytes and has no path to choose.
    const CutCheck onFile = checkFile(file, start, count);
    QCOMPARE(onFile.failedLine, line);
    QCOMPARE(stopMessage(onFile.failedLine, onFile.missingField), message);
}

// Why the look on the bytes may skip decoding: whatever byte above 0x7F comes first, and
// whatever follows it, the decoded text has the lines and the fields of the bytes. Every
// such pair of bytes, and the three- and four-byte UTF-8 forms that could stand for a comma,
// a quote, a blank or a line break, between two fields.
void TestColumnCut::checkAgreesOnEveryByteAfterAFirstOne() {
    QList<QByteArray> middles;
    for (int first = 0x80; first <= 0xFF; ++first)
        for (int second = 0; second <= 0xFF; ++second)
            middles.append(QByteArray(1, char(first)) + char(second));
    // Last bytes: the low six bits of a comma, a quote, a blank, CR, LF and a tab after the
    // continuation mark, and those characters themselves.
    const QByteArray lows("\xAC\xA2\xA0\x8D\x8A\x89,\" \r\n");
    // Lead bytes below F0 start a three-byte form; from F0 on, a filler byte 80 goes in before the
    // last one to make four bytes.
    for (int first = 0xE0; first <= 0xF7; ++first)
        for (int second = 0x80; second <= 0xBF; ++second)
            for (const char low : lows)
                middles.append(QByteArray(1, char(first)) + char(second) +
                               (first < 0xF0 ? QByteArray(1, low) : QByteArray(1, '\x80') + low));
    for (const QByteArray& middle : middles) {
        const QByteArray text = "a," + middle + ",b,c\r\nd,e,f";
        for (const QByteArray& file : {text, Utf8Mark + text}) {
            const CutCheck check = checkFile(file, 1, 2);
            const CutOutcome cut =
                cutLines(linesFromSourceBytes(file, SourcePath::DecodeOnly), 1, 2);
            // Compared by hand so that the failure can print the bytes in question; QFAIL also
            // leaves the test at the first mismatch.
            if (check.failedLine != cut.failedLine || check.missingField != cut.missingField)
                QFAIL(qPrintable(
                    QStringLiteral("bytes %1 %2")
                        .arg(QString::fromLatin1(middle.toHex(' ')),
                             file.startsWith(Utf8Mark) ? "in UTF-8" : "in the code page")));
        }
    }
}

void TestColumnCut::checkAgreesWhereverTheLineEnds_data() {
    QTest::addColumn<QByteArray>("mark"); // what stands at the moving place
    QTest::newRow("CR LF") << QByteArray("\r\n");
    QTest::newRow("a lone LF") << QByteArray("\n");
    QTest::newRow("a lone CR") << QByteArray("\r");
    QTest::newRow("CR CR LF") << QByteArray("\r\r\n");
    QTest::newRow("a blank") << QByteArray(" ");
    QTest::newRow("a tab") << QByteArray("\t");
    QTest::newRow("a quote") << QByteArray("\"");
    QTest::newRow("a comma") << QByteArray(",");
    QTest::newRow("two commas") << QByteArray(",,");
    QTest::newRow("the end of the text") << QByteArray();
}

// The look finds each line's fields and its end in one pass, sixteen bytes at a time: a
// line break, a blank, a quote or a comma at every place of a line around those blocks,
// for selections that need few or many fields, gives the line and the reason the cut
// gives.
void TestColumnCut::checkAgreesWhereverTheLineEnds() {
    QFETCH(QByteArray, mark);
    // Past 128 bytes, the widest block the look takes at a time.
    const QByteArray fields = "1,22,333,4444,5,66,777,8888,9,10,11,12,13,14,15,16,17,18,19,20,"
                              "21.0000,22.0000,23.0000,24.0000,25.0000,26.0000,27.0000,28.0000,"
                              "29.0000,30.0000,31.0000";
    // The upper bound is included, so the mark also stands after the last byte. The text has 150
    // bytes, which makes 151 places.
    for (qsizetype at = 0; at <= fields.size(); ++at) {
        const QByteArray line = fields.left(at) + mark + fields.mid(at);
        // The line is tried at the end of the text, before a final break and before a second full
        // line, since a look in blocks can run past the end of the line in each case differently.
        for (const QByteArray& tail :
             {QByteArray(), QByteArray("\r\n"), QByteArray("\n") + fields}) {
            const QByteArray text = line + tail;
            for (const auto& [start, count] :
                 QList<QPair<qint32, qint32>>{{1, 1}, {1, 3}, {3, 5}, {1, 16}, {10, 9}, {1, 0}}) {
                const CutCheck check = checkTextCut(text, start, count);
                // The decoding path is the reference, so the look on bytes is not compared with a
                // cut that works on the same bytes.
                const CutOutcome cut =
                    cutLines(linesFromSourceBytes(text, SourcePath::DecodeOnly), start, count);
                if (check.failedLine != cut.failedLine || check.missingField != cut.missingField)
                    QFAIL(qPrintable(QStringLiteral("at %1, text %2, start %3, count %4: "
                                                    "line %5 field %6, the cut line %7 field %8")
                                         .arg(at)
                                         .arg(QString::fromLatin1(text.toHex(' ')))
                                         .arg(start)
                                         .arg(count)
                                         .arg(check.failedLine)
                                         .arg(check.missingField)
                                         .arg(cut.failedLine)
                                         .arg(cut.missingField)));
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestColumnCut)
#include "tst_columncut.moc"
