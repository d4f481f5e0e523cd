#include "conversion/resultwriter.h"
#include "conversion/siteconversion.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/filekind.h"
#include "platform/lease.h"
#include "platform/paths.h"
#include "sites/sitetable.h"

#include "support/childprocess.h"
#include "support/files.h"
#include "support/sitefixture.h"
#include "support/texts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace pq;
using pq::test::readFile;
using pq::test::writeFile;

namespace {

// The main window's part of a conversion, recorded; FileSave writes as the window does.
class FakeHost : public ConversionHost {
public:
    QStringList calls;
    QStringList logged;
    SharedLines source;
    SharedLines result;
    std::function<void()> atFirstSave; // runs once, after the source was read
    std::function<void()> afterSave;   // runs after every write

    void clearViews() override {
        calls << "clear";
        source.reset();
        result.reset();
    }
    void showSource(SharedLines lines) override {
        calls << "source";
        source = std::move(lines);
    }
    void showResult(SharedLines lines) override {
        calls << "result";
        result = std::move(lines);
    }
    bool FileSave(const QString& FName, const OutputBlock& block) override {
        calls << "save " + QFileInfo(FName).fileName();
        if (atFirstSave)
            std::exchange(atFirstSave, nullptr)();
        QString failure;
        const bool saved = saveResultBlock(FName, block, true, &failure);
        if (!failure.isEmpty())
            logged << failure;
        if (afterSave)
            afterSave();
        return saved;
    }
    void logFailure(const QString& message) override { logged << message; }
};

// The record of a site that is not in the automatic run, in slot 0.
InfoSet site(const QString& source, const QString& save1, const QString& save2, bool del,
             const QString& start = "1", const QString& count = "1") {
    return test::makeRecord(test::site({.name = QStringLiteral("site"),
                                        .start = start,
                                        .count = count,
                                        .source = source,
                                        .save1 = save1,
                                        .save2 = save2,
                                        .deleteSource = del}),
                            0);
}

const QByteArray Source("t1,10:00,1.5,2.5\r\nt2,10:01,3.5,4.5\r\n");
const QByteArray Result("t1,10:00,1.5\r\nt2,10:01,3.5\r\n");

// Puts a FIFO, a character device (a link to one) or a listening socket at `path`; the
// socket stays bound while the returned descriptor is open.
int makeSpecialFile(const QString& kind, const QString& path, const char* device) {
    const QByteArray native = QFile::encodeName(path);
    if (kind == "FIFO")
        return ::mkfifo(native.constData(), 0600) == 0 ? -1 : -2;
    if (kind == "character device")
        return QFile::link(QString::fromLatin1(device), path) ? -1 : -2;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || size_t(native.size()) >= sizeof address.sun_path)
        return -2;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -2;
    }
    return fd;
}

// Conversions in this scope read their sources `bytes` at a time.
class PieceSize {
public:
    explicit PieceSize(qint64 bytes) {
        qputenv("PQ_SOURCE_PIECE_BYTES", QByteArray::number(bytes));
    }
    ~PieceSize() { qunsetenv("PQ_SOURCE_PIECE_BYTES"); }
    PieceSize(const PieceSize&) = delete;
    PieceSize& operator=(const PieceSize&) = delete;
};

// Varied lines, so that the pieces of a small size end at every kind of place.
QString variedLines(int count, const QString& word) {
    QString text;
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("t%1,10:%2,%3,%4%5,%6")
                    .arg(i)
                    .arg(i % 60)
                    .arg(i * 1.25)
                    .arg(word.repeated(i % 4), QString::number(i))
                    .arg(i % 7) +
                QStringLiteral("\r\n");
    return text;
}

// What a conversion in a child logged, one line each, in `file`.
bool writeLines(const QString& file, const QStringList& lines) {
    QFile f(file);
    return f.open(QIODevice::WriteOnly) && f.write(lines.join('\n').toUtf8()) >= 0;
}

} // namespace

class TestSiteConversion : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void convertsShowsWritesAndDeletes();
    void conversionByHandFillsTheBuffersTheViewsLetGo();
    void everyEncodingGivesTheSameResultFile_data();
    void everyEncodingGivesTheSameResultFile();
    void deletesOnlyWhenEveryResultFileReceivedTheLines_data();
    void deletesOnlyWhenEveryResultFileReceivedTheLines();
    void failingLineWritesAndDeletesNothing();
    void emptySourceCreatesEmptyResultFiles();
    void changedSourceIsNotDeleted_data();
    void changedSourceIsNotDeleted();
    void doesNothingWithoutASourceFile_data();
    void doesNothingWithoutASourceFile();
    void sourceHeldByAWriterFailsWithEmptyViews();
    void specialFilesAreRefusedWithoutWaiting_data();
    void specialFilesAreRefusedWithoutWaiting();
    void sourceLargerThanTheMemoryLeftConvertsWhole();
    void noThreadToBeHadConvertsAllTheSame();
    void piecesGiveWhatOneBlockGives_data();
    void piecesGiveWhatOneBlockGives();
    void lineFailingInALatePieceWritesNothing_data();
    void lineFailingInALatePieceWritesNothing();
    void viewsOfManyPiecesReadTheFiles_data();
    void viewsOfManyPiecesReadTheFiles();
    void sourceCutShortWhileWrittenStopsAtAPiece();
    void killBetweenPiecesGoesOnWhereItWas_data();
    void killBetweenPiecesGoesOnWhereItWas();
    void heldSourceIsReadLiveWholeLinesOnly_data();
    void heldSourceIsReadLiveWholeLinesOnly();
    void keptSourceConvertsEachByteOnce();
    void resultFileHeldByAnotherProcessGetsTheLinesLater();
    void oneFileUnderTwoNamesIsWrittenOnce_data();
    void oneFileUnderTwoNamesIsWrittenOnce();
    void endOfFileMarkInAFieldKeepsEveryLine();
    void withoutLeasesOnlyQuietSourcesAreDeleted();
    void writerThatFoundTheSourceBeforeItsDeletionLosesNothing();

private:
    // Converts as the window does, with this test's run state.
    void convert(const InfoSet& slot, ConversionHost& host, SourcePath path = SourcePath::Auto,
                 Trigger trigger = Trigger::Manual) {
        convertSite(slot, host, *m_run, path, trigger);
    }

    std::unique_ptr<QTemporaryDir> m_exe;
    std::unique_ptr<RunState> m_run;
};

// What the automatic run remembers goes beside the settings file: in a folder of each test.
void TestSiteConversion::init() {
    m_exe = std::make_unique<QTemporaryDir>();
    QVERIFY(m_exe->isValid());
    setExeFolderForTesting(m_exe->path());
    m_run = std::make_unique<RunState>(exeFolder());
    setLeasesDisabledForTesting(false);
}

void TestSiteConversion::cleanup() {
    setLeasesDisabledForTesting(false);
    m_run.reset();
    setExeFolderForTesting(QString());
    m_exe.reset();
}

void TestSiteConversion::convertsShowsWritesAndDeletes() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, Source));
    FakeHost host;
    convert(site(src, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true), host);

    QCOMPARE(host.calls, (QStringList{"clear", "source", "result", "save r1.csv", "save r2.csv"}));
    QCOMPARE(host.source->lines(), (QStringList{"t1,10:00,1.5,2.5", "t2,10:01,3.5,4.5"}));
    QCOMPARE(host.result->lines(), (QStringList{"t1,10:00,1.5", "t2,10:01,3.5"}));
    QCOMPARE(readFile(dir.filePath("r1.csv")), Result);
    QCOMPARE(readFile(dir.filePath("r2.csv")), Result);
    QVERIFY(!QFile::exists(src));
    QCOMPARE(host.logged, QStringList());

    // The next call finds no source and does nothing.
    FakeHost again;
    convert(site(src, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true), again);
    QCOMPARE(again.calls, QStringList());
}

// A source of many pieces: the views show its last piece and that piece's result (never the
// whole file), each conversion by hand alike, and a store that something still holds keeps
// its lines.
void TestSiteConversion::conversionByHandFillsTheBuffersTheViewsLetGo() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QByteArray big;
    QByteArray cut;
    for (int i = 0; big.size() < (qsizetype(40) << 20); ++i) {
        big += "t" + QByteArray::number(i) + ",10:00,1.5,2.5\r\n";
        cut += "t" + QByteArray::number(i) + ",10:00,1.5\r\n";
    }
    QVERIFY(writeFile(src, big));
    const InfoSet slot = site(src, QString(), QString(), false);
    const auto showsLastPiece = [&](const FakeHost& host) {
        if (!host.source || !host.result || host.source->isEmpty())
            return false;
        const QByteArray& shown = host.source->bytes();
        const qsizetype at = big.size() - shown.size();
        // Whole lines to the end of the file, as many as one piece holds.
        return shown.size() <= sourcePieceBytes() && big.endsWith(shown) && big[at - 1] == '\n' &&
               cut.endsWith(host.result->bytes()) &&
               host.result->lineCount() == host.source->lineCount();
    };
    FakeHost host;
    convert(slot, host);
    QVERIFY(showsLastPiece(host));

    const SharedLines held = host.source;
    const QByteArray heldBytes = held->bytes();
    convert(slot, host);
    QVERIFY(showsLastPiece(host));
    QVERIFY(host.source != held);
    QCOMPARE(held->bytes(), heldBytes);
    QCOMPARE(host.logged, QStringList());
}

void TestSiteConversion::everyEncodingGivesTheSameResultFile_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("path");

    const QString text = QString::fromUtf8("시각,온도,1.5,\"가,나\"\r\n\"t 2\",\u0E01,3.5,x\r\n");
    QByteArray le("\xFF\xFE");
    le.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    for (int path : {int(SourcePath::Auto), int(SourcePath::DecodeOnly)}) {
        const char* how = path == int(SourcePath::Auto) ? "auto" : "decode";
        QTest::addRow("949 %s", how) << ansi::encode(text) << path;
        QTest::addRow("UTF-8 %s", how) << "\xEF\xBB\xBF" + text.toUtf8() << path;
        QTest::addRow("UTF-16 %s", how) << le << path;
    }
}

void TestSiteConversion::everyEncodingGivesTheSameResultFile() {
    QFETCH(QByteArray, file);
    QFETCH(int, path);
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, file));
    FakeHost host;
    convert(site(src, dir.filePath("r1.csv"), QString(), false, "2", "1"), host, SourcePath(path));
    QCOMPARE(readFile(dir.filePath("r1.csv")),
             ansi::encode(QString::fromUtf8("시각,온도,가,나\r\nt 2,?,x\r\n")));
}

void TestSiteConversion::deletesOnlyWhenEveryResultFileReceivedTheLines_data() {
    QTest::addColumn<QString>("save1");
    QTest::addColumn<QString>("save2");
    QTest::addColumn<bool>("delStaut");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<int>("logLines");

    QTest::newRow("both written") << "ok"
                                  << "ok" << true << true << 0;
    QTest::newRow("both written, no deletion asked") << "ok"
                                                     << "ok" << false << false << 0;
    QTest::newRow("one path empty") << "ok"
                                    << "empty" << true << true << 0;
    QTest::newRow("both paths empty") << "empty"
                                      << "empty" << true << false << 0;
    // The source stays until every named result file holds its lines: the file that missed
    // them gets them at a later conversion.
    QTest::newRow("first fails") << "missing folder"
                                 << "ok" << true << false << 1;
    QTest::newRow("second fails") << "ok"
                                  << "locked" << true << false << 1;
    QTest::newRow("both fail") << "missing folder"
                               << "locked" << true << false << 2;
    QTest::newRow("one fails, other empty") << "empty"
                                            << "locked" << true << false << 1;
}

void TestSiteConversion::deletesOnlyWhenEveryResultFileReceivedTheLines() {
    QFETCH(QString, save1);
    QFETCH(QString, save2);
    QFETCH(bool, delStaut);
    QFETCH(bool, deleted);
    QFETCH(int, logLines);
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, Source));

    std::unique_ptr<test::LockHolder> writer;
    const auto pathFor = [&](const QString& kind, const QString& name) {
        if (kind == "empty")
            return QString();
        if (kind == "missing folder")
            return dir.filePath("nowhere/" + name);
        const QString path = dir.filePath(name);
        if (kind == "locked")
            writer = std::make_unique<test::LockHolder>(path, LOCK_EX | LOCK_NB,
                                                        test::LockHolder::Writing);
        return path;
    };
    const QString path1 = pathFor(save1, "r1.csv");
    const QString path2 = pathFor(save2, "r2.csv");
    if (writer)
        QVERIFY(writer->ok());

    FakeHost host;
    convert(site(src, path1, path2, delStaut), host);

    QCOMPARE(QFile::exists(src), !deleted);
    QCOMPARE(host.logged.size(), logLines);
    for (const QString& line : host.logged)
        QVERIFY2(line.startsWith("Cannot write file \""), qPrintable(line));
    if (save1 == "ok")
        QCOMPARE(readFile(path1), Result);
    if (save2 == "ok")
        QCOMPARE(readFile(path2), Result);
}

void TestSiteConversion::failingLineWritesAndDeletesNothing() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, "a,b,c\r\nd\r\ne,f,g\r\n"));
    FakeHost host;
    try {
        convert(site(src, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true), host);
        QFAIL("a line of one field was cut");
    } catch (const ListIndexError& e) {
        QCOMPARE(e.message(), QStringLiteral("List index out of bounds (1)"));
    }
    QCOMPARE(host.calls, (QStringList{"clear", "source", "result"}));
    QCOMPARE(host.source->lineCount(), qsizetype(3));
    QCOMPARE(host.result->lines(), QStringList{"a,b,c"});
    QVERIFY(!QFile::exists(dir.filePath("r1.csv")));
    QVERIFY(!QFile::exists(dir.filePath("r2.csv")));
    QCOMPARE(readFile(src), QByteArray("a,b,c\r\nd\r\ne,f,g\r\n"));
}

void TestSiteConversion::emptySourceCreatesEmptyResultFiles() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, QByteArray()));
    QVERIFY(writeFile(dir.filePath("r2.csv"), "old\r\n"));
    FakeHost host;
    convert(site(src, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true), host);
    QCOMPARE(host.source->lineCount(), qsizetype(0));
    QCOMPARE(host.result->lineCount(), qsizetype(0));
    QVERIFY(QFileInfo::exists(dir.filePath("r1.csv")));
    QCOMPARE(readFile(dir.filePath("r1.csv")), QByteArray());
    QCOMPARE(readFile(dir.filePath("r2.csv")), QByteArray("old\r\n"));
    QVERIFY(!QFile::exists(src));
}

void TestSiteConversion::changedSourceIsNotDeleted_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("remaining");
    QTest::addColumn<bool>("automatic");
    for (bool automatic : {false, true}) {
        const char* how = automatic ? "automatic run" : "by hand";
        QTest::addRow("replaced by rename, %s", how)
            << "replace" << QByteArray("new,file,1\r\n") << automatic;
        QTest::addRow("appended to, %s", how) << "append" << Source + "t3,10:02,5.5,6.5\r\n"
                                              << automatic;
    }
}

// Another program changes the source between reading and deletion, ignoring sharing
// (a rename needs no lock at all): its new lines were never converted and must stay. By
// hand that is said in the log; in the automatic run it is a logger's ordinary day, and the
// site only shows its source as held.
void TestSiteConversion::changedSourceIsNotDeleted() {
    QFETCH(QString, change);
    QFETCH(QByteArray, remaining);
    QFETCH(bool, automatic);
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, Source));
    FakeHost host;
    // A writer that takes no lock finds the source held by the lease: it asks for the file
    // and waits until the conversion is over, then appends.
    std::unique_ptr<test::AppendingWriter> writer;
    host.atFirstSave = [&] {
        if (change == "replace") {
            QVERIFY(writeFile(dir.filePath("next.csv"), "new,file,1\r\n"));
            QCOMPARE(renameFile(dir.filePath("next.csv"), src), 0);
        } else {
            writer = std::make_unique<test::AppendingWriter>(src, "t3,10:02,5.5,6.5\r\n");
            QVERIFY(writer->waiting());
        }
    };
    m_run->beginSite(0, QStringLiteral("site"));
    convert(site(src, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true), host, SourcePath::Auto,
            automatic ? Trigger::Automatic : Trigger::Manual);
    m_run->finishSite(QDateTime::currentDateTime());
    if (writer)
        QVERIFY(writer->finish());
    QCOMPARE(readFile(src), remaining);
    QCOMPARE(readFile(dir.filePath("r1.csv")), Result);
    const QString inUse = QStringLiteral("Cannot delete file \"%1\". The process cannot access "
                                         "the file because it is being used by another process.")
                              .arg(src);
    QCOMPARE(host.logged, automatic ? QStringList() : QStringList{inUse});
    QCOMPARE(m_run->site(0).heldByWriter, automatic);
}

void TestSiteConversion::doesNothingWithoutASourceFile_data() {
    QTest::addColumn<QString>("source");
    QTest::newRow("empty path") << "";
    QTest::newRow("missing file") << "missing.csv";
    QTest::newRow("folder") << "folder";
}

void TestSiteConversion::doesNothingWithoutASourceFile() {
    QFETCH(QString, source);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    FakeHost host;
    convert(site(source.isEmpty() ? QString() : dir.filePath(source), dir.filePath("r1.csv"),
                 QString(), true),
            host);
    QCOMPARE(host.calls, QStringList());
    QVERIFY(!QFile::exists(dir.filePath("r1.csv")));
}

void TestSiteConversion::sourceHeldByAWriterFailsWithEmptyViews() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, Source));
    test::LockHolder writer(src, LOCK_EX | LOCK_NB, test::LockHolder::Writing);
    QVERIFY(writer.ok());
    FakeHost host;
    try {
        convert(site(src, dir.filePath("r1.csv"), QString(), true), host);
        QFAIL("a source held by a writer was converted");
    } catch (const Error& e) {
        QVERIFY2(e.message().startsWith(QStringLiteral("Cannot open file \"%1\".").arg(src)),
                 qPrintable(e.message()));
    }
    QCOMPARE(host.calls, QStringList{"clear"});
    QVERIFY(!host.source && !host.result);
    QVERIFY(!QFile::exists(dir.filePath("r1.csv")));
    QCOMPARE(readFile(src), Source);
}

void TestSiteConversion::heldSourceIsReadLiveWholeLinesOnly_data() {
    QTest::addColumn<bool>("deleting");
    QTest::addColumn<bool>("leases");
    for (bool leases : {true, false}) {
        QTest::addRow("kept, %s", leases ? "lease" : "no lease") << false << leases;
        QTest::addRow("deleting, %s", leases ? "lease" : "no lease") << true << leases;
    }
}

// A logger in another process keeps its file open all day and takes no lock. The automatic
// run converts the whole lines it has finished at every conversion (a half line, or a CR
// without its LF, waits), and keeps the file while it is held, even on a site that deletes
// its sources; by hand, a held file is refused as in use wherever a lease tells. Once the
// logger has closed it, a deleting site deletes it, converting nothing twice.
void TestSiteConversion::heldSourceIsReadLiveWholeLinesOnly() {
    QFETCH(bool, deleting);
    QFETCH(bool, leases);
    setLeasesDisabledForTesting(!leases);
    m_run->setQuietTime(0);
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    const QString r1 = dir.filePath("r1.csv");
    const QString r2 = dir.filePath("r2.csv");
    const InfoSet slot = site(src, r1, r2, deleting);
    const auto automatic = [&] {
        FakeHost host;
        m_run->beginSite(0, QStringLiteral("site"));
        convert(slot, host, SourcePath::Auto, Trigger::Automatic);
        QCOMPARE(m_run->finishSite(QDateTime::currentDateTime()), QStringList());
        QCOMPARE(host.logged, QStringList());
    };
    const auto bothHold = [&](const QByteArray& bytes) {
        return readFile(r1) == bytes && readFile(r2) == bytes;
    };

    test::HeldWriter writer(src);
    QVERIFY(writer.ok());
    QVERIFY(writer.write("t1,10:00,1.5,2.5\r\nt2,10:0"));
    automatic();
    QVERIFY(bothHold("t1,10:00,1.5\r\n"));
    QCOMPARE(m_run->site(0).heldByWriter, leases);
    QVERIFY(writer.write("1,3.5,4.5\r"));
    automatic();
    QVERIFY(bothHold("t1,10:00,1.5\r\n"));
    QVERIFY(writer.write("\n"));
    automatic();
    QVERIFY(bothHold(Result));
    QVERIFY(QFile::exists(src));
    if (leases) {
        FakeHost byHand;
        try {
            convert(slot, byHand);
            QFAIL("a source held open for writing was converted by hand");
        } catch (const Error& e) {
            QCOMPARE(e.message(), QStringLiteral("Cannot open file \"%1\". The process cannot "
                                                 "access the file because it is being used by "
                                                 "another process.")
                                      .arg(src));
        }
        QVERIFY(bothHold(Result));
    }

    writer.close();
    automatic();
    QVERIFY(bothHold(Result));
    QCOMPARE(QFile::exists(src), !deleting);
    QVERIFY(!m_run->site(0).heldByWriter);
}

// A kept source: the automatic run converts every byte of the file once, whole lines only;
// a file emptied and written again starts from its first byte; "변환" by hand converts the
// whole file, and the automatic run goes on after it.
void TestSiteConversion::keptSourceConvertsEachByteOnce() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    const QString r1 = dir.filePath("r1.csv");
    const QString r2 = dir.filePath("r2.csv");
    QVERIFY(writeFile(src, Source));
    const InfoSet slot = site(src, r1, r2, false);
    QStringList calls; // of the last conversion
    const auto automatic = [&](const QByteArray& expected) {
        FakeHost host;
        convert(slot, host, SourcePath::Auto, Trigger::Automatic);
        calls = host.calls;
        QCOMPARE(host.logged, QStringList());
        QCOMPARE(readFile(r1), expected);
        QCOMPARE(readFile(r2), expected);
    };
    const auto append = [&](const QByteArray& bytes) {
        test::AppendingWriter writer(src, bytes);
        QVERIFY(!writer.waiting());
        QVERIFY(writer.finish());
    };

    automatic(Result);
    automatic(Result);
    QCOMPARE(calls, QStringList()); // nothing new: views and files untouched
    append("t3,10:02,5.5,6.5\r\nt4,10:03,7.");
    QByteArray expected = Result + "t3,10:02,5.5\r\n";
    automatic(expected); // the line being written waits for its line break
    append("5,8.5\r");
    automatic(expected); // a CR at the end may still get its LF
    append("\nt5,10:04,9.5,1.5\n");
    expected += "t4,10:03,7.5\r\nt5,10:04,9.5\r\n";
    automatic(expected);
    QCOMPARE(readFile(src), Source + "t3,10:02,5.5,6.5\r\nt4,10:03,7.5,8.5\r\nt5,10:04,9.5,1.5\n");

    // Emptied and written again, shorter: a new text in the same file.
    {
        QFile f(src);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("n1,11:00,1,2\r\n");
    }
    expected += "n1,11:00,1\r\n";
    automatic(expected);

    FakeHost manual;
    convert(slot, manual);
    expected += "n1,11:00,1\r\n";
    QCOMPARE(readFile(r1), expected);
    QCOMPARE(readFile(r2), expected);
    automatic(expected);
    QCOMPARE(calls, QStringList());

    // Replaced by a new file under the same name: converted from its first byte.
    QVERIFY(writeFile(dir.filePath("next.csv"), "m1,12:00,3,4\r\n"));
    QCOMPARE(renameFile(dir.filePath("next.csv"), src), 0);
    expected += "m1,12:00,3\r\n";
    automatic(expected);
}

// Result file 1 held by another process: file 2 gets the lines once, the source stays and
// grows; once file 1 can be written it gets every line, file 2 nothing again, and the
// source goes.
void TestSiteConversion::resultFileHeldByAnotherProcessGetsTheLinesLater() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    const QString r1 = dir.filePath("r1.csv");
    const QString r2 = dir.filePath("r2.csv");
    QVERIFY(writeFile(src, Source));
    const InfoSet slot = site(src, r1, r2, true);
    const QString refused = QStringLiteral("Cannot write file \"%1\". I/O error 32").arg(r1);
    auto holder =
        std::make_unique<test::LockHolder>(r1, LOCK_EX | LOCK_NB, test::LockHolder::Writing);
    QVERIFY(holder->ok());
    {
        FakeHost host;
        convert(slot, host, SourcePath::Auto, Trigger::Automatic);
        QCOMPARE(host.logged, QStringList{refused});
    }
    QVERIFY(QFileInfo::exists(r1));
    QCOMPARE(readFile(r1), QByteArray());
    QCOMPARE(readFile(r2), Result);
    QCOMPARE(readFile(src), Source);
    {
        test::AppendingWriter writer(src, "t3,10:02,5.5,6.5\r\n");
        QVERIFY(writer.finish());
    }
    {
        FakeHost host;
        convert(slot, host, SourcePath::Auto, Trigger::Automatic);
        QCOMPARE(host.logged, QStringList{refused});
    }
    const QByteArray all = Result + "t3,10:02,5.5\r\n";
    QCOMPARE(readFile(r2), all);
    QVERIFY(QFile::exists(src));

    holder.reset();
    FakeHost host;
    convert(slot, host, SourcePath::Auto, Trigger::Automatic);
    QCOMPARE(host.logged, QStringList());
    QCOMPARE(readFile(r1), all);
    QCOMPARE(readFile(r2), all);
    QVERIFY(!QFile::exists(src));
}

void TestSiteConversion::oneFileUnderTwoNamesIsWrittenOnce_data() {
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("existing");
    QTest::newRow("dot in the path") << "./r.csv" << true;
    QTest::newRow("dot in the path, created by the first") << "./r.csv" << false;
    QTest::newRow("hard link") << "hard.csv" << true;
    QTest::newRow("symbolic link") << "soft.csv" << true;
}

void TestSiteConversion::oneFileUnderTwoNamesIsWrittenOnce() {
    QFETCH(QString, second);
    QFETCH(bool, existing);
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    const QString r = dir.filePath("r.csv");
    QVERIFY(writeFile(src, Source));
    if (existing)
        QVERIFY(writeFile(r, "old\r\n"));
    if (second == "hard.csv")
        QCOMPARE(::link(QFile::encodeName(r).constData(),
                        QFile::encodeName(dir.filePath(second)).constData()),
                 0);
    if (second == "soft.csv")
        QVERIFY(QFile::link(r, dir.filePath(second)));
    for (Trigger trigger : {Trigger::Manual, Trigger::Automatic}) {
        QVERIFY(writeFile(src, Source));
        FakeHost host;
        convert(site(src, r, dir.path() + "/" + second, true), host, SourcePath::Auto, trigger);
        QCOMPARE(host.calls, (QStringList{"clear", "source", "result", "save r.csv"}));
        QVERIFY(!QFile::exists(src));
    }
    QCOMPARE(readFile(r), (existing ? QByteArray("old\r\n") : QByteArray()) + Result + Result);
}

// A byte 26 inside a field is text: the next block is appended after the last line, and
// no delivered line is cut away.
void TestSiteConversion::endOfFileMarkInAFieldKeepsEveryLine() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    const QString r1 = dir.filePath("r1.csv");
    const QString r2 = dir.filePath("r2.csv");
    const InfoSet slot = site(src, r1, r2, true);
    QVERIFY(writeFile(src, "d1,t1,\"x\x1Ay\",v1\r\nd2,t2,s2,v2\r\n"));
    FakeHost first;
    convert(slot, first, SourcePath::Auto, Trigger::Automatic);
    QVERIFY(writeFile(src, "d3,t3,s3,v3"));
    FakeHost second;
    convert(slot, second, SourcePath::Auto, Trigger::Automatic);
    const QByteArray expected("d1,t1,x\x1Ay\r\nd2,t2,s2\r\nd3,t3,s3\r\n");
    QCOMPARE(readFile(r1), expected);
    QCOMPARE(readFile(r2), expected);
    QVERIFY(!QFile::exists(src));
}

// Where no lease can be had, whole lines are converted at every look, and a source is
// deleted only once it looked the same twice in a row and nothing of it is left.
void TestSiteConversion::withoutLeasesOnlyQuietSourcesAreDeleted() {
    setLeasesDisabledForTesting(true);
    m_run->setQuietTime(0);
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    const QString r1 = dir.filePath("r1.csv");
    const QString r2 = dir.filePath("r2.csv");
    const InfoSet slot = site(src, r1, r2, true);
    QVERIFY(writeFile(src, "t1,10:00,1.5,2.5\r\nt2,10:01,3."));
    const auto automatic = [&] {
        FakeHost host;
        convert(slot, host, SourcePath::Auto, Trigger::Automatic);
        QCOMPARE(host.logged, QStringList());
    };

    automatic();
    QCOMPARE(readFile(r1), QByteArray("t1,10:00,1.5\r\n"));
    QCOMPARE(readFile(r2), QByteArray("t1,10:00,1.5\r\n"));
    automatic();
    QVERIFY(QFile::exists(src)); // quiet, but its last line is not whole yet

    {
        test::AppendingWriter writer(src, "5,4.5\r\n");
        QVERIFY(writer.finish());
    }
    automatic();
    QCOMPARE(readFile(r1), Result); // converted at once
    QCOMPARE(readFile(r2), Result);
    QVERIFY(QFile::exists(src)); // changed since the last look
    automatic();
    QCOMPARE(readFile(r1), Result);
    QCOMPARE(readFile(r2), Result);
    QVERIFY(!QFile::exists(src));
}

// A writer that found the source by its name just before the deletion writes into the
// deleted file. Here the child reaches that file through this process's descriptor (the
// only way left to it once the name is gone): what it writes is converted at the site's
// next conversion, after it closed the file.
void TestSiteConversion::writerThatFoundTheSourceBeforeItsDeletionLosesNothing() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    const QString r1 = dir.filePath("r1.csv");
    const QString r2 = dir.filePath("r2.csv");
    QVERIFY(writeFile(src, Source));
    const InfoSet slot = site(src, r1, r2, true);
    {
        FakeHost host;
        convert(slot, host, SourcePath::Auto, Trigger::Automatic);
    }
    QVERIFY(!QFile::exists(src));
    QString held;
    for (const QString& fd : QDir("/proc/self/fd").entryList(QDir::System | QDir::Files)) {
        char target[4096];
        const ssize_t n =
            ::readlink(QFile::encodeName("/proc/self/fd/" + fd).constData(), target, sizeof target);
        if (n > 0 && QFile::decodeName(QByteArray(target, n)) == src + " (deleted)")
            held = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd);
    }
    QVERIFY2(!held.isEmpty(), "the deleted source is not held open");
    {
        test::AppendingWriter writer(held, "t3,10:02,5.5,6.5\r\n");
        QVERIFY(writer.waiting()); // it met the lease, which was given back at once
        QVERIFY(writer.finish());
    }
    FakeHost host;
    convert(slot, host, SourcePath::Auto, Trigger::Automatic);
    QCOMPARE(host.logged, QStringList());
    QCOMPARE(readFile(r1), Result + "t3,10:02,5.5\r\n");
    QCOMPARE(readFile(r2), Result + "t3,10:02,5.5\r\n");
    // Converted and let go: the next conversion finds nothing.
    FakeHost again;
    convert(slot, again, SourcePath::Auto, Trigger::Automatic);
    QCOMPARE(again.calls, QStringList());
    QCOMPARE(readFile(r1), Result + "t3,10:02,5.5\r\n");
}

void TestSiteConversion::specialFilesAreRefusedWithoutWaiting_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("role"); // what the special file stands for
    QTest::addColumn<QString>("described");

    // A FIFO without a writer kept open() waiting; /dev/zero never ends; /dev/null takes
    // the result lines and keeps none.
    const QList<std::pair<QString, QString>> kinds = {{"FIFO", "a FIFO (named pipe)"},
                                                      {"character device", "a character device"},
                                                      {"socket", "a socket"}};
    for (const auto& [kind, described] : kinds) {
        QTest::newRow(qPrintable(kind + ", source")) << kind << "source" << described;
        QTest::newRow(qPrintable(kind + ", result")) << kind << "result" << described;
    }
}

// The site is skipped with one line naming the file and what it is; nothing waits on it,
// and the other result file is written as usual. Run in a child with a time limit, so a
// conversion that waits fails this test instead of hanging it.
void TestSiteConversion::specialFilesAreRefusedWithoutWaiting() {
    QFETCH(QString, kind);
    QFETCH(QString, role);
    QFETCH(QString, described);
    QTemporaryDir dir;
    const QString special = dir.filePath("special");
    const int socket = makeSpecialFile(kind, special, role == "source" ? "/dev/zero" : "/dev/null");
    if (socket == -2)
        QSKIP("cannot make the special file here");
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, Source));
    const QString logged = dir.filePath("logged.txt");

    const bool asSource = role == "source";
    const InfoSet slot = asSource ? site(special, dir.filePath("r1.csv"), QString(), true)
                                  : site(src, special, dir.filePath("r2.csv"), true);
    const int status = test::runInChildWithin(20, [&] {
        FakeHost host;
        try {
            convert(slot, host);
        } catch (const Error& e) {
            host.logged << "thrown: " + e.message();
        }
        return writeLines(logged, host.logged) ? 0 : 1;
    });
    if (socket >= 0)
        ::close(socket);
    QCOMPARE(status, 0); // -2: the conversion was still waiting after 20 seconds

    const QString line =
        asSource ? QStringLiteral("Cannot open file \"%1\". It is %2, not a regular file.")
                 : QStringLiteral("Cannot write file \"%1\". It is %2, not a regular file.");
    QCOMPARE(QString::fromUtf8(readFile(logged)), line.arg(special, described));
    if (asSource) {
        QVERIFY(!QFile::exists(dir.filePath("r1.csv")));
    } else {
        QCOMPARE(readFile(dir.filePath("r2.csv")), Result);
        // Kept: a named result file does not hold its lines, so deleting would lose them.
        QCOMPARE(readFile(src), Source);
    }
    QCOMPARE(fileKindAt(special), kind == "FIFO"               ? FileKind::Fifo
                                  : kind == "character device" ? FileKind::CharacterDevice
                                                               : FileKind::Socket);
}

// Under an address-space limit far below the source's size, the source is converted whole,
// byte for byte, and deleted: it is read, cut and written in pieces, and memory does not grow
// with it.
void TestSiteConversion::sourceLargerThanTheMemoryLeftConvertsWhole() {
#ifdef __SANITIZE_ADDRESS__
    QSKIP("an address-space limit measures the conversion's memory only without the "
          "sanitizer, whose quarantine keeps freed memory; the normal build runs it");
#endif
    QTemporaryDir dir;
    const QString big = dir.filePath("big.csv");
    constexpr int Lines = 4500000;
    const auto line = [](int i, bool cut) {
        const QByteArray head = "2024-01-01,00:" + QByteArray::number(i) + ",1.5";
        return cut ? head + "\r\n" : head + ",2.5,3.5\r\n";
    };
    qint64 bigSize = 0;
    {
        QFile f(big);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray chunk;
        for (int i = 0; i < Lines; ++i) {
            chunk += line(i, false);
            if (chunk.size() > (1 << 20) || i + 1 == Lines) {
                QCOMPARE(f.write(chunk), chunk.size());
                bigSize += chunk.size();
                chunk.clear();
            }
        }
    }
    const qint64 headroom = qint64(64) << 20;
    QVERIFY(bigSize > 2 * headroom);
    const QString logged = dir.filePath("logged.txt");

    const int status = test::runInChildWithin(120, [&] {
        // Room for 64 MiB more than the process uses now.
        QFile statm(QStringLiteral("/proc/self/statm"));
        if (!statm.open(QIODevice::ReadOnly))
            return 90;
        const qint64 used =
            statm.readAll().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
        const rlimit limit{rlim_t(used + headroom), rlim_t(used + headroom)};
        if (used <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
            return 91;
        FakeHost host;
        try {
            convert(site(big, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true), host);
        } catch (const std::exception& e) {
            host.logged << QStringLiteral("thrown: ") + QString::fromUtf8(e.what());
        }
        return writeLines(logged, host.logged) ? 0 : 1;
    });
    QCOMPARE(status, 0);
    QCOMPARE(QString::fromUtf8(readFile(logged)), QString());

    QByteArray expected;
    for (int i = 0; i < Lines; ++i)
        expected += line(i, true);
    QVERIFY(readFile(dir.filePath("r1.csv")) == expected);
    QVERIFY(readFile(dir.filePath("r2.csv")) == expected);
    QVERIFY(!QFile::exists(big));
}

// An address space too near its limit for another thread's stack: the pieces are looked at
// and made on the converting thread, and the files get the same bytes.
void TestSiteConversion::noThreadToBeHadConvertsAllTheSame() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, ansi::encode(variedLines(20000, QString::fromUtf8("가나")))));
    QVERIFY(QFile::copy(src, dir.filePath("copy.csv")));
    FakeHost reference;
    convert(site(dir.filePath("copy.csv"), dir.filePath("w1.csv"), QString(), true), reference);
    const QByteArray expected = readFile(dir.filePath("w1.csv"));

    const int status = test::runInChildWithin(60, [&] {
        const PieceSize size(16 << 10);
        // A thread's stack takes 8 MiB; the conversion's pieces far less.
        QFile statm(QStringLiteral("/proc/self/statm"));
        if (!statm.open(QIODevice::ReadOnly))
            return 90;
        const qint64 used =
            statm.readAll().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
        const qint64 headroom = qint64(6) << 20;
        const rlimit limit{rlim_t(used + headroom), rlim_t(used + headroom)};
        if (used <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
            return 91;
        FakeHost host;
        try {
            convert(site(src, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true), host,
                    SourcePath::Auto, Trigger::Automatic);
        } catch (...) {
            return 92;
        }
        return host.logged.isEmpty() && host.calls.count("save r1.csv") > 10 ? 0 : 93;
    });
    QCOMPARE(status, 0);
    QVERIFY(readFile(dir.filePath("r1.csv")) == expected);
    QVERIFY(readFile(dir.filePath("r2.csv")) == expected);
    QVERIFY(!QFile::exists(src));
}

void TestSiteConversion::piecesGiveWhatOneBlockGives_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("piece");

    // Hangul in the code page (double-byte characters), in UTF-8 with a character the code
    // page lacks and one outside the BMP, in UTF-16 both ways (surrogate pairs).
    const QString korean = variedLines(300, QString::fromUtf8("가나"));
    const QString wide = variedLines(300, QString::fromUtf8("가\u0E01😀"));
    QString mixedBreaks = korean;
    mixedBreaks.replace(QStringLiteral("\r\n3"), QStringLiteral("\r3"))
        .replace(QStringLiteral("\r\n5"), QStringLiteral("\n5"));
    QString onlyCr = korean;
    onlyCr.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    QByteArray invalid = ansi::encode(korean);
    invalid.insert(invalid.indexOf("t17,"), "\x81");
    const struct {
        const char* name;
        QByteArray bytes;
    } files[] = {
        {"code page 949", ansi::encode(korean)},
        {"code page 949, CR, LF and CR LF", ansi::encode(mixedBreaks)},
        {"code page 949, CR only", ansi::encode(onlyCr)},
        {"code page 949, an invalid byte", invalid},
        {"UTF-8", "\xEF\xBB\xBF" + wide.toUtf8()},
        {"UTF-16 LE", test::utf16(wide, false)},
        {"UTF-16 BE", test::utf16(wide, true)},
    };
    for (const auto& f : files)
        for (const qint64 piece : {qint64(1), qint64(37), qint64(1000)})
            QTest::addRow("%s, pieces of %lld", f.name, piece) << f.bytes << piece;
    // Pieces whose results are written past the page cache, from where they were placed.
    const QString many = variedLines(150000, QString::fromUtf8("가나"));
    QTest::newRow("code page 949, 6 MB in pieces of 1 MB") << ansi::encode(many) << qint64(1 << 20);
    QTest::newRow("UTF-8, 7 MB in pieces of 1 MB")
        << "\xEF\xBB\xBF" + many.toUtf8() << qint64(1 << 20);
}

// A source read in pieces of any size gives both result files byte for byte what it gives
// read as one block, and comes as several blocks.
void TestSiteConversion::piecesGiveWhatOneBlockGives() {
    QFETCH(QByteArray, file);
    QFETCH(qint64, piece);
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, file));
    FakeHost whole;
    {
        const PieceSize size(qint64(1) << 30);
        convert(site(src, dir.filePath("w1.csv"), QString(), false, "1", "2"), whole);
    }
    QCOMPARE(whole.calls.count("save w1.csv"), 1);
    const QByteArray expected = readFile(dir.filePath("w1.csv"));
    QVERIFY(expected.count("\r\n") >= 300);

    FakeHost host;
    {
        const PieceSize size(piece);
        convert(site(src, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true, "1", "2"), host,
                SourcePath::Auto, Trigger::Automatic);
    }
    QCOMPARE(host.logged, QStringList());
    QVERIFY(host.calls.count("save r1.csv") > 1);
    QCOMPARE(host.calls.count("save r1.csv"), host.calls.count("save r2.csv"));
    QVERIFY(readFile(dir.filePath("r1.csv")) == expected);
    QVERIFY(readFile(dir.filePath("r2.csv")) == expected);
    QVERIFY(!QFile::exists(src));
}

void TestSiteConversion::lineFailingInALatePieceWritesNothing_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("bad");     // the failing line as the source view shows it
    QTest::addColumn<QString>("message"); // what the conversion throws

    const QString before = variedLines(400, QString::fromUtf8("가"));
    const QString after = variedLines(3, QString());
    const QString wide = variedLines(400, QString::fromUtf8("가\u0E01😀"));
    QString onlyCr = before;
    onlyCr.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    const auto cp949 = [&](const QByteArray& bad) {
        return ansi::encode(before) + bad + ansi::encode(after);
    };
    const QString one = QStringLiteral("List index out of bounds (1)");
    const QString two = QStringLiteral("List index out of bounds (2)");
    QTest::newRow("code page 949, too few fields") << cp949("bad\r\n") << "bad" << one;
    QTest::newRow("code page 949, an empty line")
        << cp949("\r\n") << QString() << QStringLiteral("List index out of bounds (0)");
    QTest::newRow("code page 949, a lead byte before the break (decoded)")
        << cp949("bad,\xB0\r\n") << ansi::decode("bad,\xB0") << two;
    QTest::newRow("code page 949, CR only")
        << ansi::encode(onlyCr) + "x,bad\r" + ansi::encode(after) << "x,bad" << two;
    QTest::newRow("UTF-8") << "\xEF\xBB\xBF" + wide.toUtf8() + "x,\xEF\xBB\xBF\r\n" + after.toUtf8()
                           << QString::fromUtf8("x,\uFEFF") << two;
    // Early in a long source, and twice: the first bad line in the file's order is the one
    // told, wherever the lines are looked at.
    const QString many = variedLines(1500, QString::fromUtf8("가"));
    const QString few = variedLines(30, QString::fromUtf8("가"));
    QTest::newRow("code page 949, early of many")
        << ansi::encode(few) + "bad\r\n" + ansi::encode(many) << "bad" << one;
    QTest::newRow("code page 949, two bad lines")
        << ansi::encode(few) + "x,bad\r\n" + ansi::encode(many) + "bad\r\n" + ansi::encode(many)
        << "x,bad" << two;
    QTest::newRow("UTF-8, early of many")
        << "\xEF\xBB\xBF" + few.toUtf8() + "x,\xEF\xBB\xBF\r\n" + many.toUtf8()
        << QString::fromUtf8("x,\uFEFF") << two;
    QTest::newRow("UTF-16 LE") << test::utf16(wide + "bad\r\n" + after, false) << "bad" << one;
    QTest::newRow("UTF-16 BE") << test::utf16(wide + "x,bad\r\n" + after, true) << "x,bad" << two;
}

// A line that fails the cut in a late piece of many: nothing of the conversion is written,
// nothing deleted, whether by hand or in the automatic run; the error is the cut's, and the
// views show the piece with the line.
void TestSiteConversion::lineFailingInALatePieceWritesNothing() {
    QFETCH(QByteArray, file);
    QFETCH(QString, bad);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, file));
    const QByteArray old("old,1\r\n");
    QVERIFY(writeFile(dir.filePath("r1.csv"), old));
    const PieceSize size(200);
    for (const Trigger trigger : {Trigger::Manual, Trigger::Automatic}) {
        FakeHost host;
        try {
            convert(site(src, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true), host,
                    SourcePath::Auto, trigger);
            QFAIL("the bad line was not found");
        } catch (const ListIndexError& e) {
            QCOMPARE(e.message(), message);
        }
        QCOMPARE(host.calls.filter("save").size(), 0);
        QVERIFY(host.source && host.source->lines().contains(bad));
        QVERIFY(host.source->lineCount() < 400); // a piece, not the whole source
        QCOMPARE(readFile(dir.filePath("r1.csv")), old);
        QVERIFY(!QFile::exists(dir.filePath("r2.csv")));
        QCOMPARE(readFile(src), file);
    }
}

// A source cut short while its pieces are written (the next piece may be under way on
// another thread): the read's error is thrown, both result files hold the same whole
// lines from the source's start, and the source stays.
void TestSiteConversion::sourceCutShortWhileWrittenStopsAtAPiece() {
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    const QByteArray file = ansi::encode(variedLines(3000, QString::fromUtf8("가나")));
    QVERIFY(writeFile(src, file));
    FakeHost whole;
    convert(site(dir.filePath("src.csv"), dir.filePath("w1.csv"), QString(), false), whole);
    const QByteArray all = readFile(dir.filePath("w1.csv"));
    QVERIFY(QFile::remove(dir.filePath("w1.csv")));

    FakeHost host;
    host.atFirstSave = [&] { QVERIFY(::truncate(QFile::encodeName(src), file.size() / 2) == 0); };
    {
        const PieceSize size(2000);
        try {
            convert(site(src, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true), host,
                    SourcePath::Auto, Trigger::Automatic);
            QFAIL("the short source was not found");
        } catch (const Error& e) {
            QCOMPARE(e.message(), QStringLiteral("Failed to Load Stream"));
        }
    }
    const QByteArray one = readFile(dir.filePath("r1.csv"));
    QCOMPARE(readFile(dir.filePath("r2.csv")), one);
    QVERIFY(!one.isEmpty() && one.size() < all.size() && one.endsWith("\r\n"));
    QVERIFY(all.startsWith(one));
    QCOMPARE(readFile(src), file.left(file.size() / 2));
}

void TestSiteConversion::viewsOfManyPiecesReadTheFiles_data() {
    QTest::addColumn<QByteArray>("file");
    const QString korean = variedLines(3000, QString::fromUtf8("가나"));
    QByteArray invalid = ansi::encode(korean);
    invalid.insert(invalid.indexOf("t1717,"), "\x81");
    QTest::newRow("code page 949") << ansi::encode(korean);
    QTest::newRow("code page 949, an invalid byte (decoded)") << invalid;
    QTest::newRow("UTF-8, characters the code page lacks")
        << "\xEF\xBB\xBF" + variedLines(3000, QString::fromUtf8("\u0E01😀")).toUtf8();
    QTest::newRow("UTF-16 BE") << test::utf16(korean, true);
}

// A source of many pieces, converted and deleted: the views show every line of the source
// and of its result, read from the files when asked for (the deleted source through the
// views' own descriptor), first, last and in between, and the same again after other lines
// were looked at.
void TestSiteConversion::viewsOfManyPiecesReadTheFiles() {
    QFETCH(QByteArray, file);
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, file));
    const QStringList sourceLines = linesFromSourceBytes(file).lines();
    FakeHost host;
    {
        const PieceSize size(4000);
        convert(site(src, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true), host,
                SourcePath::Auto, Trigger::Automatic);
    }
    QCOMPARE(host.logged, QStringList());
    QVERIFY(host.calls.count("save r1.csv") > 10);
    QVERIFY(!QFile::exists(src));
    QVERIFY(host.source && host.result);
    // Nothing of the lines is held: the stores have no buffer of their own.
    QVERIFY(host.source->bytes().isEmpty() && host.result->bytes().isEmpty());
    const QStringList resultLines = linesFromSourceBytes(readFile(dir.filePath("r1.csv"))).lines();
    QCOMPARE(host.source->lineCount(), sourceLines.size());
    QCOMPARE(host.result->lineCount(), resultLines.size());
    const qsizetype last = sourceLines.size() - 1;
    for (const qsizetype i : {last, qsizetype(0), last / 2, last - 1, qsizetype(1), last})
        QCOMPARE(host.source->line(i), sourceLines[i]);
    QVERIFY(host.source->lines() == sourceLines);
    QVERIFY(host.result->lines() == resultLines);
}

void TestSiteConversion::killBetweenPiecesGoesOnWhereItWas_data() {
    QTest::addColumn<int>("saves");
    // Writes alternate between the two files, a piece at a time: killed after an even count,
    // both hold as many pieces; after an odd one, result file 1 holds one more.
    QTest::newRow("after the first piece in both") << 2;
    QTest::newRow("between the two files' writes of a piece") << 5;
    QTest::newRow("late") << 16;
}

// A child converting a source of many pieces is killed (SIGKILL) right after a piece was
// written; the next conversion writes each file only the pieces it lacks: both files end
// with every line once, in order, and the source goes.
void TestSiteConversion::killBetweenPiecesGoesOnWhereItWas() {
    QFETCH(int, saves);
    QTemporaryDir dir;
    const QString src = dir.filePath("src.csv");
    QVERIFY(writeFile(src, ansi::encode(variedLines(2000, QString::fromUtf8("가나")))));
    const PieceSize size(4096);
    // What one conversion in pieces gives, and in how many.
    QVERIFY(QFile::copy(src, dir.filePath("copy.csv")));
    FakeHost reference;
    convert(site(dir.filePath("copy.csv"), dir.filePath("w1.csv"), QString(), true), reference);
    const QByteArray expected = readFile(dir.filePath("w1.csv"));
    const int pieces = int(reference.calls.count("save w1.csv"));
    QVERIFY(pieces > 10);

    const InfoSet slot = site(src, dir.filePath("r1.csv"), dir.filePath("r2.csv"), true);
    const int status = test::runInChildWithin(60, [&] {
        FakeHost host;
        int written = 0;
        host.afterSave = [&] {
            if (++written == saves)
                ::raise(SIGKILL);
        };
        convert(slot, host, SourcePath::Auto, Trigger::Automatic);
        return 0;
    });
    QCOMPARE(status, -1); // killed
    const qint64 held1 = QFileInfo(dir.filePath("r1.csv")).size();
    const qint64 held2 = QFileInfo(dir.filePath("r2.csv")).size();
    QVERIFY(held1 > 0 && held1 < expected.size());
    QVERIFY(expected.startsWith(readFile(dir.filePath("r1.csv"))));
    QVERIFY(expected.startsWith(readFile(dir.filePath("r2.csv"))));
    QCOMPARE(held1 > held2, saves % 2 == 1);

    FakeHost host;
    convert(slot, host, SourcePath::Auto, Trigger::Automatic);
    QCOMPARE(host.logged, QStringList());
    // Only what each file lacked: the pieces written before the kill are not read again.
    QCOMPARE(host.calls.count("save r1.csv"), pieces - (saves + 1) / 2);
    QCOMPARE(host.calls.count("save r2.csv"), pieces - saves / 2);
    QVERIFY(readFile(dir.filePath("r1.csv")) == expected);
    QVERIFY(readFile(dir.filePath("r2.csv")) == expected);
    QVERIFY(!QFile::exists(src));
}

QTEST_GUILESS_MAIN(TestSiteConversion)
#include "tst_siteconversion.moc"
