#pragma once

#include <QString>
#include <QStringList>

namespace pq::bench {

// The most resident memory this process has held so far (VmHWM), in bytes.
qint64 peakResidentBytes();

// Runs this program again with `arguments` and returns the number it prints on its
// last line of output (a child reports its own peak). Throws when the child fails.
qint64 runChildForNumber(const QStringList& arguments);

} // namespace pq::bench
