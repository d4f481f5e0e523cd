#pragma once

#include "conversion/runstate.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QTreeWidget;

namespace pq {

// What a node of the site list shows before its name.
// A count as Korean text shows it (digits grouped by thousands).
QString countText(qint64 n);

enum class NodeState {
    Idle,       // in the automatic run, not looked at yet
    Delivering, // converts without an error
    Waiting,    // its source is held by a writer, or not there yet
    Failing,    // its last look ended with an error
    NotInRun,   // not marked for the automatic run
};

NodeState nodeStateOf(const SiteState& state, bool inAutomaticRun);

// The picture of a state: a shape of its own for each (disc with a check, hourglass,
// triangle with "!", pause bars, empty ring), so that it reads without colour.
QIcon nodeStateIcon(NodeState state);

// The site's state in words, one fact a line: the state, the last conversion, the lines
// delivered since start and, for a failing site, its current error as logged with how many
// times in a row it occurred. The node's tooltip and accessible description.
QString nodeStateText(const SiteState& state, bool inAutomaticRun);

// The item data role that holds a node's NodeState (as int), for whoever needs the state
// rather than its picture.
inline constexpr int NodeStateRole = Qt::UserRole + 0x51;

// Keeps the icon, tooltip and accessible description of every visible node of a flat site
// list in step with the run's state. Only nodes on screen are looked at, and of those only
// the ones whose state changed are written; a node that scrolls into view is brought up to
// date then.
class SiteHealthView : public QObject {
public:
    // `run` gives the automatic run's state; `inAutomaticRun(slot)` whether the site of the
    // node at `slot` takes part in the automatic run. Both must answer as long as this
    // object lives: the tree's own changes call them.
    SiteHealthView(QTreeWidget* tree, std::function<const RunState&()> run,
                   std::function<bool(int slot)> inAutomaticRun, QObject* parent = nullptr);

    // Brings the visible nodes up to date; once per cycle.
    void refresh();
    // Forgets what the nodes show, so the next refresh writes every visible node anew.
    void invalidate();

    // How many nodes the last refreshes wrote since this was last reset (tests measure the
    // cost of an update with it).
    int nodesWritten() const { return m_written; }
    void resetNodesWritten() { m_written = 0; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Once the current event is done (the tree may be on its way out now).
    void refreshLater();

    struct Shown {
        quint64 revision = 0;
        NodeState state = NodeState::Idle;
        bool valid = false;
    };

    // Gone with the tree; the viewport only to tell its events, never used.
    QPointer<QTreeWidget> m_tree;
    const QObject* m_viewport = nullptr;
    std::function<const RunState&()> m_run;
    std::function<bool(int)> m_inRun;
    std::vector<Shown> m_shown; // by node position
    int m_written = 0;
    bool m_refreshPending = false;
};

} // namespace pq
