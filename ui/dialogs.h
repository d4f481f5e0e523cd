#pragma once

#include <QPoint>
#include <QString>
#include <QStringList>

#include <optional>

class QFileDialog;
class QMessageBox;
class QWidget;

namespace pq {

// The program's modal boxes. Each box is built for real; a test may queue the
// answer beforehand, and then the box is recorded instead of run, so no test
// ever waits on a modal loop.
namespace boxes {

// What a box looked like when it was (or would have been) shown.
struct Shown {
    QString caption;
    QString text;
    int icon = 0;                  // QMessageBox::Icon
    int buttons = 0;               // QMessageBox::StandardButtons
    int defaultButton = 0;         // QMessageBox::StandardButton
    std::optional<QPoint> topLeft; // where it was placed; none means centred on the screen
};

// A box with the message, one OK button, the application title as caption, no icon,
// centred on the screen.
void notice(QWidget* parent, const QString& text);

// The delete confirmation: caption "Warning", warning icon, Yes and No with Yes the
// default, its top-left corner at `topLeft` (screen coordinates). True for Yes.
bool confirm(QWidget* parent, const QString& text, const QPoint& topLeft);

// Test seams.
void setNextAnswer(bool yes); // queued answers, used in order; each one also stands for OK
void clearAnswers();
const QList<Shown>& shownBoxes(); // every box asked for since the last clear
void clearShown();

} // namespace boxes

namespace filedialog {

// Runs the open-file dialog modally; the chosen file's full path, or none when
// cancelled. The file returned last time is proposed again. Test seam: a queued name
// is typed into the real dialog and accepted instead of running its loop (a folder is
// opened, not chosen, and gives none); a queued empty name cancels.
std::optional<QString> run(QFileDialog& dialog);
void setNextFileName(const QString& name);
void clearFileNames();

} // namespace filedialog

} // namespace pq
