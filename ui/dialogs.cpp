#include "dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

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
bool runBox(QMessageBox& box, std::optional<QPoint> topLeft) {
    shown().append(describe(box, topLeft));
    if (!answers().empty()) {
        const bool yes = answers().front();
        answers().pop_front();
        return yes;
    }
    if (topLeft) {
        box.adjustSize();
        box.move(*topLeft);
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        box.adjustSize();
        box.move(screen->availableGeometry().center() - box.rect().center());
    }
    const int answer = box.exec();
    return answer == QMessageBox::Yes || answer == QMessageBox::Ok;
}
} // namespace

void notice(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, applicationTitle(), text, QMessageBox::Ok, parent);
    box.setDefaultButton(QMessageBox::Ok);
    runBox(box, std::nullopt);
}

bool confirm(QWidget* parent, const QString& text, const QPoint& topLeft) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"), text,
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
} // namespace

std::optional<QString> run(QFileDialog& dialog) {
    if (!names().empty()) {
        const QString name = names().front();
        names().pop_front();
        if (name.isEmpty()) {
            dialog.reject();
            return std::nullopt;
        }
        // Type the name into the real dialog and press Open, so its own rules
        // (default extension, folder) apply.
        if (auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            edit->setText(name);
        else
            dialog.selectFile(name);
        static_cast<QDialog&>(dialog).accept(); // runs the file dialog's own accept
    } else if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return std::nullopt;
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
