#pragma once

#include <QDateTime>
#include <functional>

namespace pq {

// Local time from one replaceable source, so tests can fix the time stamp.
QDateTime localNow();
// Test seam: an empty function returns to the real clock.
void setClockForTesting(std::function<QDateTime()> now);
// The user's regional time separator; a colon here.
QChar timeSeparator();

} // namespace pq
