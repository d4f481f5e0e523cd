#pragma once

namespace pq {

class FolderLock;
namespace remote {
class ControlClient;
}

// Exit status of a copy that found its data folder held by another running copy.
inline constexpr int ExitFolderInUse = 3;

// What this copy does with its data folder.
enum class FolderTurn {
    Run,    // it holds the folder (or no lock can be made there): it runs the automatic run
    Attach, // another copy runs it and `client` is attached to that copy: show it
    Exit,   // another copy runs it and this one cannot show it: exit with ExitFolderInUse
};

// Takes the data folder for this copy. When another copy runs there and there is a screen,
// attaches `client` to it; when that fails, or without a screen (a second service), tells
// the operator (a notice box when there is a screen, a line on standard error and in the
// log). A folder where no lock can be made (no right to write there) is said on standard
// error, and the copy runs on. Needs the application object.
FolderTurn holdDataFolder(FolderLock& lock, remote::ControlClient& client);

} // namespace pq
