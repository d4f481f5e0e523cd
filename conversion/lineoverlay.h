#pragma once

#include "linestore.h"

#include <QString>
#include <QStringList>

#include <map>
#include <vector>

namespace pq {

// The lines a view shows: an immutable store with the user's edits laid over it
// as a list of pieces (runs of store lines and runs of edited lines), so the
// first keystroke in a million-line view copies nothing, and finding a line
// costs O(log pieces). A copy is cheap: the store is shared and edited runs are
// implicitly shared lists.
class LineOverlay {
public:
    LineOverlay();
    explicit LineOverlay(SharedLines store);

    // The store under the edits; never null.
    const SharedLines& store() const { return m_store; }
    qsizetype lineCount() const { return m_count; }
    QString line(qsizetype i) const;
    // The length of line i in UTF-16 units, and units [from, from + count) of it, without
    // decoding the whole of a long line.
    qsizetype lineLength(qsizetype i) const;
    QString lineSlice(qsizetype i, qsizetype from, qsizetype count) const;
    // Replaces the lines [first, first + count) with `lines`.
    void replace(qsizetype first, qsizetype count, QStringList lines);
    bool isEdited() const;
    qsizetype pieceCount() const { return qsizetype(m_pieces.size()); }

private:
    // No piece is empty. A piece with no edited lines is a run of store lines.
    struct Piece {
        qsizetype start = 0;      // its first line's index in the view
        qsizetype size = 0;       // lines in the piece
        qsizetype storeBegin = 0; // its first store line, for a store run
        QStringList edited;       // its lines, for an edited run
        bool isStore() const { return edited.isEmpty(); }
    };

    size_t pieceIndex(qsizetype line) const;
    size_t splitAt(qsizetype line);
    void mergeAround(size_t k);
    void renumberFrom(size_t k);

    // The unit index of a long store line, built on first use and kept for a few lines.
    const LineStore::UnitIndex& storeIndex(qsizetype storeLine) const;

    SharedLines m_store;
    std::vector<Piece> m_pieces;
    qsizetype m_count = 0;
    mutable std::map<qsizetype, LineStore::UnitIndex> m_indexes;
};

} // namespace pq
