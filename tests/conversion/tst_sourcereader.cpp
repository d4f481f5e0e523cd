#include "conversion/sourcereader.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/fileio.h"

#include "support/childprocess.h"
#include "support/files.h"

#include "support/texts.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace pq;
using pq::test::readFile;
using pq::test::utf16;
using pq::test::writeFile;
using Encoding = LineStore::Encoding;

Q_DECLARE_METATYPE(pq::LineStore::Encoding)

namespace {

const QString Korean = QString::fromUtf8("시간,온도 값\r\n\"가,나\",다라\n마바사,1\r한글");
const QStringList KoreanLines = {QString::fromUtf8("시간,온도 값"),
                                 QString::fromUtf8("\"가,나\",다라"), QString::fromUtf8("마바사,1"),
                                 QString::fromUtf8("한글")};

} // namespace

class TestSourceReader : public QObject {
    Q_OBJECT

private slots:
    void endsLinesAtEveryBreak_data();
    void endsLinesAtEveryBreak();
    void sameTextInEveryEncoding_data();
    void sameTextInEveryEncoding();
    void oddUtf16ByteDecodesLikeQt_data();
    void oddUtf16ByteDecodesLikeQt();
    void invalidBytesDecodeAsTheirEncodingDoes_data();
    void invalidBytesDecodeAsTheirEncodingDoes();
    void largeInvalidFilesDecodeAsAWhole_data();
    void largeInvalidFilesDecodeAsAWhole();
    void bytePathKeepsTheFileBuffer();
    void largeFilesOfChangingLinesTakeTheBytePath_data();
    void largeFilesOfChangingLinesTakeTheBytePath();
    void marksUtf8ThatFitsTheCodePage_data();
    void marksUtf8ThatFitsTheCodePage();
    void readsLongLinesWhole();
    void readsRichTextAsPlainCharacters();
    void fileLockedForWritingCannotBeOpened();
    void missingFileCannotBeOpened();
    void keepsWritersOutWhileOpen();
    void deletesOnlyTheUnchangedFile_data();
    void deletesOnlyTheUnchangedFile();
    void partsOfALongLineAreThoseOfTheWholeLine_data();
    void partsOfALongLineAreThoseOfTheWholeLine();
    void looksFindLineStartsAndWholeLines_data();
    void looksFindLineStartsAndWholeLines();
    void pieceEndsFoundAheadAreThePiecesOwn_data();
    void pieceEndsFoundAheadAreThePiecesOwn();
};

void TestSourceReader::endsLinesAtEveryBreak_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("CR LF") << QByteArray("a,1\r\nb,2") << QStringList{"a,1", "b,2"};
    QTest::newRow("lone CR") << QByteArray("a\rb") << QStringList{"a", "b"};
    QTest::newRow("lone LF") << QByteArray("a\nb") << QStringList{"a", "b"};
    QTest::newRow("mixed") << QByteArray("a\r\nb\rc\nd") << QStringList{"a", "b", "c", "d"};
    QTest::newRow("one final break") << QByteArray("a\r\nb\r\n") << QStringList{"a", "b"};
    QTest::newRow("two final breaks") << QByteArray("a\r\nb\r\n\r\n") << QStringList{"a", "b", ""};
    QTest::newRow("blank line inside") << QByteArray("a\n\nb\n") << QStringList{"a", "", "b"};
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QStringList{"a", "", "b"};
    QTest::newRow("empty file") << QByteArray() << QStringList{};
    QTest::newRow("only a break") << QByteArray("\r\n") << QStringList{""};
    QTest::newRow("mark only") << QByteArray("\xEF\xBB\xBF") << QStringList{};
    // Only the file's own mark goes: one after it, or at the start of a line, is text.
    QTest::newRow("UTF-8 marks inside the text")
        << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF"
                      "a,1\r\n\xEF\xBB\xBF"
                      "b,2")
        << QStringList{QStringLiteral("\uFEFFa,1"), QStringLiteral("\uFEFFb,2")};
    QTest::newRow("UTF-16 breaks")
        << utf16(QStringLiteral("a\r\nb\rc\n\n"), false) << QStringList{"a", "b", "c", ""};
}

void TestSourceReader::endsLinesAtEveryBreak() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);
    QCOMPARE(linesFromSourceBytes(bytes, SourcePath::Auto).lines(), lines);
    QCOMPARE(linesFromSourceBytes(bytes, SourcePath::DecodeOnly).lines(), lines);
}

void TestSourceReader::sameTextInEveryEncoding_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Encoding>("autoEncoding");

    QTest::newRow("code page 949") << ansi::encode(Korean) << Encoding::Ansi;
    QTest::newRow("UTF-8 with mark")
        << QByteArray("\xEF\xBB\xBF") + Korean.toUtf8() << Encoding::Utf8;
    QTest::newRow("UTF-16 LE") << utf16(Korean, false) << Encoding::Utf16;
    QTest::newRow("UTF-16 BE") << utf16(Korean, true) << Encoding::Utf16;
}

void TestSourceReader::sameTextInEveryEncoding() {
    QFETCH(QByteArray, bytes);
    QFETCH(Encoding, autoEncoding);
    const LineStore byBytes = linesFromSourceBytes(bytes, SourcePath::Auto);
    QCOMPARE(byBytes.encoding(), autoEncoding);
    QCOMPARE(byBytes.lines(), KoreanLines);
    const LineStore decoded = linesFromSourceBytes(bytes, SourcePath::DecodeOnly);
    QCOMPARE(decoded.encoding(), Encoding::Utf16);
    QCOMPARE(decoded.lines(), KoreanLines);
}

void TestSourceReader::oddUtf16ByteDecodesLikeQt_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("LE") << QByteArray("\xFF\xFE"
                                      "a\0\r\0\n\0b",
                                      9);
    QTest::newRow("BE") << QByteArray("\xFE\xFF\0a\0\r\0\n\0", 9);
    QTest::newRow("LE mark and one byte") << QByteArray("\xFF\xFE\x41", 3);
    QTest::newRow("LE lone surrogates") << QByteArray("\xFF\xFE\x00\xD8,\x00\x00\xDC\x0A", 9);
}

// A whole file decodes in one go: a last byte that cannot form a unit is an invalid
// sequence, as Qt's one-shot (stateless) decoder of the whole file answers it (U+FFFD);
// lone surrogates stay.
void TestSourceReader::oddUtf16ByteDecodesLikeQt() {
    QFETCH(QByteArray, bytes);
    const bool bigEndian = bytes.startsWith("\xFE\xFF");
    QStringDecoder decoder(bigEndian ? QStringDecoder::Utf16BE : QStringDecoder::Utf16LE,
                           QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    QVERIFY(text.endsWith(QChar(QChar::ReplacementCharacter)));
    QStringList expected = text.split(QRegularExpression("\r\n|\r|\n"));
    if (expected.last().isEmpty())
        expected.removeLast();
    QCOMPARE(linesFromSourceBytes(bytes).lines(), expected);
}

void TestSourceReader::invalidBytesDecodeAsTheirEncodingDoes_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    const QByteArray cp949Tail("a,\xB0\xA1\r\nb,\xB0");
    QTest::newRow("code page 949, lead byte at the end") << cp949Tail << ansi::decode(cp949Tail);
    const QByteArray cp949Blank("\xB0 ,x\n\x80,\xFF");
    QTest::newRow("code page 949, lead byte before a blank")
        << cp949Blank << ansi::decode(cp949Blank);
    const QByteArray utf8("a,\xE2\x82\r\nb,\xC0\xAF,\xED\xA0\x80");
    QTest::newRow("invalid UTF-8") << QByteArray("\xEF\xBB\xBF") + utf8 << QString::fromUtf8(utf8);
    // A character cut by a line break, its second half starting the next line: the look
    // over the whole text finds it as the look at each line did.
    for (const char* brk : {"\r\n", "\n", "\r"}) {
        const QByteArray cp949Split = QByteArray("a,\xB0\xA1,\xB0") + brk + "\xA1,b" + brk + "c";
        QTest::newRow(qPrintable(QStringLiteral("code page 949, a lead byte before %1")
                                     .arg(QString::fromLatin1(QByteArray(brk).toHex()))))
            << cp949Split << ansi::decode(cp949Split);
        const QByteArray utf8Split = QByteArray("a,\xEA\xB0") + brk + "\x80,b" + brk + "c";
        QTest::newRow(qPrintable(QStringLiteral("UTF-8, a sequence cut by %1")
                                     .arg(QString::fromLatin1(QByteArray(brk).toHex()))))
            << QByteArray("\xEF\xBB\xBF") + utf8Split << QString::fromUtf8(utf8Split);
    }
}

// Bytes that cannot be cut as they stand go through UTF-16 exactly as the decoder of
// their encoding reads them.
void TestSourceReader::invalidBytesDecodeAsTheirEncodingDoes() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    const LineStore lines = linesFromSourceBytes(bytes, SourcePath::Auto);
    QCOMPARE(lines.encoding(), Encoding::Utf16);
    QCOMPARE(lines.lines(), text.split(QRegularExpression("\r\n|\r|\n")));
}

void TestSourceReader::largeInvalidFilesDecodeAsAWhole_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    // Megabytes of lines of double-byte characters, each ending in a broken sequence right
    // before its line feed: a decoder that cut the text anywhere but after a line feed
    // would split a character (line lengths are odd, so cuts at round sizes do) or mend
    // a broken sequence.
    const QString hangul = QString::fromUtf8("가나다라마바사아자차");
    const QByteArray cp949Line = ansi::encode(hangul.repeated(4)) + "x\xB0\n"; // 83 bytes
    const QByteArray utf8Line = hangul.repeated(2).toUtf8() + "\xE2\x82\n";    // 63 bytes
    const QByteArray cp949 = cp949Line.repeated(3 * 1024 * 1024 / cp949Line.size());
    const QByteArray utf8 = utf8Line.repeated(3 * 1024 * 1024 / utf8Line.size());
    QTest::newRow("code page 949") << cp949 << ansi::decode(cp949);
    QTest::newRow("UTF-8") << "\xEF\xBB\xBF" + utf8 << QString::fromUtf8(utf8);
    // Every line starts with a mark, so the pieces the decoder is given start with one.
    const QByteArray markedLine = "\xEF\xBB\xBF" + utf8Line;
    const QString markedText =
        QChar(0xFEFF) + hangul.repeated(2) + QString::fromUtf8("\xE2\x82") + QLatin1Char('\n');
    const int markedLines = 3 * 1024 * 1024 / int(markedLine.size());
    QTest::newRow("UTF-8, marks starting lines")
        << "\xEF\xBB\xBF" + markedLine.repeated(markedLines) << markedText.repeated(markedLines);
}

// Large files are decoded piece by piece; the lines must be those of one whole decode.
void TestSourceReader::largeInvalidFilesDecodeAsAWhole() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QStringList expected = text.split(QRegularExpression("\r\n|\r|\n"));
    expected.removeLast(); // the text ends with a line break
    const LineStore lines = linesFromSourceBytes(bytes);
    QCOMPARE(lines.encoding(), Encoding::Utf16);
    QCOMPARE(lines.lineCount(), expected.size());
    QVERIFY(lines.lines() == expected);
}

void TestSourceReader::bytePathKeepsTheFileBuffer() {
    const QByteArray ansiBytes = ansi::encode(Korean);
    const LineStore ansiLines = linesFromSourceBytes(ansiBytes);
    QCOMPARE(ansiLines.encoding(), Encoding::Ansi);
    QCOMPARE(ansiLines.bytes().constData(), ansiBytes.constData());

    const QByteArray utf8Bytes = QByteArray("\xEF\xBB\xBF") + Korean.toUtf8();
    const LineStore utf8Lines = linesFromSourceBytes(utf8Bytes);
    QCOMPARE(utf8Lines.encoding(), Encoding::Utf8);
    QCOMPARE(utf8Lines.bytes().constData(), utf8Bytes.constData());
    QCOMPARE(utf8Lines.spans().front().begin, qsizetype(3));
}

void TestSourceReader::largeFilesOfChangingLinesTakeTheBytePath_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("bytePath");

    // The table of lines is sized by the first megabyte: these files have far more lines
    // after it than it suggests, or none in it, and every kind of line break.
    const QString longLine =
        QString::fromUtf8("2024-01-01,가나다") + QString(",1.2345").repeated(700);
    const QString shortLines = QString::fromUtf8("a,값\r\nb,1\rc,2\n\r\n").repeated(100000);
    const QString text = QString(longLine + "\r\n").repeated(300) + shortLines + "z";
    const QString oneLongLine = QString::fromUtf8("가,") + QString("1").repeated(1200000) + "\n";
    const QByteArray utf8Mark("\xEF\xBB\xBF");
    QTest::newRow("949, long lines then short ones") << ansi::encode(text) << true;
    QTest::newRow("UTF-8, long lines then short ones") << utf8Mark + text.toUtf8() << true;
    QTest::newRow("949, no break in the first megabyte")
        << ansi::encode(oneLongLine + shortLines) << true;
    QTest::newRow("UTF-8, no break in the first megabyte")
        << utf8Mark + (oneLongLine + shortLines).toUtf8() << true;
    // One bad sequence near the end: the file is checked to its last line.
    QTest::newRow("949, lone lead byte at the end") << ansi::encode(text) + "\xB0" << false;
    QTest::newRow("UTF-8, broken sequence near the end")
        << utf8Mark + text.toUtf8() + "\r\n\xE2\x82,x\r\ny" << false;
}

// Lines found while each is checked: the same lines as decoding gives.
void TestSourceReader::largeFilesOfChangingLinesTakeTheBytePath() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, bytePath);
    const LineStore byBytes = linesFromSourceBytes(bytes, SourcePath::Auto);
    const LineStore decoded = linesFromSourceBytes(bytes, SourcePath::DecodeOnly);
    QCOMPARE(byBytes.encoding() != Encoding::Utf16, bytePath);
    QCOMPARE(byBytes.lineCount(), decoded.lineCount());
    QVERIFY(byBytes.lines() == decoded.lines());
}

void TestSourceReader::marksUtf8ThatFitsTheCodePage_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("fits");

    QTest::newRow("Hangul") << "\xEF\xBB\xBF" + Korean.toUtf8() << true;
    QTest::newRow("ASCII") << QByteArray("\xEF\xBB\xBF"
                                         "a,b\r\nc")
                           << true;
    QTest::newRow("Thai on the last line")
        << "\xEF\xBB\xBF" + (Korean + QString::fromUtf8("\n\u0E01,x")).toUtf8() << false;
    QTest::newRow("emoji on the first line")
        << "\xEF\xBB\xBF" + QString::fromUtf8("\U0001F600,가\r\n나").toUtf8() << false;
    QTest::newRow("code page 949") << ansi::encode(Korean) << false;
}

void TestSourceReader::marksUtf8ThatFitsTheCodePage() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, fits);
    const LineStore lines = linesFromSourceBytes(bytes);
    QCOMPARE(lines.fitsCodePage(), fits);
    QVERIFY(!linesFromSourceBytes(bytes, SourcePath::DecodeOnly).fitsCodePage());
    if (fits) {
        // The code page bytes of each line are its text.
        for (qsizetype i = 0; i < lines.lineCount(); ++i)
            QCOMPARE(ansi::decode(ansi::encodeUtf8(lines.lineBytes(i))), lines.line(i));
    }
}

void TestSourceReader::readsLongLinesWhole() {
    QTemporaryDir dir;
    const QString path = dir.filePath("long.csv");
    QByteArray longLine = "2024-01-01,00:00:00";
    while (longLine.size() < 5000)
        longLine += ",1.2345";
    longLine.truncate(5000);
    longLine.back() = 'Z';
    QVERIFY(writeFile(path, longLine + "\r\nshort,1\r\n"));
    SourceFile source(path);
    QCOMPARE(source.lines()->lineCount(), qsizetype(2));
    QCOMPARE(source.lines()->line(0).size(), qsizetype(5000));
    QCOMPARE(source.lines()->line(0), QString::fromLatin1(longLine));
    QCOMPARE(source.lines()->line(1), QStringLiteral("short,1"));
}

void TestSourceReader::readsRichTextAsPlainCharacters() {
    QTemporaryDir dir;
    const QString path = dir.filePath("rich.rtf");
    const QByteArray rich("{\\rtf1\\ansi{\\fonttbl\\f0 Arial;}\r\n\\f0\\b a,b\\b0\\par\r\n}");
    QVERIFY(writeFile(path, rich));
    SourceFile source(path);
    QCOMPARE(source.lines()->lines(),
             (QStringList{"{\\rtf1\\ansi{\\fonttbl\\f0 Arial;}", "\\f0\\b a,b\\b0\\par", "}"}));
}

void TestSourceReader::fileLockedForWritingCannotBeOpened() {
    QTemporaryDir dir;
    const QString path = dir.filePath("busy.csv");
    QVERIFY(writeFile(path, "a,b\r\n"));
    test::LockHolder writer(path, LOCK_EX | LOCK_NB, test::LockHolder::Writing);
    QVERIFY(writer.ok());
    try {
        SourceFile source(path);
        QFAIL("a file held by a writer was opened");
    } catch (const Error& e) {
        QCOMPARE(e.message(), QStringLiteral("Cannot open file \"%1\". The process cannot access "
                                             "the file because it is being used by another "
                                             "process.")
                                  .arg(path));
    }
}

void TestSourceReader::missingFileCannotBeOpened() {
    QTemporaryDir dir;
    const QString path = dir.filePath("gone.csv");
    try {
        SourceFile source(path);
        QFAIL("a missing file was opened");
    } catch (const Error& e) {
        QCOMPARE(e.message(),
                 QStringLiteral("Cannot open file \"%1\". The system cannot find the file "
                                "specified.")
                     .arg(path));
    }
}

void TestSourceReader::keepsWritersOutWhileOpen() {
    QTemporaryDir dir;
    const QString path = dir.filePath("held.csv");
    QVERIFY(writeFile(path, "a,b\r\n"));
    {
        SourceFile source(path);
        NativeFile writer;
        QCOMPARE(writer.open(path, Access::Write, Disposition::OpenExisting, Share::Read),
                 code::SharingViolation);
        NativeFile reader;
        QCOMPARE(reader.open(path, Access::Read, Disposition::OpenExisting, Share::Read), 0);
    }
    NativeFile writer;
    QCOMPARE(writer.open(path, Access::Write, Disposition::OpenExisting, Share::Read), 0);
}

void TestSourceReader::deletesOnlyTheUnchangedFile_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("remains");

    QTest::newRow("unchanged") << "none" << 0 << false;
    QTest::newRow("appended to") << "append" << int(code::SharingViolation) << true;
    QTest::newRow("replaced by rename") << "replace" << int(code::SharingViolation) << true;
    QTest::newRow("removed") << "remove" << int(code::FileNotFound) << false;
}

void TestSourceReader::deletesOnlyTheUnchangedFile() {
    QFETCH(QString, change);
    QFETCH(int, code);
    QFETCH(bool, remains);
    QTemporaryDir dir;
    const QString path = dir.filePath("src.csv");
    QVERIFY(writeFile(path, "a,b\r\n"));
    SourceFile source(path);

    // Changes made the way a program that ignores sharing would. A writer that appends
    // has to wait for the lease: that it asked for the file is enough to keep it.
    std::unique_ptr<test::AppendingWriter> writer;
    if (change == "append") {
        writer = std::make_unique<test::AppendingWriter>(path, "c,d\r\n");
        QVERIFY(writer->waiting());
    } else if (change == "replace") {
        QVERIFY(writeFile(dir.filePath("next.csv"), "a,b\r\n"));
        QCOMPARE(renameFile(dir.filePath("next.csv"), path), 0);
    } else if (change == "remove") {
        QVERIFY(QFile::remove(path));
    }
    QCOMPARE(source.deleteIfUnchanged(), code);
    QCOMPARE(QFile::exists(path), remains);
    if (writer) {
        source.releaseLease();
        QVERIFY(writer->finish());
        QCOMPARE(readFile(path), QByteArray("a,b\r\nc,d\r\n"));
    }
}

void TestSourceReader::partsOfALongLineAreThoseOfTheWholeLine_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Encoding>("encoding");
    QTest::addColumn<qsizetype>("step");

    // Mixed widths: ASCII, double-byte Hangul, and in UTF-8 a character outside the BMP
    // (two UTF-16 units), so marks and cuts fall inside characters and pairs.
    const QString piece = QString::fromUtf8("ab,가나,1.25,다");
    // A second, short line follows the long one.
    const QString text = piece.repeated(700) + QStringLiteral("\r\nnext");
    const QString wide = (piece + QString::fromUtf8("😀")).repeated(700) + QStringLiteral("\nnext");
    for (const qsizetype step : {qsizetype(7), qsizetype(4096)}) {
        const QByteArray tag = "step " + QByteArray::number(step);
        QTest::newRow("code page 949, " + tag) << ansi::encode(text) << Encoding::Ansi << step;
        QTest::newRow("UTF-8, " + tag) << "\xEF\xBB\xBF" + wide.toUtf8() << Encoding::Utf8 << step;
        QTest::newRow("UTF-16, " + tag) << utf16(wide, false) << Encoding::Utf16 << step;
    }
}

void TestSourceReader::partsOfALongLineAreThoseOfTheWholeLine() {
    QFETCH(QByteArray, bytes);
    QFETCH(Encoding, encoding);
    QFETCH(qsizetype, step);
    const LineStore store = linesFromSourceBytes(bytes);
    QCOMPARE(store.encoding(), encoding);
    const QString whole = store.line(0);
    const LineStore::UnitIndex index = store.indexLine(0, step);
    QCOMPARE(index.length, whole.size());

    QRandomGenerator random(20240101);
    QList<std::pair<qsizetype, qsizetype>> cuts = {
        {0, 0},        {0, 1},       {0, whole.size()}, {whole.size(), 5}, {whole.size() - 1, 9},
        {step - 1, 3}, {step, step}, {-4, 6},           {10, -1}};
    for (int i = 0; i < 300; ++i) {
        const qsizetype from = random.bounded(int(whole.size()));
        cuts.append({from, random.bounded(int(step * 3))});
    }
    for (const auto& [from, count] : cuts) {
        const QString expected =
            whole.mid(std::max<qsizetype>(0, from), std::max<qsizetype>(0, count));
        QCOMPARE(
            store.lineSlice(0, index, std::max<qsizetype>(0, from), std::max<qsizetype>(0, count)),
            expected);
    }
    // The second line is short and is cut the same way.
    const LineStore::UnitIndex next = store.indexLine(1, step);
    QCOMPARE(next.length, 4);
    QCOMPARE(store.lineSlice(1, next, 1, 2), QStringLiteral("ex"));
}

void TestSourceReader::looksFindLineStartsAndWholeLines_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<qint64>("lineStart"); // the first line start at or after `pos`
    QTest::addColumn<qint64>("most");
    QTest::addColumn<qint64>("lookEnd"); // where the whole lines from `pos` end

    // The look at line starts reads 64 KiB at a time; breaks on and across that edge.
    const QByteArray filler(65535, 'x');
    QTest::newRow("LF") << QByteArray("ab\ncd\n") << qint64(0) << qint64(3) << qint64(4)
                        << qint64(3);
    QTest::newRow("CR LF") << QByteArray("ab\r\ncd\r\n") << qint64(0) << qint64(4) << qint64(5)
                           << qint64(4);
    QTest::newRow("lone CR") << QByteArray("ab\rcd\r") << qint64(0) << qint64(3) << qint64(4)
                             << qint64(3);
    QTest::newRow("from a line start, the next one")
        << QByteArray("ab\ncd\nef\n") << qint64(3) << qint64(6) << qint64(100) << qint64(9);
    QTest::newRow("between CR and LF")
        << QByteArray("ab\r\ncd\n") << qint64(3) << qint64(4) << qint64(100) << qint64(7);
    QTest::newRow("CR LF across the 64 KiB edge") // the read on past the CR takes the rest
        << filler + "\r\ncd\n"
        << qint64(0) << qint64(65537) << qint64(65536) << qint64(65540);
    QTest::newRow("lone CR on the 64 KiB edge")
        << filler + "\rcd\n"
        << qint64(0) << qint64(65536) << qint64(70000) << qint64(65539);
    QTest::newRow("break past the first 64 KiB") // read on, twice as much each time
        << QByteArray(70000, 'y') + "\ncd\n"
        << qint64(0) << qint64(70001) << qint64(10) << qint64(70004);
    QTest::newRow("no break: the end")
        << QByteArray("abcd") << qint64(0) << qint64(4) << qint64(2) << qint64(4);
    QTest::newRow("a CR that ends the file") // its LF may still come
        << QByteArray("ab\r") << qint64(0) << qint64(3) << qint64(2) << qint64(3);
}

// The read-only looks that threads take beside each other: where the next line starts from
// any byte, and the whole lines from a line start, a line longer than asked read whole.
void TestSourceReader::looksFindLineStartsAndWholeLines() {
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, pos);
    QFETCH(qint64, lineStart);
    QFETCH(qint64, most);
    QFETCH(qint64, lookEnd);
    QTemporaryDir dir;
    const QString path = dir.filePath("src.csv");
    QVERIFY(writeFile(path, bytes));
    SourceFile source(path, SourceFile::OpenOnly{});
    source.read(0, false);
    QCOMPARE(source.end(), qint64(bytes.size()));
    QCOMPARE(source.lineStartFrom(pos, source.end()), lineStart);
    QByteArray text("kept buffer");
    QCOMPARE(source.lookText(pos, source.end(), most, text), lookEnd);
    QCOMPARE(text, bytes.mid(pos, lookEnd - pos));
}

void TestSourceReader::pieceEndsFoundAheadAreThePiecesOwn_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("most"); // the piece size
    QTest::addColumn<bool>("found");  // whether any end is found ahead

    // Lines of every kind: LF, CR LF and lone CR ends, code page 949 characters, and lines
    // longer than the pages the look ahead reads.
    QByteArray mixed;
    for (int i = 0; i < 6000; ++i) {
        mixed += QByteArray::number(i) + ",10:00," + ansi::encode(QStringLiteral("가나"));
        if (i % 2000 == 700)
            mixed += QByteArray(20000, 'L');
        mixed += i % 3 == 0 ? "\r\n" : (i % 5 == 1 ? "\r" : "\n");
    }
    for (const qint64 most : {1, 64, 1000, 4096, 30000})
        QTest::newRow(QByteArray("code page 949, pieces of ") + QByteArray::number(most))
            << mixed << most << (most > 1); // a piece of one byte holds no LF: read on
    QTest::newRow("UTF-16: found only by the read")
        << utf16(QStringLiteral("a,1\r\nb,2\r\nc,3\r\nd,4\r\n").repeated(50), false) << qint64(64)
        << false;
}

// Where a piece ends, found from its last pages only so that the next piece can be read
// beside it, is where its own read ends it, and the read of exactly that range gives the
// same lines; where it cannot be found that way, it says so.
void TestSourceReader::pieceEndsFoundAheadAreThePiecesOwn() {
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, most);
    QFETCH(bool, found);
    QTemporaryDir dir;
    const QString path = dir.filePath("src.csv");
    QVERIFY(writeFile(path, bytes));
    qputenv("PQ_SOURCE_PIECE_BYTES", QByteArray::number(most));
    const auto restore = qScopeGuard([] { qunsetenv("PQ_SOURCE_PIECE_BYTES"); });
    SourceFile source(path, SourceFile::OpenOnly{});
    source.read(0, false);
    int ahead = 0;
    int pieces = 0;
    for (qint64 pos = source.textStart(); pos < source.end(); ++pieces) {
        const qint64 told = source.pieceEndAt(pos, source.end());
        qint64 end = 0;
        const SharedLines lines = source.piece(pos, source.end(), &end);
        if (told >= 0) {
            ++ahead;
            QCOMPARE(told, end);
            qint64 toEnd = 0;
            QCOMPARE(source.pieceTo(pos, told, &toEnd)->lines(), lines->lines());
            QCOMPARE(toEnd, end);
        }
        QVERIFY(end > pos);
        pos = end;
    }
    QVERIFY(pieces > 2);
    QCOMPARE(ahead > 0, found);
}

QTEST_GUILESS_MAIN(TestSourceReader)
#include "tst_sourcereader.moc"
