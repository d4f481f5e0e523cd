#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <random>

namespace pq::soak {

// The lines the soak's loggers write: "w<writer>n<seq>,<payload>,<check>,x" CR LF. A site
// set to keep its first two fields and the third (sensor start 1, count 1) turns it into
// the result line "w<writer>n<seq>,<payload>,<check>". The check is a checksum of the id
// and the payload, so a line cut short, joined to another or mixed up is told from a
// whole one, and the id tells which fed line it is.
QByteArray recordLine(int writer, qint64 seq, std::mt19937& random);

// A result line taken apart. `whole` is false for anything that is not exactly one line
// the loggers wrote, reduced as above, with its checksum right.
struct ResultRecord {
    bool whole = false;
    int writer = -1;
    qint64 seq = -1;
};
ResultRecord parseResultLine(QByteArrayView line);

} // namespace pq::soak
