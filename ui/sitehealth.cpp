#include "sitehealth.h"

#include "log/errorlog.h"

#include <QEvent>
#include <QLocale>
#include <QScrollBar>
#include <QStringList>
#include <QTextDocument>
#include <QTreeWidget>

#include <utility>

// The state pictures live in this library's resources; a static library needs them
// registered by hand.
static void registerStateIcons() {
    Q_INIT_RESOURCE(ui);
}

namespace pq {

namespace {

QString stateWords(NodeState node, const SiteState& state) {
    switch (node) {
    case NodeState::Idle:
        return QStringLiteral("자동실행 대기 (아직 확인 전)");
    case NodeState::Delivering:
        return QStringLiteral("정상 변환 중");
    case NodeState::Waiting:
        return state.heldByWriter ? QStringLiteral("대기: 다른 프로그램이 원본 파일을 쓰는 중")
                                  : QStringLiteral("대기: 원본 파일이 아직 없음");
    case NodeState::Failing:
        return QStringLiteral("오류");
    case NodeState::NotInRun:
        return QStringLiteral("자동실행 대상 아님");
    }
    return {};
}

} // namespace

QString countText(qint64 n) {
    static const QLocale korean(QLocale::Korean, QLocale::SouthKorea);
    return korean.toString(n);
}

NodeState nodeStateOf(const SiteState& state, bool inAutomaticRun) {
    if (!inAutomaticRun)
        return NodeState::NotInRun;
    switch (healthOf(state)) {
    case SiteHealth::Idle:
        return NodeState::Idle;
    case SiteHealth::Delivering:
        return NodeState::Delivering;
    case SiteHealth::Waiting:
        return NodeState::Waiting;
    case SiteHealth::Failing:
        return NodeState::Failing;
    }
    return NodeState::Idle;
}

QIcon nodeStateIcon(NodeState state) {
    // One icon per state for the program's life: the views compare and cache them.
    static const bool registered = (registerStateIcons(), true);
    (void)registered;
    static const QIcon icons[] = {
        QIcon(QStringLiteral(":/icons/states/idle.svg")),
        QIcon(QStringLiteral(":/icons/states/delivering.svg")),
        QIcon(QStringLiteral(":/icons/states/waiting.svg")),
        QIcon(QStringLiteral(":/icons/states/failing.svg")),
        QIcon(QStringLiteral(":/icons/states/notinrun.svg")),
    };
    return icons[int(state)];
}

QString nodeStateText(const SiteState& state, bool inAutomaticRun) {
    const NodeState node = nodeStateOf(state, inAutomaticRun);
    QStringList lines;
    lines << QStringLiteral("상태: %1").arg(stateWords(node, state));
    lines << QStringLiteral("마지막 변환: %1")
                 .arg(state.lastConversion.isValid() ? logTimeStamp(state.lastConversion)
                                                     : QStringLiteral("없음"));
    lines << QStringLiteral("시작 후 전달: %1줄").arg(countText(state.linesDelivered));
    if (!state.error.isEmpty())
        lines << QStringLiteral("현재 오류 (%1회 연속): %2")
                     .arg(countText(state.errorRepeats), state.error);
    return lines.join(QLatin1Char('\n'));
}

SiteHealthView::SiteHealthView(QTreeWidget* tree, std::function<const RunState&()> run,
                               std::function<bool(int)> inAutomaticRun, QObject* parent)
    : QObject(parent), m_tree(tree), m_run(std::move(run)), m_inRun(std::move(inAutomaticRun)) {
    // Nodes added, removed or moved change the node behind each position; they are shown
    // anew once the change is done, also while no cycle runs.
    QAbstractItemModel* model = m_tree->model();
    const auto changed = [this] {
        invalidate();
        refreshLater();
    };
    connect(model, &QAbstractItemModel::rowsInserted, this, changed);
    connect(model, &QAbstractItemModel::rowsRemoved, this, changed);
    connect(model, &QAbstractItemModel::rowsMoved, this, changed);
    connect(model, &QAbstractItemModel::modelReset, this, changed);
    connect(model, &QAbstractItemModel::layoutChanged, this, changed);
    // Nodes that come into view.
    connect(m_tree->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { refresh(); });
    m_viewport = m_tree->viewport();
    m_tree->viewport()->installEventFilter(this);
}

// The viewport is shown, resized (and hidden) also while the tree is being destroyed, when
// the tree can no longer be asked anything: its nodes are looked at once the event is done,
// if the tree is still there then.
bool SiteHealthView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_viewport && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        refreshLater();
    return QObject::eventFilter(watched, event);
}

void SiteHealthView::refreshLater() {
    if (std::exchange(m_refreshPending, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_refreshPending = false;
            refresh();
        },
        Qt::QueuedConnection);
}

void SiteHealthView::invalidate() {
    m_shown.clear();
}

void SiteHealthView::refresh() {
    if (!m_tree)
        return;
    const int count = m_tree->topLevelItemCount();
    if (count == 0)
        return;
    // The list is flat: the nodes on screen are one run of positions.
    const QModelIndex top = m_tree->indexAt(QPoint(0, 0));
    if (!top.isValid())
        return;
    const QModelIndex bottom = m_tree->indexAt(QPoint(0, m_tree->viewport()->height() - 1));
    const int first = top.row();
    const int last = bottom.isValid() ? bottom.row() : count - 1;
    if (m_shown.size() < size_t(count))
        m_shown.resize(size_t(count));
    const RunState& run = m_run();
    for (int slot = first; slot <= last; ++slot) {
        const SiteState& state = run.site(slot);
        const bool inRun = m_inRun(slot);
        const NodeState node = nodeStateOf(state, inRun);
        Shown& shown = m_shown[size_t(slot)];
        if (shown.valid && shown.revision == state.revision && shown.state == node)
            continue;
        shown = {state.revision, node, true};
        QTreeWidgetItem* item = m_tree->topLevelItem(slot);
        const QString text = nodeStateText(state, inRun);
        item->setIcon(0, nodeStateIcon(node));
        // Rich text on purpose: a message that looks like markup is still shown as written.
        item->setToolTip(0, Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
        item->setData(0, Qt::AccessibleDescriptionRole, text);
        item->setData(0, NodeStateRole, int(node));
        ++m_written;
    }
}

} // namespace pq
