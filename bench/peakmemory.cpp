/*
 * Reads this process's peak resident memory from /proc, and gets a number back from a second run
 * of the same executable. A fresh child has a peak of its own, which matters because VmHWM does
 * not fall when memory is freed.
 */
#include "peakmemory.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <stdexcept>

namespace pq::bench {

qint64 peakResidentBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read /proc/self/status");
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            // From `VmHWM:   1234 kB` this cuts the six characters of the label and takes the word
            // 1234; times 1024 that is 1263616 bytes.
            const QByteArray kb = line.mid(6).trimmed().split(' ').value(0);
            return kb.toLongLong() * 1024;
        }
    }
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

qint64 runChildForNumber(const QStringList& arguments) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    // No time limit: a measurement may run for long, and its output is collected meanwhile.
    child.waitForFinished(-1);
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        throw std::runtime_error("the measuring child failed");
    const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
    bool ok = false;
    const qint64 value = lines.last().trimmed().toLongLong(&ok);
    if (!ok)
        throw std::runtime_error("the measuring child printed no number");
    return value;
}

} // namespace pq::bench
