#include "resulthost.h"
#include "support/childprocess.h"
#include "support/files.h"
#include "support/sitefixture.h"

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "sites/settingsfile.h"
#include "sites/sitetable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

using namespace pq;
using pq::test::readFile;
using pq::test::Site;
using pq::test::writeFile;

namespace {

enum class Fault { SizeLimit, FullFileSystem };
// Where the result files of the kill tests live: beside the source, on a file system that
// keeps notes on files, or on one that refuses them (their notes go to the data folder).
enum class ResultPlace { WithAttributes, WithoutAttributes };

const QString Stamp = QStringLiteral(" - 2024-03-05 14:07:09");

// `count` source lines "<tag>-lNNNNN,t,N,x" and, for sensor start 1 and count 1, the
// result block they give: "<tag>-lNNNNN,t,N" each followed by CR LF.
struct Batch {
    QByteArray source;
    QByteArray block;
};

Batch makeBatch(const QByteArray& tag, int count) {
    Batch b;
    for (int i = 0; i < count; ++i) {
        const QByteArray id = tag + "-l" + QByteArray::number(i).rightJustified(5, '0');
        const QByteArray value = QByteArray::number(i);
        b.source += id + ",t," + value + ",x\r\n";
        b.block += id + ",t," + value + "\r\n";
    }
    return b;
}

InfoSet siteRecord(const QString& source, const QString& save1, const QString& save2) {
    return pq::test::makeRecord(pq::test::autoSite(QStringLiteral("site"), source, save1, save2),
                                0);
}

QStringList logLines(const QString& folder) {
    QStringList lines =
        QString::fromLatin1(readFile(folder + QStringLiteral("/LogFile.Log"))).split("\r\n");
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool copyOut(const QString& from, const QString& to) {
    QFile::remove(to);
    return !QFile::exists(from) || writeFile(to, readFile(from));
}

// The batches a result file holds, in order, each as one whole block; false when the
// file is anything but whole blocks one after the other. With `tornTail`, the file may end
// in the first part of a block: what a writer killed inside its write leaves until the
// next append to the file cuts it off. Such a part counts as no batch.
bool wholeBlocks(const QByteArray& bytes, const QList<Batch>& batches, QList<int>& found,
                 int* tornTails = nullptr) {
    found.clear();
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        const QByteArrayView rest = QByteArrayView(bytes).sliced(pos);
        int match = -1;
        bool torn = false;
        for (int b = 0; b < batches.size() && match < 0; ++b) {
            const QByteArray& block = batches[b].block;
            if (rest.startsWith(block))
                match = b;
            else if (tornTails && rest.size() < block.size() && block.startsWith(rest))
                torn = true;
        }
        if (match < 0) {
            if (torn) {
                ++*tornTails;
                return true;
            }
            qWarning("not a whole block at byte %lld of %lld: %s", qlonglong(pos),
                     qlonglong(bytes.size()), bytes.mid(pos, 80).toPercentEncoding().constData());
            return false;
        }
        found.append(match);
        pos += batches[match].block.size();
    }
    return true;
}

QList<qint64> fileSizes(const QStringList& paths) {
    QList<qint64> sizes;
    for (const QString& p : paths)
        sizes.append(QFileInfo(p).size());
    return sizes;
}

// Kills `child`, which converts over and over. An aimed kill waits until a result file
// grows (for at most `waitUs`: a conversion may have nothing left to write) and falls at a
// random moment within `writeUs`, the time the writes and the deletion take; the rest fall
// at a random moment within `spreadUs`.
void killConverter(pid_t child, bool aimed, qint64 spreadUs, qint64 waitUs, qint64 writeUs,
                   const QStringList& results, QRandomGenerator& random) {
    if (aimed) {
        const QList<qint64> before = fileSizes(results);
        QElapsedTimer waited;
        waited.start();
        while (fileSizes(results) == before && waited.nsecsElapsed() / 1000 < waitUs) {
        }
        ::usleep(useconds_t(random.bounded(quint32(std::max<qint64>(writeUs, 1)))));
    } else {
        ::usleep(useconds_t(random.bounded(quint32(std::max<qint64>(spreadUs, 1)))));
    }
    ::kill(child, SIGKILL);
}

// The host of a conversion that also tells when it started writing.
class TimedHost : public pq::test::ResultFileHost {
public:
    explicit TimedHost(const QElapsedTimer& clock) : m_clock(clock) {}
    bool FileSave(const QString& FName, const OutputBlock& block) override {
        if (m_firstSaveUs < 0)
            m_firstSaveUs = m_clock.nsecsElapsed() / 1000;
        return ResultFileHost::FileSave(FName, block);
    }
    qint64 firstSaveUs() const { return m_firstSaveUs; }

private:
    const QElapsedTimer& m_clock;
    qint64 m_firstSaveUs = -1;
};

} // namespace

class TestFaultFiles : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void resultAppendOnAFullDisk_data();
    void resultAppendOnAFullDisk();
    void settingsSaveOnAFullDisk_data();
    void settingsSaveOnAFullDisk();
    void killedConversionLosesNoLine_data();
    void killedConversionLosesNoLine();
    void killedConversionOfAKeptSourceDoublesNothing_data();
    void killedConversionOfAKeptSourceDoublesNothing();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    void resultPlaces();
    QString resultFolder(ResultPlace place);
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_mounted;
};

void TestFaultFiles::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    setExeFolderForTesting(m_dir->path());
    resetSiteTableForTesting();
    setClockForTesting([] { return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)); });
}

void TestFaultFiles::cleanup() {
    if (!m_mounted.isEmpty())
        pq::test::unmountFileSystem(m_mounted);
    m_mounted.clear();
    setClockForTesting({});
    setExeFolderForTesting(QString());
    m_dir.reset();
}

void TestFaultFiles::resultPlaces() {
    QTest::addColumn<ResultPlace>("place");
    QTest::newRow("result files take notes") << ResultPlace::WithAttributes;
    QTest::newRow("result files take no notes") << ResultPlace::WithoutAttributes;
}

// The folder for the result files; empty when it cannot be had here.
QString TestFaultFiles::resultFolder(ResultPlace place) {
    if (place == ResultPlace::WithAttributes)
        return m_dir->path();
    const QString folder = path("no-attributes");
    if (!QDir().mkpath(folder) || !pq::test::mountFileSystemWithoutAttributes(folder))
        return {};
    m_mounted = folder;
    return folder;
}

// The log lines that name the result files whose notes are kept in the data folder.
QStringList notesElsewhere(const QStringList& results) {
    QStringList lines;
    for (const QString& result : results)
        lines.append(QStringLiteral("Result file \"%1\" is on a file system that keeps no notes "
                                    "on its files; its notes are kept in the data folder.")
                         .arg(result) +
                     Stamp);
    return lines;
}

void TestFaultFiles::resultAppendOnAFullDisk_data() {
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("bothFiles");
    QTest::newRow("size limit, first result file") << Fault::SizeLimit << false;
    QTest::newRow("size limit, both result files") << Fault::SizeLimit << true;
    QTest::newRow("full file system, first result file") << Fault::FullFileSystem << false;
    QTest::newRow("full file system, both result files") << Fault::FullFileSystem << true;
}

// A result file that cannot take the block keeps its old bytes whole (no half block); the
// source stays until every result file took the lines, and the file that missed them gets
// them once the disk has room again, so every line lands exactly once in each file.
void TestFaultFiles::resultAppendOnAFullDisk() {
    QFETCH(Fault, fault);
    QFETCH(bool, bothFiles);
    const QString limited = path("limited");
    QVERIFY(QDir().mkpath(limited));
    const QString source = path("source.txt");
    const QString result1 = limited + "/result1.txt";
    const QString result2 = bothFiles ? limited + "/result2.txt" : path("result2.txt");
    const Batch batch = makeBatch("b", 400); // a block of 6,000 bytes
    const QByteArray old1(10000, 'o');
    const QByteArray old2 = bothFiles ? QByteArray(10000, 'p') : QByteArray();
    QVERIFY(writeFile(source, batch.source));
    const InfoSet site = siteRecord(source, result1, result2);

    const int rc = pq::test::runInChild([&] {
        if (fault == Fault::SizeLimit ? !pq::test::limitFileSize(12000)
                                      : !pq::test::mountTinyFileSystem(limited, 64 * 1024))
            return pq::test::FaultUnavailable;
        if (!writeFile(result1, old1) || (bothFiles && !writeFile(result2, old2)))
            return 1;
        if (fault == Fault::FullFileSystem && !pq::test::fillFileSystem(limited + "/filler"))
            return 2;
        pq::test::ResultFileHost host;
        pq::test::convertAndLog(site, host);
        if (!copyOut(result1, path("phase1-result1")) || !copyOut(result2, path("phase1-result2")))
            return 3;
        // Room again: the next conversion finds what the first one left.
        if (fault == Fault::SizeLimit ? !pq::test::liftFileSizeLimit()
                                      : !QFile::remove(limited + "/filler"))
            return 4;
        pq::test::convertAndLog(site, host);
        if (!copyOut(result1, path("phase2-result1")) || !copyOut(result2, path("phase2-result2")))
            return 5;
        return 0;
    });
    if (rc == pq::test::FaultUnavailable)
        QSKIP("this fault cannot be set up here (needs root for a private mount)");
    QCOMPARE(rc, 0);

    const QString diskFull = QStringLiteral("Cannot write file \"%1\". Disk full") + Stamp;
    if (bothFiles) {
        // Neither file took the lines: both keep their bytes, and so does the source.
        QCOMPARE(readFile(path("phase1-result1")), old1);
        QCOMPARE(readFile(path("phase1-result2")), old2);
        QCOMPARE(logLines(m_dir->path()),
                 QStringList({diskFull.arg(result1), diskFull.arg(result2)}));
        QCOMPARE(readFile(path("phase2-result1")), old1 + batch.block);
        QCOMPARE(readFile(path("phase2-result2")), old2 + batch.block);
    } else {
        // The second file took the lines, the first did not: the source stays until the
        // first file has them too, and the second, which noted them, is not written again.
        QCOMPARE(readFile(path("phase1-result1")), old1);
        QCOMPARE(readFile(path("phase1-result2")), batch.block);
        QCOMPARE(logLines(m_dir->path()), QStringList({diskFull.arg(result1)}));
        QCOMPARE(readFile(path("phase2-result1")), old1 + batch.block);
        QCOMPARE(readFile(path("phase2-result2")), batch.block);
    }
    QVERIFY(!QFile::exists(source));
}

void TestFaultFiles::settingsSaveOnAFullDisk_data() {
    QTest::addColumn<Fault>("fault");
    QTest::newRow("size limit") << Fault::SizeLimit;
    QTest::newRow("full file system") << Fault::FullFileSystem;
}

// A save that runs out of room fails with "Disk full" and leaves the previous settings
// file whole, with no temporary file beside it; the next save with room writes the table.
void TestFaultFiles::settingsSaveOnAFullDisk() {
    QFETCH(Fault, fault);
    const QString folder = path("exe");
    QVERIFY(QDir().mkpath(folder));
    Site a;
    a.name = QStringLiteral("old site");
    Site b;
    b.name = QStringLiteral("new site");
    const QByteArray oldImage = pq::test::settingsImage({{0, a}});
    const QByteArray newImage = pq::test::settingsImage({{0, a}, {1, b}});

    const int rc = pq::test::runInChild([&] {
        if (fault == Fault::FullFileSystem && !pq::test::mountTinyFileSystem(folder, 800 * 1024))
            return pq::test::FaultUnavailable;
        setExeFolderForTesting(folder);
        if (!writeFile(folder + "/Setting.dat", oldImage))
            return 1;
        // Room for the old file, not for a second copy beside it.
        if (fault == Fault::SizeLimit && !pq::test::limitFileSize(100000))
            return pq::test::FaultUnavailable;
        std::memcpy(static_cast<void*>(_Deviceinfo), newImage.constData(), size_t(newImage.size()));
        int code = 0;
        try {
            SettingSave();
        } catch (const IoError& e) {
            code = e.code();
        }
        // Room again, then look: the copies below need room themselves.
        if (fault == Fault::SizeLimit ? !pq::test::liftFileSizeLimit()
                                      : !pq::test::resizeTinyFileSystem(folder, 4 << 20))
            return 3;
        if (!copyOut(folder + "/Setting.dat", path("after-failure.dat")))
            return 2;
        const QStringList entries = QDir(folder).entryList(QDir::Files);
        if (!writeFile(path("entries.txt"), entries.join(QLatin1Char('\n')).toUtf8()))
            return 2;
        SettingSave();
        if (!copyOut(folder + "/Setting.dat", path("after-room.dat")))
            return 4;
        return code == code::DiskFull ? 0 : 10;
    });
    if (rc == pq::test::FaultUnavailable)
        QSKIP("this fault cannot be set up here (needs root for a private mount)");
    QCOMPARE(rc, 0);
    QCOMPARE(readFile(path("after-failure.dat")), oldImage);
    QCOMPARE(QString::fromUtf8(readFile(path("entries.txt"))), QStringLiteral("Setting.dat"));
    QCOMPARE(readFile(path("after-room.dat")), newImage);
}

// A child converts a site with the delete switch set, over and over, and is killed at a
// random moment; then the next batch of source lines arrives. After every kill each batch
// fed is whole in a result file or still whole in the source, and no result file holds a
// batch twice: each file notes the last block it received, so a conversion repeated after
// a kill does not append it again. A kill inside a write may leave the first part of a
// block at the end of the file; the next append cuts it off before it writes, so no torn
// block ever stands before another. In the end both result files hold every batch once, in
// the same order. Every other kill is aimed at the writes. Result files that take no notes
// have them kept in the data folder, with the same outcome, and the log says so once per file.
void TestFaultFiles::killedConversionLosesNoLine_data() {
    resultPlaces();
}

void TestFaultFiles::killedConversionLosesNoLine() {
    QFETCH(ResultPlace, place);
    const QString folder = resultFolder(place);
    if (folder.isEmpty())
        QSKIP("no file system without user attributes here (mounting ramfs needs root)");
    const QString source = path("source.txt");
    const QString result1 = folder + "/result1.txt";
    const QString result2 = folder + "/result2.txt";
    const InfoSet site = siteRecord(source, result1, result2);
    constexpr int Rounds = 30;
    constexpr int LinesPerBatch = 20000;

    QList<Batch> batches;
    // One conversion here first, to scale the kill times to how long one takes.
    batches.append(makeBatch("b000", LinesPerBatch));
    QVERIFY(writeFile(source, batches.last().source));
    QElapsedTimer clock;
    clock.start();
    qint64 writeUs = 0;
    {
        TimedHost host(clock);
        pq::test::convertAndLog(site, host);
        writeUs = clock.nsecsElapsed() / 1000 - host.firstSaveUs();
    }
    const qint64 conversionUs = std::max<qint64>(clock.nsecsElapsed() / 1000, 1000);
    QVERIFY(!QFile::exists(source));

    QRandomGenerator random(20240305);
    int duplicates = 0;
    int sourceSurvived = 0;
    int tornTails = 0;
    for (int round = 1; round <= Rounds; ++round) {
        if (!QFile::exists(source)) {
            const QByteArray tag = "b" + QByteArray::number(round).rightJustified(3, '0');
            batches.append(makeBatch(tag, LinesPerBatch));
            QVERIFY(writeFile(source + ".new", batches.last().source));
            QVERIFY(QFile::rename(source + ".new", source));
        }
        std::fflush(nullptr);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            pq::test::ResultFileHost host;
            for (;;)
                pq::test::convertAndLog(site, host);
        }
        killConverter(child, round % 2 == 0, conversionUs * 2, conversionUs * 4, writeUs,
                      {result1, result2}, random);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status));

        QList<int> in1;
        QList<int> in2;
        // Right after a kill the last block may be torn; any earlier one never is.
        QVERIFY2(wholeBlocks(readFile(result1), batches, in1, &tornTails),
                 "result file 1 holds a torn block before its end");
        QVERIFY2(wholeBlocks(readFile(result2), batches, in2, &tornTails),
                 "result file 2 holds a torn block before its end");
        const QByteArray left = readFile(source);
        if (QFile::exists(source))
            ++sourceSurvived;
        for (int b = 0; b < batches.size(); ++b) {
            const bool inSource = QFile::exists(source) && left == batches[b].source;
            QVERIFY2(in1.contains(b) || in2.contains(b) || inSource,
                     qPrintable(QStringLiteral("batch %1 lost after round %2").arg(b).arg(round)));
        }
        duplicates = int(in1.size() - QSet<int>(in1.begin(), in1.end()).size() + in2.size() -
                         QSet<int>(in2.begin(), in2.end()).size());
        QVERIFY2(duplicates == 0,
                 qPrintable(QStringLiteral("a batch doubled after round %1").arg(round)));
    }
    // The last batch is either converted or still waiting; converting what is left also
    // cuts a block torn by the last kill.
    {
        pq::test::ResultFileHost host;
        pq::test::convertAndLog(site, host);
    }
    QVERIFY(!QFile::exists(source));
    QList<int> in1;
    QList<int> in2;
    QVERIFY(wholeBlocks(readFile(result1), batches, in1));
    QVERIFY(wholeBlocks(readFile(result2), batches, in2));
    QCOMPARE(in1.size(), batches.size());
    for (int b = 0; b < batches.size(); ++b)
        QVERIFY(in1.contains(b) && in2.contains(b));
    QCOMPARE(readFile(result1), readFile(result2));
    if (place == ResultPlace::WithAttributes)
        QVERIFY(!QFile::exists(path("LogFile.Log")));
    else
        QCOMPARE(logLines(m_dir->path()), notesElsewhere({result1, result2}));
    qInfo("%d kills, %lld us per conversion (%lld us writing), %d batches fed, source left "
          "after %d kills, %d torn ends seen after a kill (cut by the next append)",
          Rounds, conversionUs, writeUs, int(batches.size()), sourceSurvived, tornTails);
}

// A kept source grows between kills of a child that converts it over and over: the
// converted length per source file and the note on each result file make every batch land
// exactly once in each file, whenever the kill falls, wherever the notes are kept.
void TestFaultFiles::killedConversionOfAKeptSourceDoublesNothing_data() {
    resultPlaces();
}

void TestFaultFiles::killedConversionOfAKeptSourceDoublesNothing() {
    QFETCH(ResultPlace, place);
    const QString folder = resultFolder(place);
    if (folder.isEmpty())
        QSKIP("no file system without user attributes here (mounting ramfs needs root)");
    const QString source = path("source.txt");
    const QString result1 = folder + "/result1.txt";
    const QString result2 = folder + "/result2.txt";
    InfoSet site = siteRecord(source, result1, result2);
    site.DelStaut = 0;
    constexpr int Rounds = 30;
    constexpr int LinesPerBatch = 5000;

    QList<Batch> batches;
    QByteArray expected;
    QRandomGenerator random(20240306);
    QVERIFY(writeFile(source, QByteArray()));
    for (int round = 0; round < Rounds; ++round) {
        const QByteArray tag = "k" + QByteArray::number(round).rightJustified(3, '0');
        batches.append(makeBatch(tag, LinesPerBatch));
        expected += batches.last().block;
        {
            QFile f(source);
            QVERIFY(f.open(QIODevice::Append));
            QCOMPARE(f.write(batches.last().source), batches.last().source.size());
        }
        std::fflush(nullptr);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            pq::test::ResultFileHost host;
            for (;;)
                pq::test::convertAndLog(site, host);
        }
        killConverter(child, round % 2 == 0, 6000, 20000, 3000, {result1, result2}, random);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        for (const QString& result : {result1, result2}) {
            QList<int> found;
            int torn = 0;
            QVERIFY(wholeBlocks(readFile(result), batches, found, &torn));
            QVERIFY2(QSet<int>(found.begin(), found.end()).size() == found.size(),
                     qPrintable(QStringLiteral("a batch doubled after round %1").arg(round)));
        }
    }
    {
        pq::test::ResultFileHost host;
        pq::test::convertAndLog(site, host);
    }
    QCOMPARE(readFile(result1), expected);
    QCOMPARE(readFile(result2), expected);
    // Each child is a run of its own: it names each result file at most once.
    const QStringList named = notesElsewhere({result1, result2});
    for (const QString& line : logLines(m_dir->path()))
        QVERIFY2(place == ResultPlace::WithoutAttributes && named.contains(line), qPrintable(line));
}

QTEST_GUILESS_MAIN(TestFaultFiles)
#include "tst_faults_files.moc"
