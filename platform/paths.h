#pragma once

#include <QString>

namespace pq {

inline constexpr int MaxPathLength = 259;

// The running executable's folder with its trailing '/'. Never the current directory.
QString exeFolder();
// Test seam: make exeFolder() answer `folder` (a trailing '/' is added when missing).
// An empty text returns to the real folder.
void setExeFolderForTesting(const QString& folder);

} // namespace pq
