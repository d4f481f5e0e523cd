/*
 * Copies a run's counters and the site table's entries into one RunFigures value, slot by slot,
 * with stateOf() reducing each site to a single state. No lock is taken here, so neither the run
 * nor the table may change during the call.
 */
#include "runfigures.h"

#include "sites/sitetable.h"

namespace pq {

// Being outside the automatic run outranks health: a failing site that is not in the run counts as
// NotInRun.
RunFigures::State stateOf(const SiteState& state, bool inAutomaticRun) {
    if (!inAutomaticRun)
        return RunFigures::State::NotInRun;
    switch (healthOf(state)) {
    case SiteHealth::Idle:
        return RunFigures::State::NotLookedAt;
    case SiteHealth::Delivering:
        return RunFigures::State::Delivering;
    case SiteHealth::Waiting:
        return RunFigures::State::Waiting;
    case SiteHealth::Failing:
        return RunFigures::State::Failing;
    }
    return RunFigures::State::NotLookedAt;
}

RunFigures figuresOf(const RunState& run, int siteCount) {
    RunFigures figures;
    // A negative count gives no sites, and one above MaxCount is cut to it.
    const int count = qBound(0, siteCount, MaxCount);
    figures.sites.reserve(size_t(count));
    for (int slot = 0; slot < count; ++slot) {
        const SiteState& state = run.site(slot);
        RunFigures::Site& site = figures.sites.emplace_back();
        site.slot = slot;
        site.name = FieldToText(_Deviceinfo[slot].Name);
        site.state = stateOf(state, _Deviceinfo[slot].AutoStaut != 0);
        site.sourceHeld = state.heldByWriter;
        site.linesDelivered = state.linesDelivered;
        site.bytesConverted = state.bytesConverted;
        site.conversions = state.conversions;
        site.errors = state.errors;
        // Without a valid time the field keeps its initial value.
        if (state.lastConversion.isValid())
            site.lastConversionMs = state.lastConversion.toMSecsSinceEpoch();
    }
    figures.cycles = run.cycles();
    figures.cycleTimes = run.cycleTimes();
    figures.syncTimes = run.syncTimes();
    return figures;
}

} // namespace pq
