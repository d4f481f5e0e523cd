#pragma once

#include <QString>

namespace pq {

// "Setting.dat" in the executable folder.
QString settingFilePath();

// Writes the whole table. The file is replaced atomically (temporary file in the same
// folder, flushed, renamed over it), so a failed save leaves the previous file whole.
// Throws IoError with the codes of the settings routines.
void SettingSave();

// Reads the file over the table when it exists (a folder does not count). A short file
// fills what it has and throws "Read beyond end of file"; a longer file is read up to
// the table's size. Throws IoError.
void SettingOpen();

// Why the settings file could not be read whole now (missing, unreadable, short), in the
// words of its error code; empty when SettingOpen would read it without an error. Reads
// nothing into the table: a reload asks first and keeps the list in use otherwise.
QString settingFileProblem();

} // namespace pq
