#include "mainwindow.h"

#include "dialogs.h"
#include "flowchart.h"
#include "foldericon.h"
#include "guard.h"
#include "lineview.h"
#include "lineviewaccessible.h"
#include "placedpanel.h"
#include "sitehealth.h"

#include "conversion/resultwriter.h"
#include "conversion/sourcereader.h"
#include "log/errorlog.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/syncbatch.h"
#include "sites/settingsfile.h"
#include "sites/sitefields.h"
#include "sites/sitetable.h"
#include "sites/sync.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QHeaderView>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSet>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <cstring>
#include <utility>

namespace pq {

TFmMorvanta* FmMorvanta = nullptr;

namespace {

const QString Running = QStringLiteral("실행중");
const QString Stopped = QStringLiteral("멈춤");
const QString NoSiteSelected = QStringLiteral("선택된 현장이 없습니다.");
// A path is stored as typed or not at all: one that the settings file cannot hold
// exactly would lead the conversion to another file, or to none.
const QString PathNotStorable =
    QStringLiteral("이 경로는 그대로 저장할 수 없습니다. 코드 페이지 949에 없는 문자가 있거나 "
                   "255바이트보다 깁니다. 다른 경로를 지정하세요.");

const QString ListChanged =
    QStringLiteral("실행 중인 프로그램의 현장 목록이 이 편집을 시작한 뒤에 바뀌었습니다.\r\n"
                   "바뀐 목록을 덮어쓰시겠습니까?\r\n");

QByteArray tableImage() {
    return QByteArray(reinterpret_cast<const char*>(_Deviceinfo), sizeof(_Deviceinfo));
}

template <typename... F> struct Overloaded : F... { using F::operator()...; };
template <typename... F> Overloaded(F...) -> Overloaded<F...>;

QString pathNotStorableText(const QString& path) {
    return PathNotStorable + QStringLiteral("\n") + path;
}

// A tree node: its label is the site's name, its record is either a table slot
// (right after loading) or a record of its own.
class SiteItem : public QTreeWidgetItem {
public:
    SiteItem(const QString& label, InfoSet* slot) : m_record(slot) {
        setText(0, label);
        setFlags(flags() | Qt::ItemIsEditable);
    }
    SiteItem(const QString& label, std::unique_ptr<InfoSet> own) : SiteItem(label, own.get()) {
        m_own = std::move(own);
    }
    InfoSet* record() const { return m_record; }
    void replaceRecord(std::unique_ptr<InfoSet> own) {
        m_own = std::move(own);
        m_record = m_own.get();
    }

private:
    InfoSet* m_record;
    std::unique_ptr<InfoSet> m_own;
};

SiteItem* asSite(QTreeWidgetItem* item) {
    return static_cast<SiteItem*>(item);
}

QFont tahoma(int pixelSize, bool bold = false) {
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("NanumGothic"),
                      QStringLiteral("NanumBarunGothic"), QStringLiteral("Noto Sans CJK KR")});
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

} // namespace

TFmMorvanta::TFmMorvanta(QWidget* parent) : QMainWindow(parent) {
    // Before any view exists, so assistive technology never gets a plain widget for one.
    installLineViewAccessibility();
    m_run = std::make_unique<RunState>(exeFolder());
    // The font first: the labels take their size from it.
    setFont(tahoma(11));
    setupUi(this);
    buildLayout();
    // The timer is armed while the window is built; its first tick comes from the
    // event loop, after the window was shown and the sites were loaded.
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    setTimer1Enabled(true);
    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setFileMode(QFileDialog::AnyFile);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    connectHandlers();
    FmMorvanta = this;
    setLogListener([this](const QString& line) { errorLogged(line); });
    showStatus();
    FormCreate();
}

TFmMorvanta::~TFmMorvanta() {
    guarded(this, [this] { FormDestroy(); });
    setErrorHook({});
    setLogListener({});
    if (FmMorvanta == this)
        FmMorvanta = nullptr;
}

// What the form cannot hold: fonts in pixels with their fall-backs, colours taken from
// the visual style, pictures, the docking inside the placed panels, the placeholder lines
// and the label sizes, which follow the font.
void TFmMorvanta::buildLayout() {
    StatusBar1->addWidget(Lbl_Status, 1);
    m_flowChart = new FlowChart(StatusBar1);
    StatusBar1->addPermanentWidget(m_flowChart);
    // A site is in the automatic run when its slot says so, as the cycle reads it.
    m_siteHealth = std::make_unique<SiteHealthView>(
        ProjectView, [this]() -> const RunState& { return *m_run; },
        [](int slot) { return slot >= 0 && slot < MaxCount && _Deviceinfo[slot].AutoStaut != 0; });

    ProjectView->setFont(tahoma(13));
    ProjectView->setAttribute(Qt::WA_Hover); // hot tracking
    {
        QPalette pal = ProjectView->palette();
        pal.setColor(QPalette::Base, pal.color(QPalette::Button));
        // The selection is not shown while the tree does not have the focus.
        pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Button));
        pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     pal.color(QPalette::WindowText));
        ProjectView->setPalette(pal);
    }
    ProjectView->viewport()->installEventFilter(this);

    for (QLabel* label : {Label2, Label3, Label4, Label7, Label24, Label6})
        label->adjustSize();
    CB_Append->setVisible(false);
    Label5->setFont(tahoma(13, true));
    for (QToolButton* picture : {SpeedButton3, SpeedButton1, SpeedButton2})
        picture->setIcon(openFolderIcon());
    Pnl_Setting->rightDocked = Btn_DetailSave;

    for (LineView* view : {Mm_Original, Mm_Original_Result}) {
        view->setFont(tahoma(11));
        Panel7->leftDocked.append(view);
    }
    Mm_Original->setLines(
        std::make_shared<const LineStore>(LineStore::fromLines({QStringLiteral("원본데이터")})));
    Mm_Original_Result->setLines(
        std::make_shared<const LineStore>(LineStore::fromLines({QStringLiteral("변환데이터")})));

    ED_FileName->setFocus();
    describeControls();
}

// Names for assistive technology. Buttons, check boxes and labelled fields take theirs
// from the texts on screen; the rest get short names of their own.
void TFmMorvanta::describeControls() {
    ED_FileName->setAccessibleName(QStringLiteral("현장 이름"));
    ProjectView->setAccessibleName(QStringLiteral("현장 목록"));
    Label2->setBuddy(ED_Index);
    Label3->setBuddy(Ed_Count);
    Label4->setBuddy(Ed_StartNo);
    Label7->setBuddy(ED_InitValue_Setting_PathChangeSave);
    Label24->setBuddy(ED_InitValue_Setting_PathSave1);
    Label6->setBuddy(ED_InitValue_Setting_PathSave2);
    const std::pair<QToolButton*, QString> pictures[] = {
        {SpeedButton3, QStringLiteral("변경파일 선택")},
        {SpeedButton1, QStringLiteral("저장파일1 선택")},
        {SpeedButton2, QStringLiteral("저장파일2 선택")},
    };
    for (const auto& [button, name] : pictures) {
        button->setAccessibleName(name);
        button->setToolTip(name);
    }
    Mm_Original->setAccessibleName(QStringLiteral("원본데이터"));
    Mm_Original_Result->setAccessibleName(QStringLiteral("변환데이터"));
}

void TFmMorvanta::connectHandlers() {
    auto bind = [this](QAbstractButton* button, void (TFmMorvanta::*handler)()) {
        connect(button, &QAbstractButton::clicked, this,
                [this, button, handler] { guarded(button, [&] { (this->*handler)(); }); });
    };
    bind(Btn_ListAdd, &TFmMorvanta::Btn_ListAddClick);
    bind(Btn_Selected_Delete, &TFmMorvanta::Btn_Selected_DeleteClick);
    bind(Btn_Start, &TFmMorvanta::Btn_StartClick);
    bind(Btn_Change, &TFmMorvanta::Btn_ChangeClick);
    bind(Btn_Close, &TFmMorvanta::Btn_CloseClick);
    bind(SpeedButton1, &TFmMorvanta::SpeedButton1Click);
    bind(SpeedButton2, &TFmMorvanta::SpeedButton2Click);
    bind(SpeedButton3, &TFmMorvanta::SpeedButton3Click);
    bind(Btn_DetailSave, &TFmMorvanta::Btn_DetailSaveClick);
    connect(Timer1, &QTimer::timeout, this, [this] { guarded(Timer1, [this] { Timer1Timer(); }); });
}

// --- Application shell -------------------------------------------------------

void TFmMorvanta::FormCreate() {
    setErrorHook(
        [this](QObject* sender, const QString& message) { AppException(sender, message); });
}

void TFmMorvanta::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        guarded(this, [this] { FormShow(); });
    }
}

void TFmMorvanta::closeEvent(QCloseEvent* event) {
    bool canClose = true;
    guarded(this, [&] { FormCloseQuery(canClose); });
    if (!canClose) {
        event->ignore();
        return;
    }
    guarded(this, [this] { FormClose(); });
    event->accept();
}

void TFmMorvanta::FormCloseQuery(bool& CanClose) {
    (void)CanClose; // never refuses
    setTimer1Enabled(false);
}

void TFmMorvanta::FormClose() {
    // Closing the main window ends the application (quitOnLastWindowClosed).
    m_closing = true;
}

void TFmMorvanta::FormDestroy() {
    // One more close request; after a normal close it changes nothing.
    bool canClose = true;
    FormCloseQuery(canClose);
}

void TFmMorvanta::Btn_CloseClick() {
    close();
}

void TFmMorvanta::AppException(QObject* Sender, const QString& message) {
    (void)Sender;
    logError(message);
}

// --- Site panel ---------------------------------------------------------------

QTreeWidgetItem* TFmMorvanta::selectedNode() const {
    const QList<QTreeWidgetItem*> selected = ProjectView->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

std::vector<const InfoSet*> TFmMorvanta::nodeRecords() const {
    std::vector<const InfoSet*> records;
    const int count = ProjectView->topLevelItemCount();
    records.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        records.push_back(asSite(ProjectView->topLevelItem(i))->record());
    return records;
}

const InfoSet* TFmMorvanta::nodeRecord(int absoluteIndex) const {
    QTreeWidgetItem* item = ProjectView->topLevelItem(absoluteIndex);
    return item ? asSite(item)->record() : nullptr;
}

SiteFields TFmMorvanta::panelFields() const {
    SiteFields fields;
    fields.name = ED_FileName->text();
    fields.index = ED_Index->text();
    fields.start = Ed_StartNo->text();
    fields.count = Ed_Count->text();
    fields.source = ED_InitValue_Setting_PathChangeSave->text();
    fields.save1 = ED_InitValue_Setting_PathSave1->text();
    fields.save2 = ED_InitValue_Setting_PathSave2->text();
    fields.autoRun = CB_Auto->isChecked();
    fields.deleteSource = CB_FileDelete->isChecked();
    return fields;
}

void TFmMorvanta::showFields(const SiteFields& fields) {
    ED_FileName->setText(fields.name);
    CB_Auto->setChecked(fields.autoRun);
    CB_FileDelete->setChecked(fields.deleteSource);
    ED_Index->setText(fields.index);
    Ed_Count->setText(fields.count);
    Ed_StartNo->setText(fields.start);
    ED_InitValue_Setting_PathChangeSave->setText(fields.source);
    ED_InitValue_Setting_PathSave1->setText(fields.save1);
    ED_InitValue_Setting_PathSave2->setText(fields.save2);
}

void TFmMorvanta::PVClick() {
    QTreeWidgetItem* node = selectedNode();
    if (!node) {
        _Selected_index = -1;
        return;
    }
    _Selected_index = ProjectView->indexOfTopLevelItem(node);
    showFields(fieldsOfRecord(*asSite(node)->record()));
    m_editRevision = m_listRevision;
}

bool TFmMorvanta::panelEdited() const {
    QTreeWidgetItem* node = selectedNode();
    if (!node || _Selected_index < 0)
        return false;
    const SiteFields shown = fieldsOfRecord(*asSite(node)->record());
    SiteFields typed = panelFields();
    typed.index = shown.index; // shown only: the slot comes from the tree
    return typed != shown;
}

void TFmMorvanta::SetUpApply(const QString& nName) {
    (void)nName; // the name comes from the node's own label
    QTreeWidgetItem* node = selectedNode();
    if (!node)
        return;
    SiteFields fields = panelFields();
    fields.name = node->text(0);
    const InfoSet* old = asSite(node)->record();
    asSite(node)->replaceRecord(std::make_unique<InfoSet>(
        recordOfFields(fields, ProjectView->indexOfTopLevelItem(node), old)));
}

void TFmMorvanta::FormShow() {
    // An attached window takes its list from the running copy, with its first update.
    if (!m_client)
        SettingInsertTreeView();
    m_packedRevision = 0; // the list as windows see it is packed anew
    startUpPass();
}

void TFmMorvanta::startUpPass() {
    const int count = ProjectView->topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        QTreeWidgetItem* node = ProjectView->topLevelItem(i);
        ProjectView->setCurrentItem(node);
        PVClick();
        SetUpApply(node->text(0));
    }
    _Selected_index = -1;
    showSiteStates();
}

void TFmMorvanta::ProjectViewClick() {
    PVClick();
    showSiteStates();
}

bool TFmMorvanta::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ProjectView->viewport()) {
        if (event->type() == QEvent::MouseButtonPress) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // A click beside every node keeps the selection as it is.
            if (!ProjectView->indexAt(mouse->position().toPoint()).isValid())
                return true;
        } else if (event->type() == QEvent::MouseButtonRelease) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton)
                QTimer::singleShot(
                    0, this, [this] { guarded(ProjectView, [this] { ProjectViewClick(); }); });
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// --- Tree and table -------------------------------------------------------------

void TFmMorvanta::SettingInsertTreeView() {
    ProjectView->clear();
    SettingOpen();
    addNodesFromTable();
}

void TFmMorvanta::addNodesFromTable() {
    for (int slot : usedSlots())
        ProjectView->addTopLevelItem(
            new SiteItem(FieldToText(_Deviceinfo[slot].Name), &_Deviceinfo[slot]));
}

void TFmMorvanta::reloadSettings() {
    if (m_client) {
        m_client->send(remote::ReloadSettings{});
        return;
    }
    // A box of the window may hold a node across its loop (the delete confirmation): the
    // list is read anew once it is closed.
    if (QApplication::activeModalWidget()) {
        if (!std::exchange(m_reloadWaiting, true))
            QTimer::singleShot(200, this, [this] {
                m_reloadWaiting = false;
                guarded(this, [this] { reloadSettings(); });
            });
        return;
    }
    if (const QString problem = settingFileProblem(); !problem.isEmpty()) {
        logError(QStringLiteral("Settings file \"%1\" was not reloaded; the sites in use stay "
                                "as they are: %2")
                     .arg(settingFilePath(), problem));
        return;
    }
    // A site is the same site when its name and source are: it keeps its state and chart.
    const auto keyOf = [](const InfoSet& record) {
        return FieldToText(record.Name) + QChar(u'\n') + FieldToText(record.ChangFile);
    };
    QStringList before;
    for (const InfoSet* record : nodeRecords())
        before << keyOf(*record);
    FormShow(); // as at the start: the nodes from the file, then the start-up pass
    std::vector<int> oldSlots;
    QSet<QString> sources;
    for (const InfoSet* record : nodeRecords()) {
        const QString key = keyOf(*record);
        const int from = int(before.indexOf(key));
        if (from >= 0)
            before[from].clear(); // a twin in the new list is a new site
        oldSlots.push_back(from);
        sources.insert(FieldToText(record->ChangFile));
    }
    m_run->remapSites(oldSlots);
    // A deleted source held for a site that is gone is let go.
    auto& held = m_run->heldSources();
    for (auto it = held.begin(); it != held.end();)
        it = sources.contains(it->first) ? std::next(it) : held.erase(it);
    showSiteStates();
    listChanged();
    m_notice = true;
    logError(QStringLiteral("Settings file \"%1\" reloaded: %2 sites")
                 .arg(settingFilePath())
                 .arg(ProjectView->topLevelItemCount()),
             LogPriority::Notice);
    m_notice = false;
}

// A save that cannot write the settings file leaves the sites on screen but not on disk:
// the status bar says so until a save succeeds. The error still goes to the log.
template <typename Save> void TFmMorvanta::saveSettings(Save&& save) {
    try {
        save();
    } catch (const IoError&) {
        m_status.unsavedSettings = settingFilePath();
        refreshStatus();
        throw;
    }
    if (!m_status.unsavedSettings.isEmpty()) {
        m_status.unsavedSettings.clear();
        refreshStatus();
    }
    settingsSaved();
}

void TFmMorvanta::AllSettingSave() {
    saveSettings([this] { saveAllNodes(nodeRecords()); });
}

void TFmMorvanta::NodeSettingSave(int index) {
    saveSettings([this, index] { saveOneNode(index, nodeRecords()); });
}

// --- Site list editing -----------------------------------------------------------

void TFmMorvanta::Btn_ListAddClick() {
    if (ProjectView->topLevelItemCount() >= MaxCount) {
        boxes::notice(this, QStringLiteral("등록 최대치 초과 하였습니다."));
        return;
    }
    const QString name = ED_FileName->text();
    if (name.isEmpty()) {
        boxes::notice(this, QStringLiteral("이름을 입력하세요."));
        return;
    }
    if (!mayOverwriteSettings(false))
        return;
    SiteFields fields;
    fields.name = name;
    fields.start = QStringLiteral("0");
    fields.count = QStringLiteral("0");
    // The list is flat: a new site always goes last, and the selection stays.
    ProjectView->addTopLevelItem(
        new SiteItem(name, std::make_unique<InfoSet>(recordOfFields(fields, -1))));
    PVClick();
    AllSettingSave();
}

void TFmMorvanta::Btn_Selected_DeleteClick() {
    QTreeWidgetItem* node = selectedNode();
    if (!node)
        return;
    // The window's outer corner, frame included, as the box's own corner is its frame's.
    const QPoint corner = frameGeometry().topLeft() + QPoint(300, 100);
    if (!boxes::confirm(this, QStringLiteral("Are you sure you want to delete the List?\r\n"),
                        corner))
        return;
    // The list may have changed while the box was open.
    if (!mayOverwriteSettings(false))
        return;
    m_run->removeSite(ProjectView->indexOfTopLevelItem(node));
    delete node; // its record goes with it
    AllSettingSave();
}

void TFmMorvanta::Btn_DetailSaveClick() {
    // Without a selected node, or with no node left at the chosen index (after a
    // delete), there is nothing to save: say so and change nothing.
    QTreeWidgetItem* node = selectedNode();
    if (_Selected_index == -1 || !node || _Selected_index >= ProjectView->topLevelItemCount()) {
        boxes::notice(this, NoSiteSelected);
        return;
    }
    if (!pathsStorable(*asSite(node)->record()))
        return;
    if (!mayOverwriteSettings(true)) {
        PVClick(); // the site as the list now has it
        return;
    }
    SetUpApply(node->text(0));
    NodeSettingSave(_Selected_index);
    showSiteStates(); // the site may have joined or left the automatic run
}

bool TFmMorvanta::pathsStorable(const InfoSet& current) {
    if (const auto path = firstUnstorablePath(panelFields(), current)) {
        boxes::notice(this, pathNotStorableText(*path));
        return false;
    }
    return true;
}

// --- File pickers ------------------------------------------------------------------

void TFmMorvanta::prepareOpenDialog() {
    // No start folder of its own: the dialog opens at the file it proposes, or where it
    // was last (setDirectory with an empty text would show the list of drives instead).
    OpenDialog1->setDefaultSuffix(QStringLiteral("TXT"));
    // The dialog's filter ignores letter case, so *.txt lists .TXT and .Txt as well.
    OpenDialog1->setNameFilter(QStringLiteral("Text files (*.txt)"));
}

void TFmMorvanta::pickFile(QLineEdit* field, LineView* preview) {
    // A picker shows nothing and logs nothing: every error ends it right here, and
    // what was done before the error stays done.
    try {
        prepareOpenDialog();
        if (preview)
            preview->clear(); // before the dialog, so a cancel leaves it empty
        const auto chosen = filedialog::run(*OpenDialog1);
        if (!chosen)
            return;
        if (!fieldHoldsExactly(*chosen)) {
            boxes::notice(this, pathNotStorableText(*chosen));
            return; // the field keeps its text
        }
        field->setText(*chosen);
        if (preview) {
            // Loaded the way a conversion loads its source.
            SourceFile source(*chosen);
            preview->setLines(source.lines());
        }
    } catch (...) {
    }
}

void TFmMorvanta::SpeedButton1Click() {
    pickFile(ED_InitValue_Setting_PathSave1, nullptr);
}

void TFmMorvanta::SpeedButton2Click() {
    pickFile(ED_InitValue_Setting_PathSave2, nullptr);
}

void TFmMorvanta::SpeedButton3Click() {
    pickFile(ED_InitValue_Setting_PathChangeSave, Mm_Original);
}

// --- Automatic run and manual conversion --------------------------------------------

bool TFmMorvanta::isRunning() const {
    return Btn_Start->text() == Running;
}

void TFmMorvanta::setTimer1Enabled(bool enabled) {
    // An attached window never converts: the running copy does.
    if (!enabled || m_client)
        Timer1->stop();
    else if (!Timer1->isActive())
        Timer1->start();
}

// Records what one run cycle or manual conversion did when it ends, also when a site
// ends it with an error.
class TFmMorvanta::ActivityReport {
public:
    ActivityReport(TFmMorvanta& window, RunStatus::Activity activity)
        : m_window(window), m_activity(activity) {
        m_window.m_tallySources = 0;
        m_window.m_tallyLines = 0;
    }
    ~ActivityReport() {
        try {
            RunStatus& s = m_window.m_status;
            s.activity = m_activity;
            s.when = localNow();
            s.sources = m_window.m_tallySources;
            s.lines = m_window.m_tallyLines;
            m_window.refreshStatus();
        } catch (...) {
        }
    }
    ActivityReport(const ActivityReport&) = delete;
    ActivityReport& operator=(const ActivityReport&) = delete;

private:
    TFmMorvanta& m_window;
    RunStatus::Activity m_activity;
};

void TFmMorvanta::Timer1Timer() {
    QElapsedTimer took;
    took.start();
    const ActivityReport report(*this, RunStatus::Activity::Cycle);
    setTimer1Enabled(false);
    const int count = ProjectView->topLevelItemCount();
    // One time for the cycle: reading the clock looks up the time zone each time.
    const QDateTime now = localNow();
    // Every site writes in its turn; their result files are synced together, then each site
    // finishes (its source recorded or deleted, its turn logged).
    SyncBatch cycle;
    // slot, lines its result files took, source bytes they came from
    std::vector<std::tuple<int, qint64, qint64>> looked;
    for (int i = 0; i < count && i < MaxCount; ++i)
        if (_Deviceinfo[i].AutoStaut != 0) {
            const qint64 lines = startSite(i, cycle);
            looked.emplace_back(i, lines, m_siteBytesSaved);
        }
    const qint64 syncStart = took.nsecsElapsed();
    cycle.sync();
    const qint64 syncNs = took.nsecsElapsed() - syncStart;
    for (const auto& [slot, lines, bytes] : looked)
        endSite(slot, lines, bytes, cycle, now);
    showSiteStates();
    m_run->cycleDone(took.nsecsElapsed(), syncNs);
    if (m_cycleListener)
        m_cycleListener(*m_run, count);
    publishState();
    if (isRunning())
        setTimer1Enabled(true);
}

template <typename Step> void TFmMorvanta::siteStep(Step&& step) {
    // A failing site is logged and skipped: one bad site never keeps the others waiting.
    try {
        step();
    } catch (const Error& e) {
        m_run->failure(e.message());
    } catch (const std::exception& e) {
        m_run->failure(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        m_run->failure(QStringLiteral("Unknown error"));
    }
}

qint64 TFmMorvanta::startSite(int slot, SyncBatch& cycle) {
    m_run->beginSite(slot, FieldToText(_Deviceinfo[slot].Name));
    cycle.setOwner(slot);
    m_siteLinesSaved = 0;
    m_siteBytesSaved = 0;
    siteStep([&] { DataCut(slot, /*automatic*/ true, &cycle); });
    m_run->suspendSite();
    return m_siteLinesSaved;
}

void TFmMorvanta::endSite(int slot, qint64 lines, qint64 bytes, SyncBatch& cycle,
                          const QDateTime& now) {
    m_run->resumeSite(slot);
    bool onDisk = false;
    siteStep([&] { onDisk = cycle.finish(slot, [&](const QString& line) { logFailure(line); }); });
    if (onDisk)
        m_run->delivered(lines, now, bytes);
    qint64 suppressed = 0;
    const QStringList logLines = m_run->finishSite(now, &suppressed);
    const QString& error = m_run->site(slot).error;
    const LogSiteScope site(slot, FieldToText(_Deviceinfo[slot].Name));
    for (const QString& line : logLines) {
        m_notice = error.isEmpty(); // the line that says the site converts again
        logError(line, m_notice ? LogPriority::Notice : LogPriority::Error);
        m_notice = false;
    }
    if (suppressed > 0) {
        // Not written again, but the status bar counts every occurrence.
        m_status.errors += suppressed;
        refreshStatus();
    }
}

void TFmMorvanta::Btn_StartClick() {
    try {
        if (m_client) {
            // The caption follows the copy's answer, with its next update.
            m_client->send(remote::SetRunning{!isRunning()});
            return;
        }
        if (isRunning()) {
            setTimer1Enabled(false);
            Btn_Start->setText(Stopped);
        } else {
            setTimer1Enabled(true);
            Btn_Start->setText(Running);
        }
        refreshStatus();
        publishState();
    } catch (...) {
    }
}

void TFmMorvanta::Btn_ChangeClick() {
    if (_Selected_index == -1) {
        boxes::notice(this, NoSiteSelected);
        return;
    }
    if (m_client) {
        // No site left at the chosen place (after a delete): nothing to convert, as in a
        // window that runs the folder itself.
        if (const QTreeWidgetItem* node = ProjectView->topLevelItem(_Selected_index))
            m_client->send(remote::ConvertSite{_Selected_index, node->text(0)});
        return;
    }
    convertChosen(_Selected_index);
}

void TFmMorvanta::convertChosen(int slot) {
    const ActivityReport report(*this, RunStatus::Activity::Manual);
    // Its failure is logged while the site's scope stands, so the journal names the site.
    const LogSiteScope site(slot, FieldToText(_Deviceinfo[slot].Name));
    guarded(Btn_Change, [&] { DataCut(slot); });
}

void TFmMorvanta::DataCut(int nIndex, bool automatic, SyncBatch* cycle) {
    // However the conversion ends, a running system gets its timer back.
    struct Rearm {
        TFmMorvanta* window;
        ~Rearm() {
            if (window->isRunning())
                window->setTimer1Enabled(true);
        }
    } rearm{this};
    if (nIndex < 0 || nIndex >= MaxCount || m_client)
        return;
    m_siteLoaded = false;
    m_siteLinesSaved = 0;
    m_siteBytesSaved = 0;
    m_siteFileLines[0] = m_siteFileLines[1] = 0;
    m_siteFileBytes[0] = m_siteFileBytes[1] = 0;
    m_siteFile1 = FieldToText(_Deviceinfo[nIndex].SaveFile1);
    convertSite(_Deviceinfo[nIndex], *this, *m_run, SourcePath::Auto,
                automatic ? Trigger::Automatic : Trigger::Manual, cycle);
    // Counted from what the conversion already handed over: no file is read for it.
    if (m_siteLoaded) {
        ++m_tallySources;
        m_tallyLines += m_siteLinesSaved;
    }
}

void TFmMorvanta::clearViews() {
    Mm_Original->clear();
    Mm_Original_Result->clear();
    notifyLinesChanged(Mm_Original);
    notifyLinesChanged(Mm_Original_Result);
}

void TFmMorvanta::showSource(SharedLines lines) {
    m_siteLoaded = true;
    Mm_Original->setLines(std::move(lines));
    notifyLinesChanged(Mm_Original);
}

void TFmMorvanta::showResult(SharedLines lines) {
    Mm_Original_Result->setLines(std::move(lines));
    notifyLinesChanged(Mm_Original_Result);
}

bool TFmMorvanta::FileSave(const QString& FName, const OutputBlock& block) {
    if (FName.isEmpty() || !block.lines)
        return false;
    QString failure;
    // The append box is read on every call.
    if (saveResultBlock(FName, block, CB_Append->isChecked() || block.follows, &failure)) {
        // A large source comes in pieces, each a block of its own.
        const int file = FName == m_siteFile1 ? 0 : 1;
        m_siteFileLines[file] += block.lines->lineCount();
        m_siteFileBytes[file] += block.note.end - block.note.start;
        m_siteLinesSaved = std::max(m_siteLinesSaved, m_siteFileLines[file]);
        m_siteBytesSaved = std::max(m_siteBytesSaved, m_siteFileBytes[file]);
        return true;
    }
    logFailure(failure);
    return false;
}

void TFmMorvanta::logFailure(const QString& message) {
    if (m_run->inSite())
        m_run->failure(message); // logged by the repeat rule when the site's turn ends
    else
        logError(message);
}

// --- Windows attached to the running copy -------------------------------------------

void TFmMorvanta::serveWindows(remote::ControlServer* server) {
    m_server = server;
    connect(server, &remote::ControlServer::windowAttached, this,
            [this] { guarded(this, [this] { publishState(); }); });
    connect(server, &remote::ControlServer::requestReceived, this,
            [this](quint64, const remote::Request& request) {
                guarded(this, [&] { handleRequest(request); });
            });
    connect(server, &remote::ControlServer::problem, this,
            [](const QString& text) { logError(text); });
    // Every cycle ends with an update; this one keeps them coming once a second while no
    // cycle does (a stopped run, no site in it).
    m_publishTimer = new QTimer(this);
    m_publishTimer->setInterval(250);
    connect(m_publishTimer, &QTimer::timeout, this, [this] {
        if (!m_published.isValid() || m_published.hasExpired(isRunning() ? 1100 : 900))
            guarded(this, [this] { publishState(); });
    });
    m_publishTimer->start();
}

void TFmMorvanta::listChanged() {
    ++m_listRevision;
    publishState();
}

void TFmMorvanta::settingsSaved() {
    if (m_client) {
        // The running copy reads the file this window wrote, between two of its cycles.
        m_baseImage = tableImage();
        m_client->send(remote::ReloadSettings{});
        return;
    }
    listChanged();
}

void TFmMorvanta::publishState() {
    if (!m_server || m_server->windowCount() == 0)
        return;
    if (m_packedRevision != m_listRevision) {
        m_packedTable = remote::packTable(tableImage());
        m_packedRevision = m_listRevision;
    }
    RunStatus status = m_status;
    status.running = isRunning();
    const remote::CopyStatus copy{QCoreApplication::applicationPid(), status.running,
                                  pq::statusText(status), statusRichText(status), m_listRevision};
    m_published.start();
    m_server->broadcast(remote::encodeUpdate(
        remote::stateUpdate(copy, *m_run, ProjectView->topLevelItemCount(), m_packedTable)));
}

void TFmMorvanta::handleRequest(const remote::Request& request) {
    std::visit(Overloaded{
                   [this](const remote::ConvertSite& convert) {
                       // A window that has not seen the latest list may mean another site.
                       const QTreeWidgetItem* node = ProjectView->topLevelItem(convert.slot);
                       if (!node || node->text(0) != convert.name) {
                           logError(
                               QStringLiteral("A window asked to convert the site \"%1\" in slot "
                                              "%2, which the list in use does not hold there; "
                                              "nothing was converted.")
                                   .arg(convert.name)
                                   .arg(convert.slot));
                           return;
                       }
                       convertChosen(convert.slot);
                   },
                   [this](const remote::SetRunning& run) {
                       if (run.on != isRunning())
                           Btn_StartClick();
                   },
                   [this](const remote::ReloadSettings&) { reloadSettings(); },
               },
               request);
    publishState();
}

void TFmMorvanta::attachTo(remote::ControlClient* client) {
    m_client = client;
    m_copyConnected = client->isConnected();
    setTimer1Enabled(false);
    connect(client, &remote::ControlClient::updateReceived, this,
            [this](const QJsonObject& update) { guarded(this, [&] { applyUpdate(update); }); });
    connect(client, &remote::ControlClient::disconnected, this, [this] {
        m_copyConnected = false;
        refreshStatus();
        m_reattachTimer->start();
    });
    connect(client, &remote::ControlClient::problem, this,
            [](const QString& text) { logError(text); });
    m_reattachTimer = new QTimer(this);
    m_reattachTimer->setInterval(1000);
    connect(m_reattachTimer, &QTimer::timeout, this, [this] { tryReattach(); });
    refreshStatus();
}

void TFmMorvanta::tryReattach() {
    // The copy was restarted (the service manager, an update): the window goes on with the
    // new one. Its state comes with its first update.
    QString error;
    if (m_client->connectTo(exeFolder(), 200, &error)) {
        m_reattachTimer->stop();
        m_copyConnected = true;
        m_baseImage.clear(); // another copy: its first update brings its list
        refreshStatus();
    }
}

void TFmMorvanta::applyUpdate(const QJsonObject& update) {
    // A box of this window may hold a node across its loop: the update waits for it.
    if (QApplication::activeModalWidget()) {
        // Only the newest one: each update tells all.
        const bool waiting = !m_heldUpdate.isEmpty();
        m_heldUpdate = update;
        if (!waiting)
            QTimer::singleShot(100, this, [this] {
                const QJsonObject held = std::exchange(m_heldUpdate, {});
                guarded(this, [&] { applyUpdate(held); });
            });
        return;
    }
    if (update.value(QStringLiteral("type")).toString() != QLatin1String(remote::StateType))
        return; // a kind of update this window does not know
    QString problem;
    const auto state = remote::readStateUpdate(update, *m_run, &problem);
    if (!state) {
        logError(QStringLiteral("An update of the running copy was dropped: %1.").arg(problem));
        return;
    }
    m_copyConnected = true;
    m_copy = state->status;
    // The first update brings the list; later ones when the copy's list changed.
    if (m_copy.listRevision != m_listRevision || m_baseImage.isEmpty()) {
        const auto image = remote::unpackTable(state->packedTable, qsizetype(sizeof(_Deviceinfo)));
        if (!image) {
            logError(QStringLiteral("An update of the running copy was dropped: its site list is "
                                    "not a table."));
            return;
        }
        applySites(m_copy.listRevision, *image);
    }
    Btn_Start->setText(m_copy.running ? Running : Stopped);
    showSiteStates();
    refreshStatus();
}

void TFmMorvanta::applySites(quint64 revision, const QByteArray& image) {
    // What the operator is typing stays in the panel; a save of it asks first, unless the
    // list that came is the one this window saved.
    const bool edited = panelEdited();
    const bool ownSave = image == m_baseImage;
    const SiteFields typed = panelFields();
    const quint64 editRevision = m_editRevision;
    const int chosen = _Selected_index;
    std::memcpy(reinterpret_cast<char*>(_Deviceinfo), image.constData(), sizeof(_Deviceinfo));
    m_baseImage = image;
    m_listRevision = revision;
    ProjectView->clear();
    addNodesFromTable();
    startUpPass();
    if (chosen >= 0 && chosen < ProjectView->topLevelItemCount()) {
        ProjectView->setCurrentItem(ProjectView->topLevelItem(chosen));
        PVClick();
    }
    if (edited) {
        showFields(typed);
        m_editRevision = ownSave ? revision : editRevision;
    }
    m_siteHealth->invalidate();
}

bool TFmMorvanta::mayOverwriteSettings(bool panelEdit) {
    if (!m_client)
        return true;
    // Another window saved since this one took the list, or the list changed under the edit.
    bool changed = panelEdit && m_editRevision != m_listRevision;
    if (!changed) {
        // No file is a table of empty slots, as the copy then runs it.
        QFile file(settingFilePath());
        const QByteArray onDisk = !file.exists() ? QByteArray(qsizetype(sizeof(_Deviceinfo)), 0)
                                  : file.open(QIODevice::ReadOnly)
                                      ? file.read(qint64(sizeof(_Deviceinfo)))
                                      : QByteArray();
        changed = onDisk != m_baseImage;
    }
    if (!changed)
        return true;
    const QPoint corner = frameGeometry().topLeft() + QPoint(300, 100);
    return boxes::confirm(this, ListChanged, corner);
}

// --- Status bar ----------------------------------------------------------------------

void TFmMorvanta::showSiteStates() {
    m_siteHealth->refresh();
    const int count = ProjectView->topLevelItemCount();
    const int slot = _Selected_index >= 0 && _Selected_index < count ? _Selected_index : -1;
    m_flowChart->showFlow(*m_run, slot,
                          slot < 0 ? QStringLiteral("전체 현장")
                                   : ProjectView->topLevelItem(slot)->text(0));
}

void TFmMorvanta::errorLogged(const QString& line) {
    if (m_notice)
        return;
    ++m_status.errors;
    m_status.newestError = line;
    refreshStatus();
}

void TFmMorvanta::refreshStatus() {
    if (m_statusPending)
        return;
    m_statusPending = true;
    QMetaObject::invokeMethod(
        this, [this] { showStatus(); }, Qt::QueuedConnection);
}

void TFmMorvanta::showStatus() {
    m_statusPending = false;
    m_status.running = isRunning();
    QString plain = pq::statusText(m_status);
    QString rich = statusRichText(m_status);
    if (m_client) {
        // The copy's own status bar, behind what this window is.
        const QString what =
            m_copyConnected
                ? QStringLiteral("실행 중인 서비스 (프로세스 %1)에 연결됨").arg(m_copy.pid)
                : QStringLiteral("실행 중인 서비스와 연결이 끊어짐, 다시 연결하는 중");
        plain = m_copyConnected ? what + QStringLiteral(" | ") + m_copy.statusText : what;
        rich = m_copyConnected
                   ? what.toHtmlEscaped() + QStringLiteral(" | ") + m_copy.statusRichText
                   : QStringLiteral("<span style=\"color:#c00000\">%1</span>")
                         .arg(what.toHtmlEscaped());
    }
    Lbl_Status->setText(rich);
    // Read by assistive technology, and in full when the bar cuts the text off.
    Lbl_Status->setAccessibleDescription(plain);
    Lbl_Status->setToolTip(plain);
}

QString TFmMorvanta::statusText() const {
    return Lbl_Status->accessibleDescription();
}

} // namespace pq
