#include "dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <deque>

namespace pq {

namespace boxes {

namespace {
std::deque<bool>& answers() {
    static std::deque<bool> queue;
    return queue;
}

QList<Shown>& shown() {
    static QList<Shown> list;
    return list;
}

// The caption of every notice box is the application title, exactly.
QString applicationTitle() {
    return QCoreApplication::applicationName();
}

// A message box that places itself once it has its final size: QMessageBox sizes
// itself while it is being shown, so a position set before exec() would be off.
class PlacedBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;
    std::optional<QPoint> topLeft; // its frame's corner; none centres it on the screen

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        if (topLeft) {
            move(*topLeft);
            return;
        }
        const QScreen* screen = parentWidget() ? parentWidget()->screen() : this->screen();
        if (!screen)
            return;
        move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, frameGeometry().size(),
                                 screen->availableGeometry())
                 .topLeft());
    }
};

Shown describe(const QMessageBox& box, std::optional<QPoint> topLeft) {
    Shown s;
    s.caption = box.windowTitle();
    s.text = box.text();
    s.icon = int(box.icon());
    s.buttons = int(box.standardButtons());
    s.defaultButton = box.defaultButton() ? int(box.standardButton(box.defaultButton())) : 0;
    s.topLeft = topLeft;
    return s;
}

// Runs the box, or answers it from the queue. Answers Yes/OK as true.
bool runBox(PlacedBox& box, std::optional<QPoint> topLeft) {
    shown().append(describe(box, topLeft));
    if (!answers().empty()) {
        const bool yes = answers().front();
        answers().pop_front();
        return yes;
    }
    box.topLeft = topLeft;
    // Its own event loop: the window's timer goes on ticking while the box is open.
    const int answer = box.exec();
    return answer == QMessageBox::Yes || answer == QMessageBox::Ok;
}
} // namespace

void notice(QWidget* parent, const QString& text) {
    PlacedBox box(QMessageBox::NoIcon, applicationTitle(), text, QMessageBox::Ok, parent);
    box.setDefaultButton(QMessageBox::Ok);
    runBox(box, std::nullopt);
}

bool confirm(QWidget* parent, const QString& text, const QPoint& topLeft) {
    PlacedBox box(QMessageBox::Warning, QStringLiteral("Warning"), text,
                  QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::Yes);
    return runBox(box, topLeft);
}

void setNextAnswer(bool yes) {
    answers().push_back(yes);
}
void clearAnswers() {
    answers().clear();
}
const QList<Shown>& shownBoxes() {
    return shown();
}
void clearShown() {
    shown().clear();
}

} // namespace boxes

namespace filedialog {

namespace {
std::deque<QString>& names() {
    static std::deque<QString> queue;
    return queue;
}

// The dialog remembers the file it returned last and proposes it again, whichever
// picker opens it next; a cancelled dialog leaves the remembered file as it was.
const char* const LastChosen = "pqLastChosenFile";
} // namespace

std::optional<QString> run(QFileDialog& dialog) {
    // With no start folder of its own, the dialog opens where the proposed file lies
    // (selectFile moves there), or where it was last.
    const QString proposal = dialog.property(LastChosen).toString();
    if (!proposal.isEmpty())
        dialog.selectFile(proposal);
    if (!names().empty()) {
        const QString name = names().front();
        names().pop_front();
        if (name.isEmpty()) {
            dialog.reject();
            return std::nullopt;
        }
        // Type the name into the real dialog and press Open, so its own rules (default
        // extension, folder) apply. A folder is opened instead of accepted, and then
        // nothing is chosen. In open mode for any file, accepting never asks anything, so
        // no box can block here.
        if (auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            edit->setText(name);
        else
            dialog.selectFile(name);
        dialog.setResult(QDialog::Rejected);
        static_cast<QDialog&>(dialog).accept(); // runs the file dialog's own accept
        if (dialog.result() != QDialog::Accepted)
            return std::nullopt;
    } else if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return std::nullopt;
    dialog.setProperty(LastChosen, files.first());
    return files.first();
}

void setNextFileName(const QString& name) {
    names().push_back(name);
}
void clearFileNames() {
    names().clear();
}

} // namespace filedialog

} // namespace pq
