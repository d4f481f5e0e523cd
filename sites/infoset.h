#pragma once

#include <QtGlobal>

#include <cstddef>
#include <cstdint>

namespace pq {

// A length-prefixed text in the ANSI code page: byte 0 is the length L (0..255),
// bytes 1..L the text. Bytes after the text are not part of the value.
struct StringField {
    quint8 bytes[256];
};
static_assert(sizeof(StringField) == 256);

// The record of one site; its memory layout is its layout in "Setting.dat".
struct InfoSet {
    qint32 TreeLevel;
    qint32 TreeIndex;
    qint32 TreeParentsIndex;
    StringField Name;
    StringField SensorStart;
    StringField SensorCount;
    StringField InitDATE;
    StringField InitFile;
    StringField ChangFile;
    StringField SaveFile1;
    StringField SaveFile2;
    quint8 AutoStaut;
    quint8 DelStaut;
    quint8 Reserved[2];
};
static_assert(sizeof(InfoSet) == 2064);
static_assert(offsetof(InfoSet, TreeLevel) == 0);
static_assert(offsetof(InfoSet, TreeIndex) == 4);
static_assert(offsetof(InfoSet, TreeParentsIndex) == 8);
static_assert(offsetof(InfoSet, Name) == 12);
static_assert(offsetof(InfoSet, SensorStart) == 268);
static_assert(offsetof(InfoSet, SensorCount) == 524);
static_assert(offsetof(InfoSet, InitDATE) == 780);
static_assert(offsetof(InfoSet, InitFile) == 1036);
static_assert(offsetof(InfoSet, ChangFile) == 1292);
static_assert(offsetof(InfoSet, SaveFile1) == 1548);
static_assert(offsetof(InfoSet, SaveFile2) == 1804);
static_assert(offsetof(InfoSet, AutoStaut) == 2060);
static_assert(offsetof(InfoSet, DelStaut) == 2061);
static_assert(offsetof(InfoSet, Reserved) == 2062);
static_assert(alignof(InfoSet) == 4);
// The integers are stored little-endian, as this machine keeps them.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);

using pDeviceINfo = InfoSet*;

inline constexpr int MaxCount = 255;
inline constexpr qint64 SettingFileSize = qint64(MaxCount) * qint64(sizeof(InfoSet));
static_assert(SettingFileSize == 526320);

} // namespace pq
