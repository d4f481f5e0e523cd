#pragma once

// Reading a site list as assistive technology does: a node's cell by its name, and a
// tooltip as the plain text it shows.

#include <QAccessible>
#include <QAccessibleInterface>
#include <QString>
#include <QTextDocumentFragment>

namespace pq::test {

inline QString plainText(const QString& tooltip) {
    return QTextDocumentFragment::fromHtml(tooltip).toPlainText();
}

// The accessibility interface of the tree's cell named `name`, or null.
inline QAccessibleInterface* cellNamed(QAccessibleInterface* tree, const QString& name) {
    for (int i = 0; i < tree->childCount(); ++i) {
        QAccessibleInterface* child = tree->child(i);
        if (child && child->role() != QAccessible::ColumnHeader &&
            child->text(QAccessible::Name) == name)
            return child;
    }
    return nullptr;
}

} // namespace pq::test
