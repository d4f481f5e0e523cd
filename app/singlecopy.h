#pragma once

namespace pq {

class FolderLock;

// Exit status of a copy that found its data folder held by another running copy.
inline constexpr int ExitFolderInUse = 3;

// Takes the data folder for this copy. When another copy runs there, tells the operator
// (a notice box when there is a screen, a line on standard error and in the log) and
// answers false: this copy must not start its automatic run. A folder where no lock can
// be made (no right to write there) is said on standard error, and the copy runs on.
// Needs the application object.
bool holdDataFolder(FolderLock& lock);

} // namespace pq
