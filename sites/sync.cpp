#include "sync.h"

#include "settingsfile.h"
#include "sitetable.h"

#include "platform/errors.h"

namespace pq {

namespace {

// The fields a save carries from a node record into a slot. InitDATE, InitFile, the
// reserved bytes and the bytes after each text stay as the slot had them.
void writeRecord(const InfoSet& record, InfoSet& slot) {
    slot.TreeLevel = record.TreeLevel;
    slot.TreeIndex = record.TreeIndex;
    slot.TreeParentsIndex = record.TreeParentsIndex;
    CopyField(record.Name, slot.Name);
    CopyField(record.SensorStart, slot.SensorStart);
    CopyField(record.SensorCount, slot.SensorCount);
    CopyField(record.ChangFile, slot.ChangFile);
    CopyField(record.SaveFile1, slot.SaveFile1);
    CopyField(record.SaveFile2, slot.SaveFile2);
    slot.AutoStaut = record.AutoStaut;
    slot.DelStaut = record.DelStaut;
}

// TreeLevel and TreeParentsIndex stay as they were, like the fields above.
void clearSlot(InfoSet& slot) {
    slot.TreeIndex = -1;
    ClearField(slot.Name);
    ClearField(slot.SensorStart);
    ClearField(slot.SensorCount);
    ClearField(slot.ChangFile);
    ClearField(slot.SaveFile1);
    ClearField(slot.SaveFile2);
    slot.AutoStaut = 0;
    slot.DelStaut = 0;
}

} // namespace

std::vector<int> usedSlots() {
    std::vector<int> used;
    for (int i = 0; i < MaxCount; ++i)
        if (!isEmptySlot(_Deviceinfo[i]))
            used.push_back(i);
    return used;
}

void saveAllNodes(const std::vector<const InfoSet*>& nodeRecords) {
    const qsizetype nodeCount = qsizetype(nodeRecords.size());
    for (int i = 0; i < MaxCount; ++i) {
        if (i < nodeCount) {
            // Read before writing: a record may still be a later slot of the table.
            const InfoSet record = *nodeRecords[size_t(i)];
            writeRecord(record, _Deviceinfo[i]);
        } else {
            clearSlot(_Deviceinfo[i]);
        }
    }
    SettingSave();
}

void saveOneNode(int index, const std::vector<const InfoSet*>& nodeRecords) {
    // The tree never holds more nodes than the table has slots.
    if (index < 0 || size_t(index) >= nodeRecords.size() || index >= MaxCount)
        throw Error(QStringLiteral("Invalid index"));
    const InfoSet record = *nodeRecords[size_t(index)];
    writeRecord(record, _Deviceinfo[index]);
    // A single-site save always stores a top-level node.
    _Deviceinfo[index].TreeLevel = 0;
    SettingSave();
}

} // namespace pq
