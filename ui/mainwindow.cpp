#include "mainwindow.h"

#include "dialogs.h"
#include "foldericon.h"
#include "guard.h"
#include "lineview.h"
#include "lineviewaccessible.h"

#include "conversion/resultwriter.h"
#include "conversion/sourcereader.h"
#include "log/errorlog.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "sites/settingsfile.h"
#include "sites/sitetable.h"
#include "sites/sync.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstring>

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

QString pathNotStorableText(const QString& path) {
    return PathNotStorable + QStringLiteral("\n") + path;
}

// A path field keeps the bytes it had when its text is still what they read as, so a
// stored path that does not read back exactly (written elsewhere, or cut by an earlier
// save) is not rewritten by applying the panel; any other text is encoded afresh.
void pathToField(const QString& text, const StringField* old, StringField& field) {
    if (old && text == FieldToText(*old))
        CopyField(*old, field);
    else
        TextToField(text, field);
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

// A record built from scratch: bytes that carry no value are zero.
std::unique_ptr<InfoSet> blankRecord() {
    auto record = std::make_unique<InfoSet>();
    std::memset(record.get(), 0, sizeof(InfoSet));
    return record;
}

QFrame* panel(QWidget* parent, const char* name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QLatin1String(name));
    frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    frame->setLineWidth(1);
    return frame;
}

// A panel whose children fill it along one direction; the frame's own width keeps
// them inside its 1-pixel bevel.
template <typename Layout> Layout* dock(QWidget* host) {
    auto* layout = new Layout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

// A panel whose children keep the places they were given, except the ones docked
// along an edge, which follow the panel's size. It asks for no minimum size, so a
// narrow window cuts its right end off instead of growing.
class PlacedPanel : public QFrame {
public:
    using QFrame::QFrame;
    // Docked at the right edge over the full height.
    QWidget* rightDocked = nullptr;
    // Docked at the left edge, one after the other, over the full height.
    QList<QWidget*> leftDocked;

    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        const int inner = height() - 2;
        if (rightDocked)
            rightDocked->setGeometry(width() - 1 - rightDocked->width(), 1, rightDocked->width(),
                                     inner);
        int x = 1;
        for (QWidget* w : std::as_const(leftDocked)) {
            w->setGeometry(x, 1, w->width(), inner);
            x += w->width();
        }
    }
};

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
    setObjectName(QStringLiteral("FmMorvanta"));
    setWindowTitle(QStringLiteral("Morvanta Ver2.3"));
    setFont(tahoma(11));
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
    resize(968, 647);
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

void TFmMorvanta::buildLayout() {
    Pnl_Center = panel(this, "Pnl_Center");
    setCentralWidget(Pnl_Center);
    auto* centerLayout = dock<QVBoxLayout>(Pnl_Center);
    auto* body = new QHBoxLayout;
    body->setSpacing(0);
    body->setContentsMargins(0, 0, 0, 0);
    centerLayout->addLayout(body, 1);
    StatusBar1 = new QStatusBar(Pnl_Center);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setFixedHeight(19);
    centerLayout->addWidget(StatusBar1);
    Lbl_Status = new QLabel(StatusBar1);
    Lbl_Status->setObjectName(QStringLiteral("Lbl_Status"));
    Lbl_Status->setTextFormat(Qt::RichText);
    // A long error line is cut at the window's edge; it never widens the window.
    Lbl_Status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    Lbl_Status->setAccessibleName(QStringLiteral("상태"));
    StatusBar1->addWidget(Lbl_Status, 1);

    // Left column: name box, add/delete buttons, site tree.
    Pnl_Center_Left = panel(Pnl_Center, "Pnl_Center_Left");
    Pnl_Center_Left->setFixedWidth(225);
    body->addWidget(Pnl_Center_Left);
    auto* left = dock<QVBoxLayout>(Pnl_Center_Left);
    Pnl_Center_Left_Top = panel(Pnl_Center_Left, "Pnl_Center_Left_Top");
    Pnl_Center_Left_Top->setFixedHeight(36);
    left->addWidget(Pnl_Center_Left_Top);
    ED_FileName = new QLineEdit(Pnl_Center_Left_Top);
    ED_FileName->setObjectName(QStringLiteral("ED_FileName"));
    ED_FileName->setGeometry(3, 7, 216, 21);

    Pnl_Center_Left_Main = panel(Pnl_Center_Left, "Pnl_Center_Left_Main");
    left->addWidget(Pnl_Center_Left_Main, 1);
    auto* leftMain = dock<QVBoxLayout>(Pnl_Center_Left_Main);
    Pnl_Center_Left_TopButton = panel(Pnl_Center_Left_Main, "Pnl_Center_Left_TopButton");
    Pnl_Center_Left_TopButton->setFixedHeight(63);
    leftMain->addWidget(Pnl_Center_Left_TopButton);
    auto* buttons = dock<QVBoxLayout>(Pnl_Center_Left_TopButton);
    Panel1 = panel(Pnl_Center_Left_TopButton, "Panel1");
    Panel1->setFixedHeight(30);
    buttons->addWidget(Panel1);
    Btn_ListAdd = new QPushButton(QStringLiteral("추가"), Panel1);
    Btn_ListAdd->setObjectName(QStringLiteral("Btn_ListAdd"));
    Btn_ListAdd->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    dock<QVBoxLayout>(Panel1)->addWidget(Btn_ListAdd);
    Panel3 = panel(Pnl_Center_Left_TopButton, "Panel3");
    buttons->addWidget(Panel3, 1);
    Btn_Selected_Delete = new QPushButton(QStringLiteral("선택삭제"), Panel3);
    Btn_Selected_Delete->setObjectName(QStringLiteral("Btn_Selected_Delete"));
    Btn_Selected_Delete->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    dock<QVBoxLayout>(Panel3)->addWidget(Btn_Selected_Delete);

    Pnl_Center_Left_Main_Treeview = panel(Pnl_Center_Left_Main, "Pnl_Center_Left_Main_Treeview");
    leftMain->addWidget(Pnl_Center_Left_Main_Treeview, 1);
    ProjectView = new QTreeWidget(Pnl_Center_Left_Main_Treeview);
    ProjectView->setObjectName(QStringLiteral("ProjectView"));
    ProjectView->setHeaderHidden(true);
    ProjectView->setColumnCount(1);
    ProjectView->setFont(tahoma(13));
    ProjectView->setIndentation(19);
    ProjectView->setRootIsDecorated(true);
    ProjectView->setSelectionMode(QAbstractItemView::SingleSelection);
    ProjectView->setEditTriggers(QAbstractItemView::SelectedClicked |
                                 QAbstractItemView::EditKeyPressed);
    ProjectView->setMouseTracking(true); // hot tracking
    ProjectView->setAttribute(Qt::WA_Hover);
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
    dock<QVBoxLayout>(Pnl_Center_Left_Main_Treeview)->addWidget(ProjectView);

    // Right side: run bar, settings area, the two views.
    Panel2 = panel(Pnl_Center, "Panel2");
    body->addWidget(Panel2, 1);
    auto* right = dock<QVBoxLayout>(Panel2);
    Panel4 = panel(Panel2, "Panel4");
    Panel4->setFixedHeight(33);
    right->addWidget(Panel4);
    auto* bar = dock<QHBoxLayout>(Panel4);
    auto makeBarButton = [this](const QString& text, const char* name) {
        auto* button = new QPushButton(text, Panel4);
        button->setObjectName(QLatin1String(name));
        button->setFixedSize(97, 31);
        return button;
    };
    Btn_Start = makeBarButton(Running, "Btn_Start");
    Btn_Change = makeBarButton(QStringLiteral("변환"), "Btn_Change");
    Btn_Close = makeBarButton(QStringLiteral("닫기"), "Btn_Close");
    bar->addWidget(Btn_Start);
    bar->addStretch(1);
    bar->addWidget(Btn_Change);
    bar->addWidget(Btn_Close);

    Panel5 = panel(Panel2, "Panel5");
    right->addWidget(Panel5, 1);
    auto* rightMain = dock<QVBoxLayout>(Panel5);
    auto* setting = new PlacedPanel(Panel5);
    Pnl_Setting = setting;
    Pnl_Setting->setObjectName(QStringLiteral("Pnl_Setting"));
    Pnl_Setting->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Pnl_Setting->setFixedHeight(147);
    rightMain->addWidget(Pnl_Setting);

    auto place = [](QWidget* w, const char* name, int x, int y, int width = -1, int height = -1) {
        w->setObjectName(QLatin1String(name));
        if (width < 0) {
            w->adjustSize();
            w->move(x, y);
        } else {
            w->setGeometry(x, y, width, height);
        }
    };
    auto label = [&](const QString& text, const char* name, int x, int y) {
        auto* l = new QLabel(text, Pnl_Setting);
        place(l, name, x, y);
        return l;
    };
    auto edit = [&](const char* name, int x, int y, int width, const QString& text = {}) {
        auto* e = new QLineEdit(text, Pnl_Setting);
        place(e, name, x, y, width, 21);
        return e;
    };
    auto picture = [&](const char* name, int x, int y) {
        auto* b = new QToolButton(Pnl_Setting);
        place(b, name, x, y, 26, 25);
        b->setIcon(openFolderIcon());
        b->setIconSize(QSize(18, 18));
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);
        return b;
    };

    CB_Auto = new QCheckBox(QStringLiteral("자동실행"), Pnl_Setting);
    place(CB_Auto, "CB_Auto", 19, 5, 71, 17);
    Label2 = label(QStringLiteral("INDEX"), "Label2", 111, 5);
    Label2->setEnabled(false);
    ED_Index = edit("ED_Index", 148, 0, 35, QStringLiteral("0"));
    ED_Index->setAlignment(Qt::AlignRight);
    ED_Index->setReadOnly(true);
    ED_Index->setEnabled(false);
    Label3 = label(QStringLiteral("센서 수량"), "Label3", 287, 7);
    Ed_Count = edit("Ed_Count", 340, 1, 35, QStringLiteral("0"));
    Ed_Count->setAlignment(Qt::AlignRight);
    CB_Append = new QCheckBox(QStringLiteral("이어쓰기"), Pnl_Setting);
    place(CB_Append, "CB_Append", 377, 5, 65, 17);
    CB_Append->setChecked(true);
    CB_Append->setVisible(false);
    CB_FileDelete = new QCheckBox(QStringLiteral("삭제여부"), Pnl_Setting);
    place(CB_FileDelete, "CB_FileDelete", 19, 27, 62, 17);
    Label4 = label(QStringLiteral("센서 시작점"), "Label4", 271, 27);
    Ed_StartNo = edit("Ed_StartNo", 340, 23, 35, QStringLiteral("0"));
    Ed_StartNo->setAlignment(Qt::AlignRight);
    Label5 = new QLabel(QStringLiteral("변경사항이 있으면 설정저장을 클릭하세요. "
                                       "----------------------------------------------------->"),
                        Pnl_Setting);
    place(Label5, "Label5", 81, 51, 547, 16);
    Label5->setFont(tahoma(13, true));
    // Keeps its own red whatever the visual style says.
    Label5->setStyleSheet(QStringLiteral("QLabel#Label5 { color: #ff0000; font-weight: bold; }"));
    Label7 = label(QStringLiteral("변경파일"), "Label7", 20, 76);
    ED_InitValue_Setting_PathChangeSave = edit("ED_InitValue_Setting_PathChangeSave", 81, 73, 522);
    SpeedButton3 = picture("SpeedButton3", 609, 69);
    Label24 = label(QStringLiteral("저장파일1"), "Label24", 14, 101);
    ED_InitValue_Setting_PathSave1 = edit("ED_InitValue_Setting_PathSave1", 81, 98, 522);
    SpeedButton1 = picture("SpeedButton1", 609, 94);
    Label6 = label(QStringLiteral("저장파일2"), "Label6", 14, 125);
    ED_InitValue_Setting_PathSave2 = edit("ED_InitValue_Setting_PathSave2", 81, 122, 522);
    SpeedButton2 = picture("SpeedButton2", 609, 121);
    Btn_DetailSave = new QPushButton(QStringLiteral("설정저장"), Pnl_Setting);
    Btn_DetailSave->setObjectName(QStringLiteral("Btn_DetailSave"));
    Btn_DetailSave->resize(95, 145);
    setting->rightDocked = Btn_DetailSave;

    auto* viewPanel = new PlacedPanel(Panel5);
    Panel7 = viewPanel;
    Panel7->setObjectName(QStringLiteral("Panel7"));
    Panel7->setFrameStyle(QFrame::Panel | QFrame::Raised);
    rightMain->addWidget(Panel7, 1);
    Mm_Original = new LineView(Panel7);
    Mm_Original->setObjectName(QStringLiteral("Mm_Original"));
    Mm_Original_Result = new LineView(Panel7);
    Mm_Original_Result->setObjectName(QStringLiteral("Mm_Original_Result"));
    for (LineView* view : {Mm_Original, Mm_Original_Result}) {
        view->resize(368, view->height());
        view->setFont(tahoma(11));
        viewPanel->leftDocked.append(view);
    }
    Mm_Original->setLines(
        std::make_shared<const LineStore>(LineStore::fromLines({QStringLiteral("원본데이터")})));
    Mm_Original_Result->setLines(
        std::make_shared<const LineStore>(LineStore::fromLines({QStringLiteral("변환데이터")})));

    // Keyboard focus order.
    const QList<QWidget*> order = {ED_FileName,
                                   Btn_ListAdd,
                                   Btn_Selected_Delete,
                                   ProjectView,
                                   Btn_Change,
                                   Btn_Close,
                                   Btn_Start,
                                   ED_InitValue_Setting_PathSave1,
                                   ED_InitValue_Setting_PathSave2,
                                   Ed_StartNo,
                                   Ed_Count,
                                   CB_FileDelete,
                                   ED_InitValue_Setting_PathChangeSave,
                                   CB_Auto,
                                   Btn_DetailSave,
                                   Mm_Original,
                                   Mm_Original_Result};
    for (qsizetype i = 0; i + 1 < order.size(); ++i)
        setTabOrder(order[i], order[i + 1]);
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

void TFmMorvanta::PVClick() {
    QTreeWidgetItem* node = selectedNode();
    if (!node) {
        _Selected_index = -1;
        return;
    }
    _Selected_index = ProjectView->indexOfTopLevelItem(node);
    const InfoSet& record = *asSite(node)->record();
    ED_FileName->setText(FieldToText(record.Name));
    CB_Auto->setChecked(record.AutoStaut != 0);
    CB_FileDelete->setChecked(record.DelStaut != 0);
    ED_Index->setText(QString::number(record.TreeIndex));
    Ed_Count->setText(FieldToText(record.SensorCount));
    Ed_StartNo->setText(FieldToText(record.SensorStart));
    ED_InitValue_Setting_PathChangeSave->setText(FieldToText(record.ChangFile));
    ED_InitValue_Setting_PathSave1->setText(FieldToText(record.SaveFile1));
    ED_InitValue_Setting_PathSave2->setText(FieldToText(record.SaveFile2));
}

void TFmMorvanta::SetUpApply(const QString& nName) {
    (void)nName; // the name comes from the node's own label
    QTreeWidgetItem* node = selectedNode();
    if (!node)
        return;
    auto record = blankRecord();
    record->TreeLevel = 0; // the tree is flat
    record->TreeIndex = ProjectView->indexOfTopLevelItem(node);
    record->TreeParentsIndex = -1;
    TextToField(node->text(0), record->Name);
    TextToField(Ed_StartNo->text(), record->SensorStart);
    TextToField(Ed_Count->text(), record->SensorCount);
    const InfoSet* old = asSite(node)->record();
    pathToField(ED_InitValue_Setting_PathChangeSave->text(), &old->ChangFile, record->ChangFile);
    pathToField(ED_InitValue_Setting_PathSave1->text(), &old->SaveFile1, record->SaveFile1);
    pathToField(ED_InitValue_Setting_PathSave2->text(), &old->SaveFile2, record->SaveFile2);
    record->AutoStaut = CB_Auto->isChecked() ? 1 : 0;
    record->DelStaut = CB_FileDelete->isChecked() ? 1 : 0;
    asSite(node)->replaceRecord(std::move(record));
}

void TFmMorvanta::FormShow() {
    SettingInsertTreeView();
    const int count = ProjectView->topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        QTreeWidgetItem* node = ProjectView->topLevelItem(i);
        ProjectView->setCurrentItem(node);
        PVClick();
        SetUpApply(node->text(0));
    }
    _Selected_index = -1;
}

void TFmMorvanta::ProjectViewClick() {
    PVClick();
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
    for (int slot : usedSlots())
        ProjectView->addTopLevelItem(
            new SiteItem(FieldToText(_Deviceinfo[slot].Name), &_Deviceinfo[slot]));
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
}

void TFmMorvanta::AllSettingSave() {
    saveSettings([this] { allSettingSave(nodeRecords()); });
}

void TFmMorvanta::NodeSettingSave(int index) {
    saveSettings([this, index] { nodeSettingSave(index, nodeRecords()); });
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
    auto record = blankRecord();
    record->TreeLevel = 0;
    record->TreeIndex = -1;
    record->TreeParentsIndex = -1;
    TextToField(name, record->Name);
    TextToField(QStringLiteral("0"), record->SensorStart);
    TextToField(QStringLiteral("0"), record->SensorCount);
    // The list is flat: a new site always goes last, and the selection stays.
    ProjectView->addTopLevelItem(new SiteItem(name, std::move(record)));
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
    SetUpApply(node->text(0));
    NodeSettingSave(_Selected_index);
}

bool TFmMorvanta::pathsStorable(const InfoSet& current) {
    const std::pair<const QLineEdit*, const StringField*> fields[] = {
        {ED_InitValue_Setting_PathChangeSave, &current.ChangFile},
        {ED_InitValue_Setting_PathSave1, &current.SaveFile1},
        {ED_InitValue_Setting_PathSave2, &current.SaveFile2},
    };
    for (const auto& [edit, stored] : fields) {
        const QString text = edit->text();
        if (!fieldHoldsExactly(text) && text != FieldToText(*stored)) {
            boxes::notice(this, pathNotStorableText(text));
            return false;
        }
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
    if (!enabled)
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
    const ActivityReport report(*this, RunStatus::Activity::Cycle);
    setTimer1Enabled(false);
    const int count = ProjectView->topLevelItemCount();
    for (int i = 0; i < count && i < MaxCount; ++i)
        if (_Deviceinfo[i].AutoStaut != 0)
            DataCut(i);
    if (isRunning())
        setTimer1Enabled(true);
}

void TFmMorvanta::Btn_StartClick() {
    try {
        if (isRunning()) {
            setTimer1Enabled(false);
            Btn_Start->setText(Stopped);
        } else {
            setTimer1Enabled(true);
            Btn_Start->setText(Running);
        }
        refreshStatus();
    } catch (...) {
    }
}

void TFmMorvanta::Btn_ChangeClick() {
    if (_Selected_index == -1) {
        boxes::notice(this, NoSiteSelected);
        return;
    }
    const ActivityReport report(*this, RunStatus::Activity::Manual);
    DataCut(_Selected_index);
}

void TFmMorvanta::DataCut(int nIndex) {
    // However the conversion ends, a running system gets its timer back.
    struct Rearm {
        TFmMorvanta* window;
        ~Rearm() {
            if (window->isRunning())
                window->setTimer1Enabled(true);
        }
    } rearm{this};
    if (nIndex < 0 || nIndex >= MaxCount)
        return;
    m_siteLoaded = false;
    m_siteSaved = false;
    convertSite(_Deviceinfo[nIndex], *this);
    // Counted from what the conversion already handed over: no file is read for it.
    if (m_siteLoaded) {
        ++m_tallySources;
        if (m_siteSaved && m_resultLines)
            m_tallyLines += m_resultLines->lineCount();
    }
}

void TFmMorvanta::clearViews() {
    Mm_Original->clear();
    Mm_Original_Result->clear();
    m_resultLines.reset();
    notifyLinesChanged(Mm_Original);
    notifyLinesChanged(Mm_Original_Result);
}

void TFmMorvanta::showSource(SharedLines lines) {
    m_siteLoaded = true;
    Mm_Original->setLines(std::move(lines));
    notifyLinesChanged(Mm_Original);
}

void TFmMorvanta::showResult(SharedLines lines) {
    m_resultLines = lines;
    Mm_Original_Result->setLines(std::move(lines));
    notifyLinesChanged(Mm_Original_Result);
}

bool TFmMorvanta::FileSave(const QString& FName) {
    if (FName.isEmpty() || !m_resultLines)
        return false;
    QString failure;
    // The append box is read on every call.
    if (saveResultLines(FName, *m_resultLines, CB_Append->isChecked(), &failure)) {
        m_siteSaved = true;
        return true;
    }
    logFailure(failure);
    return false;
}

void TFmMorvanta::logFailure(const QString& message) {
    logError(message);
}

// --- Status bar ----------------------------------------------------------------------

void TFmMorvanta::errorLogged(const QString& line) {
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
    const QString plain = pq::statusText(m_status);
    Lbl_Status->setText(statusRichText(m_status));
    // Read by assistive technology, and in full when the bar cuts the text off.
    Lbl_Status->setAccessibleDescription(plain);
    Lbl_Status->setToolTip(plain);
}

QString TFmMorvanta::statusText() const {
    return Lbl_Status->accessibleDescription();
}

} // namespace pq
