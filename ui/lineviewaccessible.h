#pragma once

class QWidget;

namespace pq {

class LineView;

// Lets assistive technology read the line views: their name, their role (a text field of
// many lines) and the lines on screen, as value and as text. Installs itself once.
void installLineViewAccessibility();

// Tells assistive technology that the lines of `view` were replaced.
void notifyLinesChanged(LineView* view);

} // namespace pq
