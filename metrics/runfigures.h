#pragma once

#include "conversion/runstate.h"

#include <QString>

#include <vector>

namespace pq {

// The figures of the automatic run at the end of one cycle, copied out of the run's state so
// that another thread can read them while the next cycle runs.
struct RunFigures {
    // How a site of the list stands, as the list shows it.
    enum class State { Delivering, Waiting, Failing, NotInRun, NotLookedAt };

    struct Site {
        int slot = 0;
        QString name;
        State state = State::NotLookedAt;
        bool sourceHeld = false;
        qint64 linesDelivered = 0;
        qint64 bytesConverted = 0;
        qint64 conversions = 0;
        qint64 errors = 0;
        qint64 lastConversionMs = -1; // Unix milliseconds; -1: never
    };

    std::vector<Site> sites;
    qint64 cycles = 0;
    DurationHistogram cycleTimes;
    DurationHistogram syncTimes;
};

RunFigures::State stateOf(const SiteState& state, bool inAutomaticRun);

// The figures of the sites in slots 0 to `siteCount` - 1 of the site table (their names and
// whether they take part in the automatic run, as the cycle reads them) and of the run.
RunFigures figuresOf(const RunState& run, int siteCount);

} // namespace pq
