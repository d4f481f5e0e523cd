#pragma once

#include <QIcon>

namespace pq {

// The 18 x 18 picture of the path buttons: an opening yellow folder with a small
// blue arrow, drawn here rather than shipped as an image, at any size and pixel ratio.
QIcon openFolderIcon();

} // namespace pq
