#pragma once

#include "runfigures.h"

#include <QByteArray>
#include <QStringView>

namespace pq {

// What the program says of itself besides the run's figures.
struct ProgramFacts {
    QByteArray version;
    qint64 startMs = 0; // Unix milliseconds
};

// The figures in the text exposition format (version 0.0.4), UTF-8, every family with its
// HELP and TYPE lines.
QByteArray exposition(const RunFigures& figures, const ProgramFacts& program);
inline constexpr char ExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format takes it, in UTF-8: backslash, double quote and line feed
// escaped.
QByteArray escapedLabelValue(QStringView value);

} // namespace pq
