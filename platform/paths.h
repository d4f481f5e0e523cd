#pragma once

#include <QString>

namespace pq {

inline constexpr int MaxPathLength = 259;

// The folder that holds the program's own files ("Setting.dat", "LogFile.Log" and what
// sits beside them), with its trailing '/': the data folder given at start-up, otherwise
// the running executable's folder. Never the current directory.
QString exeFolder();

// Makes exeFolder() answer `folder` for the rest of the run (the command line's data
// folder). A relative folder is taken from the current directory now, once; a trailing
// '/' is added when missing. An empty text returns to the executable's folder.
void setDataFolder(const QString& folder);

// Test seam: make exeFolder() answer `folder` (a trailing '/' is added when missing).
// An empty text returns to the real folder.
void setExeFolderForTesting(const QString& folder);

} // namespace pq
