/*
 * Checks the platform layer against its documented results: code page 949 conversion, the numeric
 * I/O codes that file operations give, placement of large direct writes, and appending to text
 * files. Qt Test calls the slots one by one, and a slot ending in _data fills the table whose rows
 * the slot of the same name then reads with QFETCH. Faults are real ones: locks held by a helper,
 * a full device, file size limits set on a child process. Tests that touch the disk work in their
 * own temporary folder, so no state passes from one row to the next. Where a call fails, many
 * tests also look at what is left on disk.
 */
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/textfile.h"

#include "support/childprocess.h"
#include "support/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

using namespace pq;
using namespace pq::test;

namespace {

// A path of exactly `length` characters inside `dir` (the file need not exist).
QString pathOfLength(const QTemporaryDir& dir, int length) {
    // The prefix, slash included, must be shorter than `length`, as the name is padded up to it: a
    // 25-character prefix and a length of 260 give 235 times 'n'. Where the file is really
    // created, the name must also stay within the 255 bytes that Linux file systems commonly
    // allow, so the prefix cannot be very short.
    const QString prefix = dir.path() + QLatin1Char('/');
    return prefix + QString(length - prefix.size(), QLatin1Char('n'));
}

} // namespace

// Qt Test finds the tests through the meta-object, so a test must be declared under private slots,
// and a table must be named exactly like its test plus _data. A table whose name does not match
// leaves its test without rows, and the QFETCH there then has nothing to read.
class TestPlatform : public QObject {
    Q_OBJECT

private slots:
    void codePageRoundTrip_data();
    void codePageRoundTrip();
    void unmappableBecomesQuestionMark_data();
    void unmappableBecomesQuestionMark();
    void invalidBytesDecodeToReplacement_data();
    void invalidBytesDecodeToReplacement();
    void cleanAnsi_data();
    void cleanAnsi();
    void cleanUtf8_data();
    void cleanUtf8();
    void utf8EncodesAsTheConverterForEveryBmpCodePoint();
    void utf8EncodesAsTheConverterBeyondTheBmp_data();
    void utf8EncodesAsTheConverterBeyondTheBmp();
    void malformedUtf8IsLeftToTheConverter_data();
    void malformedUtf8IsLeftToTheConverter();
    void utf8RoundTripsExactlyWhenTheCodePageGivesItBack();

    void ioErrorMessages_data();
    void ioErrorMessages();
    void openFailsWithCode_data();
    void openFailsWithCode();
    void pathAtTheLimitOpens();
    void readOnlyFileRefusesWriting();
    void sharingWithALockHolder_data();
    void sharingWithALockHolder();
    void refusedCreateLeavesContent();
    void fullDeviceIsDiskFull();
    void fileSizeLimitIsShortWrite();
    void largeWriteLandsWholeOrShort_data();
    void largeWriteLandsWholeOrShort();
    void blocksArePlacedForTheirWrite_data();
    void blocksArePlacedForTheirWrite();
    void fileExistsOnlyForFiles();
    void deleteFileCodes();

    void appendTextFile_data();
    void appendTextFile();
    void appendTextFileFailsWithCode_data();
    void appendTextFileFailsWithCode();
    void appendTextFileRefusedWhileAnotherHoldsIt_data();
    void appendTextFileRefusedWhileAnotherHoldsIt();
    void failedAppendRestoresFile_data();
    void failedAppendRestoresFile();
};

// ---- code page 949 ----

void TestPlatform::codePageRoundTrip_data() {
    // Each row holds for three calls: the text encodes to the bytes, its UTF-8 form encodes to the
    // same bytes, and the bytes decode back to the text. Characters that are lost in encoding
    // belong in the question mark table instead.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("ascii") << QStringLiteral("C:\\data\\a,b.csv")
                           << QByteArray("C:\\data\\a,b.csv");
    QTest::newRow("hangul") << QStringLiteral("파일 없음")
                            << QByteArray("\xC6\xC4\xC0\xCF\x20\xBE\xF8\xC0\xBD");
    // Syllables outside KS X 1001 sit in the extended range, some with ASCII-letter trails.
    QTest::newRow("extended hangul") << QStringLiteral("똠뷁") << QByteArray("\x8C\x63\x94\xEE");
    QTest::newRow("hanja and kana") << QStringLiteral("漢あ") << QByteArray("\xF9\xD3\xAA\xA2");
    // 0x1A is an ordinary character to the converter; it is the text file functions that give it a
    // meaning as an end mark.
    QTest::newRow("end-of-file mark") << QStringLiteral("a\x1a") << QByteArray("a\x1a");
}

void TestPlatform::codePageRoundTrip() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(ansi::encode(text), bytes);
    QCOMPARE(ansi::encodeUtf8(text.toUtf8()), bytes);
    QCOMPARE(ansi::decode(bytes), text);
}

void TestPlatform::unmappableBecomesQuestionMark_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("emoji, one mark for the pair") << QString::fromUtf8("a\xF0\x9F\x98\x80"
                                                                       "b")
                                                  << QByteArray("a?b");
    QTest::newRow("o with double acute") << QStringLiteral("\u0151") << QByteArray("?");
    QTest::newRow("e acute") << QStringLiteral("caf\u00e9") << QByteArray("caf?");
    // A lone surrogate has no valid UTF-8 form, so this table is checked through encode() and not
    // through encodeUtf8().
    QTest::newRow("lone high surrogate at the end")
        << (QStringLiteral("x") + QChar(0xD83D)) << QByteArray("x?");
    QTest::newRow("lone low surrogate")
        << (QChar(0xDE00) + QStringLiteral("y")) << QByteArray("?y");
}

void TestPlatform::unmappableBecomesQuestionMark() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(ansi::encode(text), bytes);
}

void TestPlatform::invalidBytesDecodeToReplacement_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("lead byte at the end") << QByteArray("ab\xB0") << QStringLiteral("ab\uFFFD");
    // A comma (0x2C) cannot be a trail byte, so 0x81 alone becomes U+FFFD and the comma survives.
    // A decoder that swallowed the pair would lose a field separator.
    QTest::newRow("lead byte before a comma") << QByteArray("\x81,x") << QStringLiteral("\uFFFD,x");
}

void TestPlatform::invalidBytesDecodeToReplacement() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(ansi::decode(bytes), text);
}

void TestPlatform::cleanAnsi_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("clean");
    QTest::newRow("empty") << QByteArray() << true;
    // Nineteen bytes, so a check that works through eight bytes at a time has both full words and
    // a remainder to handle.
    QTest::newRow("ascii longer than a word") << QByteArray("0,1,2,3,4,5,6,7,8,9") << true;
    QTest::newRow("hangul") << QByteArray("\xC6\xC4\xC0\xCF,\xBE\xF8") << true;
    QTest::newRow("extended hangul") << QByteArray("\x8C\x63\x94\xEE") << true;
    // Eight ASCII bytes come first, so the dangling lead byte sits just past a whole eight-byte
    // word and has no trail byte after it.
    QTest::newRow("lead byte at the end") << QByteArray("abcdefgh\xC6") << false;
    QTest::newRow("lead byte with comma trail") << QByteArray("\x81,") << false;
    QTest::newRow("lead byte with digit trail") << QByteArray("\xC6\x31") << false;
    // 0x41 is a possible trail byte in the extended range, but no character is assigned to this
    // pair. A check of byte ranges alone would not be enough to refuse it.
    QTest::newRow("unassigned pair") << QByteArray("\xC9\x41") << false;
    QTest::newRow("user-defined pair round-trips") << QByteArray("\xC9\xA1") << true;
}

void TestPlatform::cleanAnsi() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, clean);
    QCOMPARE(ansi::isCleanAnsi(bytes), clean);
}

void TestPlatform::cleanUtf8_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("clean");
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("hangul") << QStringLiteral("파일,없음").toUtf8() << true;
    QTest::newRow("four-byte character") << QByteArray("\xF0\x9F\x98\x80") << true;
    // F4 8F BF BF is U+10FFFF, the last code point there is; the row with F4 90 80 80 further down
    // is 0x110000, one past it.
    QTest::newRow("highest code point") << QByteArray("\xF4\x8F\xBF\xBF") << true;
    // C0 80 spells U+0000 in two bytes, and E0 80 AF below spells '/' (0x2F) in three. The values
    // are valid but the forms are longer than needed, which UTF-8 forbids.
    QTest::newRow("overlong two-byte") << QByteArray("\xC0\x80") << false;
    QTest::newRow("overlong three-byte") << QByteArray("\xE0\x80\xAF") << false;
    // ED A0 80 works out to U+D800. Its bytes have the shape of a three-byte character, so
    // surrogates need a check of their own.
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
    // Ten ASCII bytes carry a fast path past its first eight, then ED 95 stops one byte short of a
    // three-byte character.
    QTest::newRow("truncated after ascii run") << QByteArray("abcdefghij\xED\x95") << false;
    QTest::newRow("stray continuation") << QByteArray("a\x80") << false;
    QTest::newRow("cp949 bytes") << QByteArray("\xC6\xC4\xC0\xCF") << false;
}

void TestPlatform::cleanUtf8() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, clean);
    QCOMPARE(ansi::isCleanUtf8(bytes), clean);
}

// Every BMP code point but the surrogates: alone, and all in one text converted in
// place. The table behind encodeUtf8 must give exactly the converter's bytes, including
// its '?' for unmappable characters and nothing for the ignorables it drops.
void TestPlatform::utf8EncodesAsTheConverterForEveryBmpCodePoint() {
    QString all;
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
        // Surrogates mean something only in pairs and have no valid UTF-8 form, which leaves 65536
        // - 2048 = 63488 code points to compare.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        const QString one{QChar(char16_t(cp))};
        const QByteArray expected = ansi::encode(one);
        // Reporting the code point by hand tells which of the many failed, as in "U+00e9"; a plain
        // comparison in the loop would show just the bytes.
        if (ansi::encodeUtf8(one.toUtf8()) != expected)
            QFAIL(qPrintable(QStringLiteral("U+%1").arg(quint32(cp), 4, 16, QLatin1Char('0'))));
        all += one;
    }
    QByteArray text = all.toUtf8();
    const QByteArray expected = ansi::encode(all);
    QCOMPARE(ansi::encodeUtf8(text), expected);
    // Output goes over the input here. This works because a character's code page form is no
    // longer than its UTF-8 form: one byte for one, and at most two for two or three, so writing
    // does not overtake reading. The bytes after the first n are leftovers of the input, hence the
    // left(n) below.
    const qsizetype n = ansi::encodeUtf8To(text, text.data());
    QCOMPARE(text.left(n), expected);
}

void TestPlatform::utf8EncodesAsTheConverterBeyondTheBmp_data() {
    QTest::addColumn<char32_t>("codePoint");
    QTest::newRow("first") << char32_t(0x10000);
    QTest::newRow("emoji") << char32_t(0x1F600);
    // The ignorable rows are characters for which the converter may put out nothing at all, not
    // even a '?'. The emoji row above covers the other outcome, a replacement mark.
    QTest::newRow("ignorable shorthand format control") << char32_t(0x1BCA0);
    QTest::newRow("ignorable musical format control") << char32_t(0x1D173);
    QTest::newRow("ignorable tag") << char32_t(0xE0041);
    QTest::newRow("last") << char32_t(0x10FFFF);
}

void TestPlatform::utf8EncodesAsTheConverterBeyondTheBmp() {
    QFETCH(char32_t, codePoint);
    // The three bytes appended are UTF-8 for U+AC00, a Hangul syllable. With ASCII in front and a
    // two-byte character behind, a wrong step over the four-byte sequence would also spoil what
    // follows it.
    const QString text = QStringLiteral("a,") + QString::fromUcs4(&codePoint, 1) + "\xea\xb0\x80";
    QCOMPARE(ansi::encodeUtf8(text.toUtf8()), ansi::encode(text));
}

void TestPlatform::malformedUtf8IsLeftToTheConverter_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("encoded");
    // The number of marks depends on how the bytes break. E2 82 is a proper start of a character
    // and counts as one error, so one '?'. In the overlong and surrogate rows no byte can join the
    // one before it, so C0 AF gives two marks and ED A0 80 gives three.
    QTest::newRow("truncated sequence") << QByteArray("a\xE2\x82,b") << QByteArray("a?,b");
    QTest::newRow("overlong") << QByteArray("\xC0\xAF,c") << QByteArray("??,c");
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80x") << QByteArray("???x");
    QTest::newRow("truncated at the end") << QByteArray("d,e,\xF0\x9F") << QByteArray("d,e,?");
    QTest::newRow("code page 949 bytes") << QByteArray("\xB0\xA1") << QByteArray("??");
}

void TestPlatform::malformedUtf8IsLeftToTheConverter() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, encoded);
    // The input's length is enough room for the output, since encoding does not lengthen the text.
    QByteArray out(bytes.size(), '\0');
    // -1 means the direct conversion gave up on malformed input. encodeUtf8() must still return a
    // result for the same bytes, with the marks from the table.
    QCOMPARE(ansi::encodeUtf8To(bytes, out.data()), qsizetype(-1));
    QCOMPARE(ansi::encodeUtf8(bytes), encoded);
    QVERIFY(!ansi::utf8RoundTrips(bytes));
}

// A text "round-trips" when its code page bytes are clean and decode to the same text;
// checked for every BMP code point through the public decoder, in both directions.
void TestPlatform::utf8RoundTripsExactlyWhenTheCodePageGivesItBack() {
    int roundTrips = 0;
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        const QString one{QChar(char16_t(cp))};
        const QByteArray bytes = ansi::encode(one);
        // Both conditions matter. U+00E9 encodes to '?', which is perfectly clean but decodes to
        // another character, and a dropped ignorable gives empty bytes, which are clean too.
        const bool givesItBack = ansi::decode(bytes) == one && ansi::isCleanAnsi(bytes);
        if (ansi::utf8RoundTrips(one.toUtf8()) != givesItBack)
            QFAIL(qPrintable(QStringLiteral("U+%1").arg(quint32(cp), 4, 16, QLatin1Char('0'))));
        roundTrips += givesItBack;
    }
    // Guards against a loop that agrees because both sides say no to everything. ASCII and the
    // 11172 syllables make 11300, so passing 17000 also takes thousands of hanja and symbols.
    QVERIFY(roundTrips > 17000); // ASCII and every Hangul syllable among them
    // Whole texts as well as single characters: one character that is lost makes the answer false
    // for the text around it.
    QVERIFY(ansi::utf8RoundTrips(QStringLiteral("가,똠 x").toUtf8()));
    QVERIFY(!ansi::utf8RoundTrips(QStringLiteral("가,\u00e9").toUtf8())); // é becomes '?'
    QVERIFY(!ansi::utf8RoundTrips(QByteArray("\xF0\x9F\x98\x80")));
}

// ---- error codes from real faults ----

void TestPlatform::ioErrorMessages_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("2") << 2 << "File not found";
    QTest::newRow("3") << 3 << "Invalid filename";
    QTest::newRow("4") << 4 << "Too many open files";
    QTest::newRow("5") << 5 << "File access denied";
    // A code without a text of its own falls back to "I/O error" and its number. The sharing tests
    // further down expect this code.
    QTest::newRow("32") << 32 << "I/O error 32";
    QTest::newRow("100") << 100 << "Read beyond end of file";
    QTest::newRow("101") << 101 << "Disk full";
}

void TestPlatform::ioErrorMessages() {
    QFETCH(int, code);
    QFETCH(QString, message);
    const IoError error(code);
    QCOMPARE(error.code(), code);
    QCOMPARE(error.message(), message);
    QCOMPARE(QString::fromUtf8(error.what()), message);
}

void TestPlatform::openFailsWithCode_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("access");
    QTest::addColumn<int>("disposition");
    QTest::addColumn<int>("code");
    // The enums travel through the table as int and are cast back at the call to open().
    const int rw = int(Access::ReadWrite), rd = int(Access::Read);
    const int existing = int(Disposition::OpenExisting), create = int(Disposition::CreateAlways);
    QTest::newRow("missing file") << "missing" << rw << existing << 2;
    // A missing folder gives 2, the same as a missing file, while a plain file in the middle of
    // the path gives 3. The two must not be folded into one code.
    QTest::newRow("missing folder") << "missing folder" << rw << create << 2;
    QTest::newRow("file used as folder") << "through file" << rw << create << 3;
    QTest::newRow("folder, read-write") << "folder" << rw << existing << 5;
    // Linux lets open() succeed on a folder when it is opened for reading alone, so this 5 needs a
    // check beyond the system call's own result.
    QTest::newRow("folder, read only") << "folder" << rd << existing << 5;
    QTest::newRow("folder, create") << "folder" << rw << create << 5;
    QTest::newRow("260 characters") << "overlong" << rw << create << 3;
    QTest::newRow("empty path") << "empty" << rw << create << 2;
}

void TestPlatform::openFailsWithCode() {
    QFETCH(QString, fault);
    QFETCH(int, access);
    QFETCH(int, disposition);
    QFETCH(int, code);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Both exist in every row, so a row's result depends on the path chosen below and not on what
    // was set up. For "empty" no branch matches and the path stays as constructed.
    QVERIFY(writeFile(dir.filePath("plain"), "x"));
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    QString path;
    if (fault == "missing")
        path = dir.filePath("missing");
    else if (fault == "missing folder")
        path = dir.filePath("nofolder/file");
    else if (fault == "through file")
        path = dir.filePath("plain/file");
    else if (fault == "folder")
        path = dir.filePath("folder");
    else if (fault == "overlong")
        path = pathOfLength(dir, 260);

    NativeFile file;
    QCOMPARE(file.open(path, Access(access), Disposition(disposition), Share::Read), code);
    QVERIFY(!file.isOpen());
    // The refusal must come before the file is created, otherwise the call would fail and still
    // leave a file behind.
    if (fault == "overlong")
        QVERIFY(!QFile::exists(path));
}

void TestPlatform::pathAtTheLimitOpens() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // One character under the 260 that openFailsWithCode expects to be refused; the two tests
    // together pin the limit from both sides.
    const QString path = pathOfLength(dir, 259);
    NativeFile file;
    QCOMPARE(file.open(path, Access::ReadWrite, Disposition::CreateAlways, Share::Read), 0);
    QCOMPARE(file.write("abc", 3), 0);
    file.close();
    QCOMPARE(readFile(path), QByteArray("abc"));
}

void TestPlatform::readOnlyFileRefusesWriting() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("ro");
    QVERIFY(writeFile(path, "keep"));
    ReadOnlyFile readOnly(path);
    if (!readOnly.ok())
        QSKIP(ReadOnlyFile::skipReason());

    // One object serves for three attempts, so a refused open must leave it fit for another one.
    NativeFile file;
    QCOMPARE(file.open(path, Access::ReadWrite, Disposition::OpenExisting, Share::ReadWrite), 5);
    // CreateAlways would empty the file if it got through. The content read at the end shows that
    // the refusal left it whole.
    QCOMPARE(file.open(path, Access::Write, Disposition::CreateAlways, Share::ReadWrite), 5);
    QCOMPARE(file.open(path, Access::Read, Disposition::OpenExisting, Share::Read), 0);
    QByteArray content;
    QCOMPARE(file.readAll(content), 0);
    QCOMPARE(content, QByteArray("keep"));
}

void TestPlatform::sharingWithALockHolder_data() {
    QTest::addColumn<int>("held");
    QTest::addColumn<int>("access");
    QTest::addColumn<int>("share");
    QTest::addColumn<int>("code");
    const int rw = int(Access::ReadWrite), rd = int(Access::Read), wr = int(Access::Write);
    const int none = int(Share::None), read = int(Share::Read), both = int(Share::ReadWrite);
    // The codes match the rule of flock: shared locks live side by side, an exclusive lock
    // tolerates no other. An opener that shares Read conflicts with an exclusive holder, and a
    // writer sharing Read conflicts even with a shared one. An opener that shares ReadWrite gets
    // in despite the exclusive lock.
    QTest::newRow("writer held, writer sharing read") << LOCK_EX << rw << read << 32;
    QTest::newRow("writer held, reader sharing read") << LOCK_EX << rd << read << 32;
    QTest::newRow("writer held, exclusive writer") << LOCK_EX << wr << none << 32;
    QTest::newRow("writer held, opener sharing all") << LOCK_EX << rw << both << 0;
    QTest::newRow("reader held, writer sharing read") << LOCK_SH << rw << read << 32;
    QTest::newRow("reader held, reader sharing read") << LOCK_SH << rd << read << 0;
}

void TestPlatform::sharingWithALockHolder() {
    QFETCH(int, held);
    QFETCH(int, access);
    QFETCH(int, share);
    QFETCH(int, code);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("shared");
    QVERIFY(writeFile(path, "content"));
    // The lock is taken after the content is written and must last until the open has been tried,
    // so the holder lives to the end of the test.
    LockHolder holder(path, held);
    QVERIFY(holder.ok());

    NativeFile file;
    QCOMPARE(file.open(path, Access(access), Disposition::OpenExisting, Share(share)), code);
    // A refused open must not keep a descriptor: the file counts as open exactly when the code is
    // 0.
    QCOMPARE(file.isOpen(), code == 0);
}

void TestPlatform::refusedCreateLeavesContent() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("held");
    QVERIFY(writeFile(path, "earlier lines\r\n"));
    LockHolder holder(path, LOCK_EX);
    QVERIFY(holder.ok());

    NativeFile file;
    // Creating empties an existing file, and that may happen only once the lock is granted.
    // Truncating as part of the system's open call would wipe the 15 bytes before the lock could
    // refuse.
    QCOMPARE(file.open(path, Access::ReadWrite, Disposition::CreateAlways, Share::Read), 32);
    QCOMPARE(readFile(path), QByteArray("earlier lines\r\n"));
}

void TestPlatform::fullDeviceIsDiskFull() {
    if (!QFile::exists("/dev/full"))
        QSKIP("no /dev/full here");
    NativeFile file;
    // This device opens normally and fails on writing, so the code 101 has to come out of write().
    // OpenExisting avoids trying to create or empty a device.
    QCOMPARE(file.open("/dev/full", Access::Write, Disposition::OpenExisting, Share::ReadWrite), 0);
    // Starting at -1 shows that write() sets the count on failure too; a count left untouched
    // would not compare equal to 0.
    qint64 written = -1;
    QCOMPARE(file.write("line\r\n", 6, &written), 101);
    QCOMPARE(written, 0);
}

void TestPlatform::fileSizeLimitIsShortWrite() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("limited");
    // The size limit goes to the child, which keeps it off the test process. The lambda answers
    // through its return value: 1 for a failed open, 2 for a wrong byte count, otherwise the code
    // from write(), which should be 101.
    const int rc = runInChild(
        [&] {
            NativeFile file;
            if (file.open(path, Access::ReadWrite, Disposition::CreateAlways, Share::Read) != 0)
                return 1;
            const QByteArray block(4000, 'x');
            qint64 written = 0;
            const int code = file.write(block.constData(), block.size(), &written);
            // 1000 of the 4000 bytes fit, and the count must say so even though the call fails.
            return written == 1000 ? code : 2;
        },
        1000);
    QCOMPARE(rc, 101);
    QCOMPARE(QFileInfo(path).size(), 1000);
}

void TestPlatform::largeWriteLandsWholeOrShort_data() {
    QTest::addColumn<QString>("folder"); // where the file is; empty for the temporary folder
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("limit"); // the writer's file size limit; -1 for none
    QTest::addColumn<bool>("placed");  // the bytes placed for the write (DirectBlocks)
    constexpr qint64 MB = qint64(1) << 20;
    // A folder in memory (no direct writes there) besides the temporary folder on disk.
    const QStringList folders{QString(), QStringLiteral("/dev/shm")};
    for (const QString& folder : folders) {
        const QString where = folder.isEmpty() ? QStringLiteral("temporary folder") : folder;
        // The folder is part of the row name, so the same six cases stay distinguishable when they
        // run once per folder.
        const auto row = [&](const char* name, qint64 size, qint64 limit, bool placed) {
            QTest::addRow("%s, %s", name, qPrintable(where)) << folder << size << limit << placed;
        };
        row("whole, ending inside a piece", 40 * MB + 3, -1, false);
        // What a piece of a source makes for its result file: well under a megabyte.
        row("whole, the size of a piece's result", 300 * 1024 + 7, -1, false);
        // The limit counts the whole file, including the 6 bytes written before the block. Here 20
        // MB + 5 - 6 leaves room for 20 MB - 1 bytes of the block; in the next row 16 MB + 6 - 6
        // leaves exactly 16 MB.
        row("short, stopped inside a piece", 40 * MB, 20 * MB + 5, false);
        row("short, stopped at a piece's end", 40 * MB, 16 * MB + 6, false);
        // Written from where the bytes are, in one go.
        row("placed, whole", 3 * MB + 11, -1, true);
        row("placed, short", 3 * MB + 11, 2 * MB + 5, true);
    }
}

// A large block (from a piece's result to tens of megabytes) is written in pieces, past the
// page cache where the file system allows it: after what the file held, every byte in its
// place, and a write stopped part way is a short write of exactly what fit.
void TestPlatform::largeWriteLandsWholeOrShort() {
    QFETCH(QString, folder);
    QFETCH(qint64, size);
    QFETCH(qint64, limit);
    QFETCH(bool, placed);
    if (!folder.isEmpty() && !QFileInfo(folder).isWritable())
        QSKIP("no such folder here");
    QTemporaryDir dir(folder.isEmpty() ? QDir::tempPath() + "/pq-XXXXXX" : folder + "/pq-XXXXXX");
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("large");
    const QByteArray head("head\r\n");
    QVERIFY(writeFile(path, head));
    QByteArray block(size, Qt::Uninitialized);
    // 251 does not divide a power of two, so data shifted by a whole page shows up: byte 0 is 0,
    // while byte 4096 is 4096 % 251 = 80.
    for (qint64 i = 0; i < size; ++i)
        block[i] = char(i % 251);
    const std::shared_ptr<DirectBlocks> pool = DirectBlocks::make();
    std::shared_ptr<const QByteArray> bytes = std::make_shared<const QByteArray>(block);
    if (placed) {
        // Direct writes need memory address and file offset to be aligned alike. The block will
        // start at offset 6, after the head, so its first byte must lie 6 past an aligned address;
        // whole aligned pieces in the file are then aligned in memory too.
        bytes = pool->place(bytes, head.size());
        QVERIFY(quintptr(bytes->constData()) % DirectWriteAlign == quintptr(head.size()));
    }
    const int rc = runInChild(
        [&] {
            NativeFile file;
            // OpenExisting keeps the head and seekToEnd() moves to offset 6, the same offset that
            // place() was given. Another position would undo the placement.
            if (file.open(path, Access::ReadWrite, Disposition::OpenExisting, Share::Read) != 0 ||
                file.seekToEnd() != 0)
                return 1;
            qint64 written = -1;
            const int code = file.write(bytes->constData(), bytes->size(), &written);
            // With a limit of 20 MB + 5 = 20971525, 20971519 bytes of the block fit after the
            // head.
            const qint64 fits = limit < 0 ? size : limit - head.size();
            return written == fits ? code : 2;
        },
        limit);
    QCOMPARE(rc, limit < 0 ? 0 : 101);
    const QByteArray expected =
        (head + block).left(limit < 0 ? head.size() + size : qsizetype(limit));
    QCOMPARE(QFileInfo(path).size(), expected.size());

    // Where direct writes are had, the whole block's pages between its first and its last
    // never went through the page cache. (A file system in memory is its page cache.)
    const QByteArray native = QFile::encodeName(path);
    struct statfs fs {};
    const bool inMemory = ::statfs(native.constData(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    // Opening with O_DIRECT fails where the file system has no direct writes. The probe is then -1
    // and the cache check is left out, while the content is still compared.
    const int probe = inMemory ? -1 : ::open(native.constData(), O_RDONLY | O_DIRECT);
    if (probe >= 0 && limit < 0) {
        ::close(probe);
        const int fd = ::open(native.constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        // Mapping the file does not read its pages in, and mincore() reports which are in memory
        // without touching them. This has to come before readFile() at the end, which would itself
        // fill the cache. The mapping stays valid after its descriptor is closed.
        void* map = ::mmap(nullptr, size_t(expected.size()), PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        QVERIFY(map != MAP_FAILED);
        const long page = ::sysconf(_SC_PAGESIZE);
        // One entry per page, rounded up: 40 MB + 9 bytes with pages of 4096 bytes make 10241
        // entries.
        std::vector<unsigned char> resident(size_t((expected.size() + page - 1) / page));
        // The result is kept so that the mapping is released first: a QVERIFY that fails returns
        // from the function at once.
        const bool looked = ::mincore(map, size_t(expected.size()), resident.data()) == 0;
        ::munmap(map, size_t(expected.size()));
        QVERIFY(looked);
        // The first page holds the head, which was written separately, and the last may be partly
        // filled, so both may be cached. Bit 0 of an entry tells whether the page is resident; the
        // other bits carry no meaning here.
        const qsizetype cached = std::count_if(resident.begin() + 1, resident.end() - 1,
                                               [](unsigned char r) { return (r & 1) != 0; });
        QCOMPARE(cached, qsizetype(0));
    } else if (probe >= 0) {
        ::close(probe);
    }
    QVERIFY(readFile(path) == expected);
}

void TestPlatform::blocksArePlacedForTheirWrite_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("at");
    QTest::addColumn<bool>("placed"); // a copy made for the write, or the bytes as they are
    constexpr qint64 KB = 1024;
    QTest::newRow("a piece's result, at a page") << 870 * KB << 8192 * KB << true;
    // `at` need not be aligned; the copy then starts at the same remainder past an aligned
    // address.
    QTest::newRow("a piece's result, inside a page") << 870 * KB + 3 << 8192 * KB + 4093 << true;
    // DirectWriteFrom is the smallest size that is copied; the row below, one byte smaller, must
    // get its own bytes back.
    QTest::newRow("at the direct-write bound") << DirectWriteFrom << qint64(17) << true;
    QTest::newRow("under it: written through the cache")
        << DirectWriteFrom - 1 << qint64(17) << false;
    // The remainder of `at` takes up room in front of the bytes: 100 + (4096 KB - 100) fills 4096
    // KB exactly. With 101 in the next row it is one byte too many, and the bytes come back as
    // they are.
    QTest::newRow("filling a buffer") << 4096 * KB - 100 << qint64(100) << true;
    QTest::newRow("more than a buffer holds") << 4096 * KB - 100 << qint64(101) << false;
}

// A large block is copied to where its write at `at` finds it aligned with the file, byte
// for byte; and its buffer serves the next block once it goes.
void TestPlatform::blocksArePlacedForTheirWrite() {
    QFETCH(qint64, size);
    QFETCH(qint64, at);
    QFETCH(bool, placed);
    QByteArray block(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        block[i] = char(i % 253);
    const auto bytes = std::make_shared<const QByteArray>(block);
    const std::shared_ptr<DirectBlocks> pool = DirectBlocks::make();
    std::shared_ptr<const QByteArray> copy = pool->place(bytes, at);
    // Without a placement the very same object comes back, so comparing pointers tells a copy from
    // the original.
    QCOMPARE(copy.get() != bytes.get(), placed);
    QVERIFY(*copy == block);
    if (!placed)
        return;
    QCOMPARE(qint64(quintptr(copy->constData()) % DirectWriteAlign), at % DirectWriteAlign);
    // Stepping back over the remainder gives the start of the buffer, which is where a block
    // placed for offset 0 begins.
    const char* const buffer = copy->constData() - at % DirectWriteAlign;
    // Dropping the last reference hands the buffer back to the pool. It must happen before the
    // next place(), which could not reuse a buffer still in use.
    copy.reset();
    const std::shared_ptr<const QByteArray> next = pool->place(bytes, 0);
    QCOMPARE(next->constData(), buffer);
    QVERIFY(*next == block);
}

void TestPlatform::fileExistsOnlyForFiles() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath("file"), ""));
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    QVERIFY(fileExists(dir.filePath("file")));
    QVERIFY(!fileExists(dir.filePath("folder")));
    QVERIFY(!fileExists(dir.filePath("missing")));
    QVERIFY(!fileExists(QString()));

    // A file that somebody holds exclusively still exists, so the answer must not depend on being
    // able to lock it.
    LockHolder holder(dir.filePath("file"), LOCK_EX);
    QVERIFY(holder.ok());
    QVERIFY(fileExists(dir.filePath("file")));
}

void TestPlatform::deleteFileCodes() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath("file"), "x"));
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    // A folder is refused even when empty, and the check below makes sure that it is still there.
    QCOMPARE(deleteFile(dir.filePath("folder")), 5);
    QVERIFY(QFileInfo(dir.filePath("folder")).isDir());
    QCOMPARE(deleteFile(dir.filePath("missing")), 2);
    // Nothing exists under this path either, so 3 instead of 2 shows that the length is judged
    // before the file is looked for.
    QCOMPARE(deleteFile(pathOfLength(dir, 260)), 3);
    QCOMPARE(deleteFile(dir.filePath("file")), 0);
    QVERIFY(!QFile::exists(dir.filePath("file")));
}

// ---- text output files ----

void TestPlatform::appendTextFile_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("append");
    QTest::addColumn<QByteArray>("after");
    const QByteArray line("new\r\n");
    const QByteArray run200(200, 'x');
    const QByteArray run127(127, 'y');
    // The table fixes the rule for the end mark 0x1A: the first one within the last 128 bytes cuts
    // the file there, and the new text follows. Marks further back are left as data.
    QTest::newRow("missing file is created") << false << QByteArray() << true << line;
    QTest::newRow("empty file") << true << QByteArray() << true << line;
    QTest::newRow("written after the last byte")
        << true << QByteArray("old\r\n") << true << QByteArray("old\r\nnew\r\n");
    QTest::newRow("mark near the end is cut") << true
                                              << QByteArray("old\r\n\x1a"
                                                            "junk")
                                              << true << QByteArray("old\r\nnew\r\n");
    // The literals are split because 'c' and 'd' are hex digits and would be drawn into the escape
    // before them.
    QTest::newRow("cut at the first mark of several") << true
                                                      << QByteArray("ab\x1a"
                                                                    "c\x1a"
                                                                    "d")
                                                      << true << QByteArray("abnew\r\n");
    // The file has 2 + 127 + 1 = 130 bytes with the mark at index 1, so 129 bytes from the mark to
    // the end, one too many for the last 128. Without the "z" in the next row it is 128 and the
    // mark is cut, leaving just "a".
    QTest::newRow("mark 129 bytes from the end stays")
        << true << (QByteArray("a\x1a") + run127 + "z") << true
        << (QByteArray("a\x1a") + run127 + "z" + line);
    QTest::newRow("mark 128 bytes from the end is cut")
        << true << (QByteArray("a\x1a") + run127) << true << (QByteArray("a") + line);
    // Of 207 bytes the last 128 start at index 79. The mark at index 1 lies before that and stays;
    // the one at index 202 is cut together with "tail".
    QTest::newRow("mark far back stays, later mark cut")
        << true
        << (QByteArray("a\x1a") + run200 +
            "\x1a"
            "tail")
        << true << (QByteArray("a\x1a") + run200 + line);
    QTest::newRow("not appending empties the file")
        << true << QByteArray("old\r\n\x1a") << false << line;
}

void TestPlatform::appendTextFile() {
    QFETCH(bool, exists);
    QFETCH(QByteArray, before);
    QFETCH(bool, append);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("out.txt");
    if (exists)
        QVERIFY(writeFile(path, before));
    // The pq:: is needed: inside this class the plain name finds the test slot of the same name
    // and not the function under test.
    pq::appendTextFile(path, QByteArrayView("new\r\n"), append, true);
    QCOMPARE(readFile(path), after);
}

void TestPlatform::appendTextFileFailsWithCode_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("code");
    QTest::newRow("folder in place of the file") << "folder" << 5;
    QTest::newRow("missing folder") << "missing folder" << 2;
    QTest::newRow("260 characters") << "overlong" << 3;
}

void TestPlatform::appendTextFileFailsWithCode() {
    QFETCH(QString, fault);
    QFETCH(int, code);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = dir.filePath("out.txt");
    // The folder takes the very name of the output file, while the other two faults swap the path
    // instead.
    if (fault == "folder")
        QVERIFY(QDir(dir.path()).mkdir("out.txt"));
    else if (fault == "missing folder")
        path = dir.filePath("nofolder/out.txt");
    else if (fault == "overlong")
        path = pathOfLength(dir, 260);
    try {
        pq::appendTextFile(path, QByteArrayView("line\r\n"), true, true);
        // QFAIL returns from the test, so a call that throws nothing fails the row instead of
        // passing unnoticed.
        QFAIL("no error");
    } catch (const IoError& e) {
        QCOMPARE(e.code(), code);
    }
}

void TestPlatform::appendTextFileRefusedWhileAnotherHoldsIt_data() {
    QTest::addColumn<int>("held");
    QTest::newRow("another writer") << LOCK_EX;
    // Appending writes, so a shared lock is enough to refuse it, in line with the writer rows of
    // the sharing table.
    QTest::newRow("another reader that lets others only read") << LOCK_SH;
}

void TestPlatform::appendTextFileRefusedWhileAnotherHoldsIt() {
    QFETCH(int, held);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("out.txt");
    // The mark at the end is something an append would cut. Finding it intact afterwards shows
    // that the lock is tested before the file is changed.
    QVERIFY(writeFile(path, "old\r\n\x1a"));
    LockHolder holder(path, held);
    QVERIFY(holder.ok());
    try {
        pq::appendTextFile(path, QByteArrayView("line\r\n"), true, true);
        QFAIL("no error");
    } catch (const IoError& e) {
        QCOMPARE(e.code(), 32);
        QCOMPARE(e.message(), QStringLiteral("I/O error 32"));
    }
    QCOMPARE(readFile(path), QByteArray("old\r\n\x1a"));
}

void TestPlatform::failedAppendRestoresFile_data() {
    QTest::addColumn<QByteArray>("before");
    const QByteArray body(900, 'b');
    // 902 bytes under a limit of 1500 leave room for 598 of the 3000 new bytes. The write stops
    // there, and the file must shrink back to 902.
    QTest::newRow("plain file") << (body + "\r\n");
    // The mark at index 902 is 25 bytes from the end, so it and the text after it are cut before
    // writing starts. Restoring therefore means putting those 25 bytes back, not just shortening
    // the file.
    QTest::newRow("tail after a mark, cut before writing") << (body + "\r\n\x1a"
                                                                      "remnant of an old editor");
    QTest::newRow("empty file") << QByteArray();
}

void TestPlatform::failedAppendRestoresFile() {
    QFETCH(QByteArray, before);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("out.txt");
    QVERIFY(writeFile(path, before));
    // The limit lets the write start and stops it part way.
    const int rc = runInChild(
        [&] {
            try {
                pq::appendTextFile(path, QByteArray(3000, 'n'), true, true);
                // 0 stands for an append that reported no error, which the comparison with 101
                // turns into a failure.
                return 0;
            } catch (const IoError& e) {
                return e.code();
            }
        },
        1500);
    QCOMPARE(rc, 101);
    // For the empty row this tells a file restored to nothing from one that was deleted.
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(readFile(path), before);
}

// The guiless main starts a core application, so the tests need no display. The moc file is
// included at the end because a Q_OBJECT class declared in a source file needs its generated code
// compiled where the class is visible.
QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
