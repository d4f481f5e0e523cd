#pragma once

#include "infoset.h"

#include <QString>

namespace pq {

// The one site table of the program, all zeros at start; "Setting.dat" is its raw image.
extern InfoSet _Deviceinfo[MaxCount];
// Absolute index of the site the panel last showed, -1 for none.
extern qint32 _Selected_index;

// Test seam: back to the state of a fresh start (table zeroed, no selection).
void resetSiteTableForTesting();

// Text rules for string fields (code page 949).
// Stores at most 255 UTF-16 units, encoded, cut to 255 bytes (may cut a double-byte
// character after its lead byte); bytes after the text are left alone.
void TextToField(const QString& text, StringField& field);
QString FieldToText(const StringField& field);
// True when a string field holds `text` exactly: FieldToText of what TextToField stores
// gives the same text back. False for a character the code page lacks (stored as '?'), a
// text cut at 255 units or 255 bytes, and a character that does not round-trip.
bool fieldHoldsExactly(const QString& text);
// Copies the length byte and the text bytes only.
void CopyField(const StringField& from, StringField& to);
// Sets the length byte to 0 and leaves the other bytes.
void ClearField(StringField& field);

inline bool isEmptySlot(const InfoSet& slot) {
    return slot.Name.bytes[0] == 0;
}

} // namespace pq
