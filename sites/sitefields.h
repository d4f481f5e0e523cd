#pragma once

#include "infoset.h"

#include <QString>

#include <optional>

namespace pq {

// The site panel as plain data: the texts and switches its controls hold. The one place
// that says which control shows which field of a site's record.
// Every member has its default, so a site can be written with designated initialisers
// that name only what it sets.
struct SiteFields {
    QString name = {};         // ED_FileName (a tree node's own label when applied)
    QString index = {};        // ED_Index: shown only; the slot comes from the tree
    QString start = {};        // Ed_StartNo
    QString count = {};        // Ed_Count
    QString source = {};       // ED_InitValue_Setting_PathChangeSave
    QString save1 = {};        // ED_InitValue_Setting_PathSave1
    QString save2 = {};        // ED_InitValue_Setting_PathSave2
    bool autoRun = false;      // CB_Auto
    bool deleteSource = false; // CB_FileDelete

    friend bool operator==(const SiteFields&, const SiteFields&) = default;
};

// What the panel shows for a record.
SiteFields fieldsOfRecord(const InfoSet& record);

// A flat-tree record at `treeIndex` holding `fields` (index is not read), every other
// byte zero. A path field keeps the bytes it had in `old` while its text is still what
// they read as, so a stored path that does not read back exactly is not rewritten by
// applying the panel; any other text, and every text without `old`, is encoded afresh.
InfoSet recordOfFields(const SiteFields& fields, qint32 treeIndex, const InfoSet* old = nullptr);

// The first path of `fields` (source, save 1, save 2) that a string field cannot hold
// exactly and that is not the text `current` already holds there; none when every path
// can be kept as it is.
std::optional<QString> firstUnstorablePath(const SiteFields& fields, const InfoSet& current);

} // namespace pq
