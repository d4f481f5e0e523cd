/*
 * Reads local time through one shared, replaceable function.
 */
#include "clock.h"

namespace pq {

namespace {
std::function<QDateTime()>& source() {
    // Built on first use, so even static initialisers can call it.
    static std::function<QDateTime()> now;
    return now;
}
} // namespace

QDateTime localNow() {
    return source() ? source()() : QDateTime::currentDateTime();
}

void setClockForTesting(std::function<QDateTime()> now) {
    source() = std::move(now);
}

QChar timeSeparator() {
    return QLatin1Char(':');
}

} // namespace pq
