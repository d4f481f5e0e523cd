#include "remote/channel.h"

#include <utility>

namespace pq::remote {

void LineReader::feed(QByteArrayView bytes) {
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', pos);
        const QByteArrayView piece = bytes.sliced(pos, (end < 0 ? bytes.size() : end) - pos);
        if (m_skipping) {
            // Already reported; only its line break ends it.
        } else if (m_partial.size() + piece.size() > m_max) {
            // Told as soon as it is known, so the report does not wait for a line break
            // that may never come; the line's bytes are never kept.
            m_lines.push_back(Line{{}, true});
            m_partial.clear();
            m_partial.squeeze();
            m_skipping = true;
        } else {
            m_partial.append(piece);
        }
        if (end < 0)
            return;
        if (!m_skipping)
            m_lines.push_back(Line{std::exchange(m_partial, {}), false});
        m_skipping = false;
        pos = end + 1;
    }
}

std::optional<LineReader::Line> LineReader::next() {
    if (m_lines.empty())
        return std::nullopt;
    Line line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
}

} // namespace pq::remote
