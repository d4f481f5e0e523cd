#include "manysites.h"

#include "programrun.h"
#include "reference.h"
#include "sensordata.h"

#include "support/httpclient.h"
#include "support/programrun.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace pq::bench {

namespace {

constexpr qsizetype SmallSourceLines = 10;
constexpr double WarmUpSeconds = 5;

struct Feed {
    QString source;
    QString stage;
    QString out1;
    QString out2;
    qint64 fed = 0;
    int second = -1; // the second of the last feed
};

// Writes the next source of every site whose last one is gone and that had none in this
// `second` yet; answers how many.
int feedAll(std::vector<Feed>& feeds, const QByteArray& bytes, int second) {
    int fed = 0;
    for (Feed& f : feeds) {
        if (f.second == second || QFileInfo::exists(f.source))
            continue;
        f.second = second;
        if (!test::writeFile(f.stage, bytes))
            throw std::runtime_error("cannot write a small source");
        // link(): never over a source still waiting; the staged name goes after.
        if (::link(QFile::encodeName(f.stage).constData(),
                   QFile::encodeName(f.source).constData()) == 0) {
            ++f.fed;
            ++fed;
        }
        QFile::remove(f.stage);
    }
    return fed;
}

bool sourcesLeft(const std::vector<Feed>& feeds) {
    for (const Feed& f : feeds)
        if (QFileInfo::exists(f.source))
            return true;
    return false;
}

// Reads the figures as a monitoring server does: one GET a second on a kept connection.
class Scraper {
public:
    Scraper(quint16 port, int sites) : m_port(port), m_sites(sites) {}

    void scrape(ManySitesResult& r) {
        if (m_socket.state() != QAbstractSocket::ConnectedState) {
            m_socket.abort();
            if (!test::connectTo(m_socket, m_port)) {
                ++r.scrapesMissed;
                return;
            }
        }
        m_socket.write(test::getRequest("/metrics"));
        const test::HttpReply reply = test::readReply(m_socket, 5000);
        // Every site is there, five states each.
        if (reply.status == 200 && reply.body.count("pquellisardo_site_state{") == 5 * m_sites)
            ++r.scrapes;
        else
            ++r.scrapesMissed;
    }

private:
    quint16 m_port;
    int m_sites;
    QTcpSocket m_socket;
};

} // namespace

ManySitesResult runManySites(const QString& folder, int sites, double seconds, bool scraped) {
    const QDir dir(folder);
    for (const char* sub : {"in", "out", "stage"})
        if (!QDir().mkpath(dir.filePath(QLatin1String(sub))))
            throw std::runtime_error("cannot make the folders of the many sites");
    // The small source and what each conversion of it appends to a result file.
    const QString master = dir.filePath(QStringLiteral("small.csv"));
    ManySitesResult r;
    r.sites = sites;
    r.sourceBytes = writeSensorFile(master, SourceKind::Cp949, SmallSourceLines);
    const QByteArray bytes = test::readFile(master);
    const QString ref1 = dir.filePath(QStringLiteral("reference-1.txt"));
    const QString ref2 = dir.filePath(QStringLiteral("reference-2.txt"));
    runReference(master, ref1, ref2);
    const QByteArray expected = expectedResult(test::readFile(ref1), SourceKind::Cp949);

    std::vector<Feed> feeds;
    std::vector<std::pair<int, test::Site>> settings;
    for (int i = 0; i < sites; ++i) {
        Feed f{dir.filePath(QStringLiteral("in/%1.csv").arg(i)),
               dir.filePath(QStringLiteral("stage/%1.csv").arg(i)),
               dir.filePath(QStringLiteral("out/%1-1.txt").arg(i)),
               dir.filePath(QStringLiteral("out/%1-2.txt").arg(i))};
        settings.push_back({i, test::site({.name = QStringLiteral("site %1").arg(i),
                                           .start = QStringLiteral("1"),
                                           .count = QStringLiteral("16"),
                                           .source = f.source,
                                           .save1 = f.out1,
                                           .save2 = f.out2,
                                           .autoRun = true,
                                           .deleteSource = true})});
        feeds.push_back(f);
    }
    if (!test::writeFile(dir.filePath(QStringLiteral("Setting.dat")),
                         test::settingsImage(settings)))
        throw std::runtime_error("cannot write the many sites' Setting.dat");

    test::ProgramRun program(programPath());
    const QString output = dir.filePath(QStringLiteral("output.txt"));
    program.process().setStandardOutputFile(output);
    program.process().setStandardErrorFile(output, QIODevice::Append);
    QStringList arguments{QStringLiteral("--data-dir"), folder};
    std::unique_ptr<Scraper> scraper;
    if (scraped) {
        const quint16 port = test::freeLoopbackPort();
        if (port == 0)
            throw std::runtime_error("no free port on the loopback address");
        arguments << QStringLiteral("--metrics") << QStringLiteral("127.0.0.1:%1").arg(port);
        scraper = std::make_unique<Scraper>(port, sites);
    }
    if (!program.start(arguments, folder))
        throw std::runtime_error("cannot start the program");
    const qint64 pid = program.pid();

    // One feed per site a second on a fixed schedule, as soon as its last source is gone
    // within that second (looked at every 50 ms): a site whose source went a moment after a
    // single look would otherwise wait a whole second, and the count would tell when the
    // program deletes within its cycle rather than whether it keeps up. The measurement
    // starts after the warm-up.
    QElapsedTimer clock;
    clock.start();
    double cpuAtStart = 0;
    qint64 fedAtStart = 0;
    qint64 fed = 0;
    qint64 measuredFrom = -1;
    for (int second = 0;; ++second) {
        const qint64 due = qint64(second) * 1000;
        while (clock.elapsed() < due)
            QThread::msleep(std::max<qint64>(1, due - clock.elapsed()));
        if (program.process().state() == QProcess::NotRunning)
            throw std::runtime_error("the program ended during the many sites' run");
        if (second == int(WarmUpSeconds)) {
            measuredFrom = clock.nsecsElapsed();
            cpuAtStart = processCpuSeconds(pid);
            fedAtStart = fed;
            r.scrapes = r.scrapesMissed = 0;
        }
        if (second == int(WarmUpSeconds + seconds)) {
            const qint64 wall = clock.nsecsElapsed() - measuredFrom;
            r.seconds = double(wall) / 1e9;
            r.cpuPercent = 100.0 * (processCpuSeconds(pid) - cpuAtStart) / r.seconds;
            r.conversions = double(fed - fedAtStart) / r.seconds;
            break;
        }
        if (scraper)
            scraper->scrape(r);
        while (clock.elapsed() < due + 1000) {
            fed += feedAll(feeds, bytes, second);
            QThread::msleep(std::clamp<qint64>(due + 1000 - clock.elapsed(), 1, 50));
        }
    }
    // What was fed last is converted before the result files are checked.
    const QDeadlineTimer deadline(60000);
    while (sourcesLeft(feeds) && !deadline.hasExpired())
        QThread::msleep(50);
    waitUntilIdle(pid, 200, 10000);
    r.peakBytes = processPeakBytes(pid);
    const bool drained = !sourcesLeft(feeds);
    const bool ended = program.stopWith(SIGTERM);
    r.bytesOk = drained && ended;
    for (const Feed& f : feeds) {
        const QByteArray all = expected.repeated(f.fed);
        if (test::readFile(f.out1) != all || test::readFile(f.out2) != all) {
            r.bytesOk = false;
            std::fprintf(stdout, "WRONG BYTES: result of site %s after %lld sources\n",
                         qPrintable(QFileInfo(f.source).baseName()), qlonglong(f.fed));
        }
    }
    if (!drained)
        std::fprintf(stdout, "the program left sources unconverted\n");
    if (!ended)
        std::fprintf(stdout, "the program did not end cleanly on SIGTERM\n");
    std::fflush(stdout);
    return r;
}

} // namespace pq::bench
