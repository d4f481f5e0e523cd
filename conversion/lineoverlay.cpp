#include "lineoverlay.h"

#include <algorithm>

namespace pq {

namespace {

const SharedLines& emptyStore() {
    static const SharedLines empty = std::make_shared<const LineStore>();
    return empty;
}

} // namespace

LineOverlay::LineOverlay() : LineOverlay(nullptr) {}

LineOverlay::LineOverlay(SharedLines store)
    : m_store(store ? std::move(store) : emptyStore()), m_count(m_store->lineCount()) {
    if (m_count > 0)
        m_pieces.push_back(Piece{0, m_count, 0, {}});
}

size_t LineOverlay::pieceIndex(qsizetype line) const {
    const auto it = std::upper_bound(m_pieces.begin(), m_pieces.end(), line,
                                     [](qsizetype l, const Piece& p) { return l < p.start; });
    return size_t(it - m_pieces.begin()) - 1;
}

QString LineOverlay::line(qsizetype i) const {
    if (i < 0 || i >= m_count)
        return {};
    const Piece& p = m_pieces[pieceIndex(i)];
    const qsizetype offset = i - p.start;
    return p.isStore() ? m_store->line(p.storeBegin + offset) : p.edited.at(offset);
}

namespace {
// A store line of at most this many bytes is decoded whole to measure or cut it; a longer
// one through its unit index.
constexpr qsizetype ShortLineBytes = 8192;
constexpr qsizetype IndexStep = 4096;
// Unit indexes kept; a view shows a screenful of lines at a time.
constexpr size_t KeptIndexes = 64;
} // namespace

const LineStore::UnitIndex& LineOverlay::storeIndex(qsizetype storeLine) const {
    auto it = m_indexes.find(storeLine);
    if (it == m_indexes.end()) {
        if (m_indexes.size() >= KeptIndexes)
            m_indexes.clear();
        it = m_indexes.emplace(storeLine, m_store->indexLine(storeLine, IndexStep)).first;
    }
    return it->second;
}

qsizetype LineOverlay::lineLength(qsizetype i) const {
    if (i < 0 || i >= m_count)
        return 0;
    const Piece& p = m_pieces[pieceIndex(i)];
    const qsizetype offset = i - p.start;
    if (!p.isStore())
        return p.edited.at(offset).size();
    const qsizetype storeLine = p.storeBegin + offset;
    if (m_store->lineBytes(storeLine).size() <= ShortLineBytes)
        return m_store->line(storeLine).size();
    return storeIndex(storeLine).length;
}

QString LineOverlay::lineSlice(qsizetype i, qsizetype from, qsizetype count) const {
    if (i < 0 || i >= m_count)
        return {};
    const Piece& p = m_pieces[pieceIndex(i)];
    const qsizetype offset = i - p.start;
    from = std::max<qsizetype>(0, from);
    count = std::max<qsizetype>(0, count);
    if (!p.isStore())
        return p.edited.at(offset).mid(from, count);
    const qsizetype storeLine = p.storeBegin + offset;
    if (m_store->lineBytes(storeLine).size() <= ShortLineBytes)
        return m_store->line(storeLine).mid(from, count);
    return m_store->lineSlice(storeLine, storeIndex(storeLine), from, count);
}

bool LineOverlay::isEdited() const {
    if (m_pieces.empty())
        return !m_store->isEmpty();
    return m_pieces.size() != 1 || !m_pieces[0].isStore() ||
           m_pieces[0].size != m_store->lineCount();
}

// Makes `line` the first line of a piece and returns that piece's index (the
// piece count when `line` is the end).
size_t LineOverlay::splitAt(qsizetype line) {
    if (line >= m_count)
        return m_pieces.size();
    const size_t k = pieceIndex(line);
    Piece& p = m_pieces[k];
    const qsizetype offset = line - p.start;
    if (offset == 0)
        return k;
    Piece tail;
    tail.start = line;
    tail.size = p.size - offset;
    if (p.isStore()) {
        tail.storeBegin = p.storeBegin + offset;
    } else {
        tail.edited = p.edited.mid(offset);
        p.edited.resize(offset);
    }
    p.size = offset;
    m_pieces.insert(m_pieces.begin() + qsizetype(k) + 1, std::move(tail));
    return k + 1;
}

// Joins piece k with its neighbours where they continue each other, so the
// list stays as short as the edits allow.
void LineOverlay::mergeAround(size_t k) {
    const auto continues = [](const Piece& x, const Piece& y) {
        if (x.isStore() != y.isStore())
            return false;
        return !x.isStore() || x.storeBegin + x.size == y.storeBegin;
    };
    const auto join = [this](size_t x) {
        Piece& left = m_pieces[x];
        Piece& right = m_pieces[x + 1];
        if (!left.isStore())
            left.edited.append(right.edited);
        left.size += right.size;
        m_pieces.erase(m_pieces.begin() + qsizetype(x) + 1);
    };
    if (k + 1 < m_pieces.size() && continues(m_pieces[k], m_pieces[k + 1]))
        join(k);
    if (k > 0 && k < m_pieces.size() && continues(m_pieces[k - 1], m_pieces[k]))
        join(k - 1);
}

void LineOverlay::renumberFrom(size_t k) {
    for (; k < m_pieces.size(); ++k)
        m_pieces[k].start = k == 0 ? 0 : m_pieces[k - 1].start + m_pieces[k - 1].size;
}

void LineOverlay::replace(qsizetype first, qsizetype count, QStringList lines) {
    Q_ASSERT(first >= 0 && count >= 0 && first + count <= m_count);
    // Typing into lines that are already edited changes them in place: no
    // split, no merge, whatever the size of the edited run.
    if (count > 0 && count == lines.size()) {
        Piece& p = m_pieces[pieceIndex(first)];
        if (!p.isStore() && first + count <= p.start + p.size) {
            for (qsizetype j = 0; j < count; ++j)
                p.edited[first - p.start + j] = std::move(lines[j]);
            return;
        }
    }
    const size_t a = splitAt(first);
    const size_t b = splitAt(first + count);
    m_pieces.erase(m_pieces.begin() + qsizetype(a), m_pieces.begin() + qsizetype(b));
    m_count += lines.size() - count;
    if (!lines.isEmpty()) {
        Piece added;
        added.size = lines.size();
        added.edited = std::move(lines);
        m_pieces.insert(m_pieces.begin() + qsizetype(a), std::move(added));
    }
    mergeAround(a);
    renumberFrom(a); // pieces before `a` kept their starts
}

} // namespace pq
