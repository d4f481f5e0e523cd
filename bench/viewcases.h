#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace pq::bench {

// A source that is hard on the views: one line of 20,000,000 characters, or 8 MB of zero
// bytes. Each runs in the automatic run of the real window (offscreen), in a child
// process, for a number of ticks: the period between ticks and the peak resident memory.
struct ViewCaseResult {
    QString title;
    qint64 sourceBytes = 0;
    std::vector<double> periodsMs; // between the ends of successive run cycles
    qint64 peakBytes = 0;
};

// Writes the sources and the settings into `folder`, runs each case in a child of this
// program and returns what the children measured.
std::vector<ViewCaseResult> runViewCases(const QString& folder, int ticks);

// The child: the window with the settings beside `folder` runs until `ticks` cycles ended;
// prints the periods in milliseconds and, last, the peak resident bytes, on one line.
int viewCaseChild(const QString& folder, int ticks, int argc, char** argv);

} // namespace pq::bench
