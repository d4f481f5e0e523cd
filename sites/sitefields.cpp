/*
 * Translates between a site's stored record and the plain texts and switches of the panel, in both
 * directions, and finds paths that would not survive storing. Path fields get special care,
 * because encoding a text again can change its bytes.
 */
#include "sitefields.h"

#include "sitetable.h"

#include <cstring>

namespace pq {

namespace {

void pathToField(const QString& text, const StringField* old, StringField& field) {
    // A stored path cut inside a double-byte character may not encode back to the same bytes, so
    // an unedited text takes the old bytes instead.
    if (old && text == FieldToText(*old))
        CopyField(*old, field);
    else
        TextToField(text, field);
}

} // namespace

SiteFields fieldsOfRecord(const InfoSet& record) {
    SiteFields fields;
    fields.name = FieldToText(record.Name);
    fields.index = QString::number(record.TreeIndex);
    fields.start = FieldToText(record.SensorStart);
    fields.count = FieldToText(record.SensorCount);
    fields.source = FieldToText(record.ChangFile);
    fields.save1 = FieldToText(record.SaveFile1);
    fields.save2 = FieldToText(record.SaveFile2);
    // Any value but 0 counts as on; recordOfFields() writes it back as 1.
    fields.autoRun = record.AutoStaut != 0;
    fields.deleteSource = record.DelStaut != 0;
    return fields;
}

InfoSet recordOfFields(const SiteFields& fields, qint32 treeIndex, const InfoSet* old) {
    InfoSet record;
    // Also zeroes what is not set below: InitDATE, InitFile, the reserved bytes and the bytes
    // after each text.
    std::memset(&record, 0, sizeof record);
    record.TreeLevel = 0; // the tree is flat
    record.TreeIndex = treeIndex;
    record.TreeParentsIndex = -1;
    TextToField(fields.name, record.Name);
    TextToField(fields.start, record.SensorStart);
    TextToField(fields.count, record.SensorCount);
    pathToField(fields.source, old ? &old->ChangFile : nullptr, record.ChangFile);
    pathToField(fields.save1, old ? &old->SaveFile1 : nullptr, record.SaveFile1);
    pathToField(fields.save2, old ? &old->SaveFile2 : nullptr, record.SaveFile2);
    record.AutoStaut = fields.autoRun ? 1 : 0;
    record.DelStaut = fields.deleteSource ? 1 : 0;
    return record;
}

std::optional<QString> firstUnstorablePath(const SiteFields& fields, const InfoSet& current) {
    const std::pair<const QString*, const StringField*> paths[] = {
        {&fields.source, &current.ChangFile},
        {&fields.save1, &current.SaveFile1},
        {&fields.save2, &current.SaveFile2},
    };
    for (const auto& [text, stored] : paths) {
        // An inexact path passes while it is unchanged, since recordOfFields() can then copy its
        // old bytes.
        if (!fieldHoldsExactly(*text) && *text != FieldToText(*stored))
            return *text;
    }
    return std::nullopt;
}

} // namespace pq
