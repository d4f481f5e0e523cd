#pragma once

#include <QString>

namespace pq::bench {

// Runs `cut -d, -f1-18 SRC | tee OUT1 > OUT2` through the shell and returns how long it
// took, in milliseconds, process start included. Throws when the command fails.
double runReference(const QString& source, const QString& out1, const QString& out2);

} // namespace pq::bench
