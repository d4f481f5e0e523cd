#pragma once

#include "conversion/runstate.h"
#include "conversion/siteconversion.h"
#include "remote/channel.h"
#include "remote/runview.h"
#include "runstatus.h"
#include "sites/infoset.h"
#include "sites/sitefields.h"
#include "ui_mainwindow.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QMainWindow>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QFileDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace pq {

class FlowChart;
class LineView;
class SiteHealthView;

// The one window: site list on the left, run buttons, the site fields and the two
// line views on the right. Handlers keep the system's names and stay thin; the work
// lives in the sites/ and conversion/ layers.
class TFmMorvanta : public QMainWindow, public ConversionHost, public Ui::TFmMorvanta {
    Q_OBJECT

public:
    explicit TFmMorvanta(QWidget* parent = nullptr);
    ~TFmMorvanta() override;

    // Handlers, as the controls and events call them.
    void FormCreate();
    void FormShow();
    void FormCloseQuery(bool& CanClose);
    void FormClose();
    void FormDestroy();
    void Btn_ListAddClick();
    void Btn_Selected_DeleteClick();
    void ProjectViewClick();
    void Btn_StartClick();
    void Btn_ChangeClick();
    void Btn_CloseClick();
    void SpeedButton1Click();
    void SpeedButton2Click();
    void SpeedButton3Click();
    void Btn_DetailSaveClick();
    void Timer1Timer();
    void AppException(QObject* Sender, const QString& message);

    // The site panel and the tree/table synchronisation.
    void PVClick();
    void SetUpApply(const QString& nName);
    void SettingInsertTreeView();
    void AllSettingSave();
    void NodeSettingSave(int index);
    // Reads Setting.dat anew while running (the service manager's reload): the list, its
    // nodes and their states follow it between two cycles; a site still there keeps its
    // state. A file that cannot be read whole leaves the list in use, and the log says why.
    void reloadSettings();

    // Converting one site (slot nIndex).
    // Converts slot `nIndex`: the whole source file, or with `automatic` (the run cycle)
    // only the lines added since its last conversion.
    // With `cycle`, the result files wait for the cycle's sync (convertSite).
    void DataCut(int nIndex, bool automatic = false, SyncBatch* cycle = nullptr);

    // ConversionHost
    void clearViews() override;
    void showSource(SharedLines lines) override;
    void showResult(SharedLines lines) override;
    bool FileSave(const QString& FName, const OutputBlock& block) override;
    void logFailure(const QString& message) override;

    // Run state, carried by the caption of Btn_Start alone.
    bool isRunning() const;
    // Enabling an enabled timer must not restart its interval.
    void setTimer1Enabled(bool enabled);

    // The node record of a tree node (tests read it).
    const InfoSet* nodeRecord(int absoluteIndex) const;

    // What the status bar shows, as plain text (what assistive technology reads).
    QString statusText() const;

    // What the automatic run keeps between its ticks, and how each site stands.
    const RunState& runState() const { return *m_run; }
    RunState& runState() { return *m_run; }

    // Told at the end of every run cycle, with the run's state and the number of sites in the
    // list (slots 0 to that number - 1). One listener; an empty function removes it.
    using CycleListener = std::function<void(const RunState& run, int siteCount)>;
    void setCycleListener(CycleListener listener) { m_cycleListener = std::move(listener); }

    // --- Windows attached to the running copy ---
    // This window holds the folder's automatic run: the windows attached through `server` are
    // told how it stands, and what they ask (convert a site, run or stop, read the settings
    // anew) is done between two cycles. The server outlives the window.
    void serveWindows(remote::ControlServer* server);
    // This window shows the copy behind `client` instead of running a cycle of its own: its
    // sites, their states, its status bar and its chart; the run button and "변환" ask it,
    // and every saved change of the list is read by it. The client outlives the window.
    void attachTo(remote::ControlClient* client);
    bool isAttached() const { return m_client != nullptr; }
    // Grows with every change of the site list in use (a save, a reload).
    quint64 listRevision() const { return m_listRevision; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildLayout();
    void connectHandlers();
    QTreeWidgetItem* selectedNode() const;
    std::vector<const InfoSet*> nodeRecords() const;
    // Fills `field` from the open-file dialog; `preview`, when given, shows the file.
    void pickFile(QLineEdit* field, LineView* preview);
    void prepareOpenDialog();
    // True when every path field of the panel can be stored exactly, or still reads as
    // what `current` holds; otherwise tells so in a notice box.
    bool pathsStorable(const InfoSet& current);
    void describeControls();
    // The site panel read into, and shown from, its plain-data form.
    SiteFields panelFields() const;
    void showFields(const SiteFields& fields);

    // The status bar: every change lands in m_status, and the label follows once the
    // current event is done, so a cycle that logs many errors redraws it once.
    void refreshStatus();
    void showStatus();
    void errorLogged(const QString& line);
    template <typename Save> void saveSettings(Save&& save);
    // One site's turn in the run cycle, in two halves around the cycle's sync: it converts
    // and writes (answering the lines its result files took), then it finishes once they are
    // on disk. Its errors are logged by the repeat rule, and the cycle goes on with the next
    // site whatever happens here.
    qint64 startSite(int slot, SyncBatch& cycle);
    void endSite(int slot, qint64 lines, qint64 bytes, SyncBatch& cycle, const QDateTime& now);
    // Runs `step` for the site being looked at; what it throws is the site's failure.
    template <typename Step> void siteStep(Step&& step);
    // Each node's state and the flow chart, from the run's state: once per cycle and when
    // the chosen site changes.
    void showSiteStates();
    class ActivityReport;

    // The running copy's side of the channel.
    void listChanged();
    void publishState();
    void handleRequest(const remote::Request& request);
    void convertChosen(int slot);
    // The attached window's side.
    void applyUpdate(const QJsonObject& update);
    void applySites(quint64 revision, const QByteArray& tableImage);
    void tryReattach();
    // Whether the panel holds changes not yet applied to the chosen node.
    bool panelEdited() const;
    // Before a save in an attached window: true when the list it would write over is the one
    // it shows, or the operator says to write all the same.
    bool mayOverwriteSettings(bool panelEdit);
    void settingsSaved();
    void addNodesFromTable();
    void startUpPass();

    std::unique_ptr<RunState> m_run;
    // After m_run, so it goes first: the tree's changes while the window goes ask it.
    std::unique_ptr<SiteHealthView> m_siteHealth;
    FlowChart* m_flowChart = nullptr;
    bool m_notice = false; // a log line that is no error (a site converts again)
    bool m_shown = false;
    bool m_closing = false;
    RunStatus m_status;
    bool m_statusPending = false;
    // The run cycle or manual conversion under way, and the site being converted in it.
    int m_tallySources = 0;
    qint64 m_tallyLines = 0;
    bool m_siteLoaded = false;
    qint64 m_siteLinesSaved = 0;        // the most lines one result file took for the site
    qint64 m_siteBytesSaved = 0;        // the most source bytes one result file took for it
    qint64 m_siteFileLines[2] = {0, 0}; // each result file's, summed over its pieces
    qint64 m_siteFileBytes[2] = {0, 0};
    QString m_siteFile1; // the site's result file 1, to tell the two apart
    CycleListener m_cycleListener;
    quint64 m_listRevision = 1;
    remote::ControlServer* m_server = nullptr;
    QString m_packedTable; // the table as updates carry it, made anew when the list changes
    quint64 m_packedRevision = 0;
    QTimer* m_publishTimer = nullptr;
    QElapsedTimer m_published; // since the last update went out
    remote::ControlClient* m_client = nullptr;
    QTimer* m_reattachTimer = nullptr;
    bool m_copyConnected = false;
    remote::CopyStatus m_copy;    // how the copy stood at its last update
    QByteArray m_baseImage;       // the table as the copy's list last stood here
    quint64 m_editRevision = 0;   // the list's revision when the panel was last filled
    QJsonObject m_heldUpdate;     // the newest update, while a box of this window is open
    bool m_reloadWaiting = false; // a reload waits for a box of this window to close

public:
    // The controls are the form's members (Ui::TFmMorvanta, from mainwindow.ui); these are
    // made here.
    QTimer* Timer1 = nullptr;
    QFileDialog* OpenDialog1 = nullptr;
};

// The program-wide reference to the main window.
extern TFmMorvanta* FmMorvanta;

} // namespace pq
