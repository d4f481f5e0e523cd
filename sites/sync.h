#pragma once

#include "infoset.h"

#include <vector>

namespace pq {

// Tree and table synchronisation over the node records in tree order.

// Slots that loading turns into nodes, in order: every slot whose Name is not empty.
std::vector<int> usedSlots();

// Slots 0..n-1 from the n node records, the rest cleared, then SettingSave().
void saveAllNodes(const std::vector<const InfoSet*>& nodeRecords);

// Copies node `index`'s record into slot `index`, then SettingSave(). Throws
// Error("Invalid index") when no node has that index; nothing changes then.
void saveOneNode(int index, const std::vector<const InfoSet*>& nodeRecords);

} // namespace pq
