#pragma once

// How the readers of the channel's messages say why they refused one.

#include <QString>

namespace pq::remote {

// Sets `problem` (when given) to `text` and answers false, so a check can end with it.
inline bool failWith(QString* problem, const QString& text) {
    if (problem)
        *problem = text;
    return false;
}

} // namespace pq::remote
