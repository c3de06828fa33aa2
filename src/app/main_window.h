#pragma once

#include "app/recorder_app.h"
#include "recording/activity_log.h"
#include "settings/recorder_settings.h"

#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class ListenController;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QMenu;
class StopButton;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTextEdit;
class QTimer;
class RecordingsView;
class WeekPlanView;

// The recorder's one window: ten programme choices, each with a mark to reserve it beside the chosen one, the
// listen button, record-now and stop, the activity log with a status line under it, and the reservation button.
// A view: the recorder lives in RecorderApp, whose log and status the window shows and to which it hands the clicks.
class Velto_rec : public QWidget
{
    Q_OBJECT

public:
    // settleTime: how long a started stream may take before the listen button says it failed.
    explicit Velto_rec(RecorderApp& app, std::chrono::milliseconds settleTime = std::chrono::seconds(5),
                       QWidget* parent = nullptr);
    ~Velto_rec() override;

    // Appends one of the program's own messages to the activity log, shown exactly as written (a quoted value that
    // looks like markup stays text), one paragraph per line. Callable from any thread.
    void appendLog(const QString& text);

    // Shows the window in front of the others, also when it was minimised or hidden, as a second start asks.
    void bringForward();
    // Asked when the window is closed: true hides it and the program runs on (in the tray); false, or none asked,
    // closes it, which ends the program.
    void setHideOnClose(std::function<bool()> mayHide);
    // What the log shows now, one entry per line.
    QStringList logText() const;

    const Timetable& timetable() const { return m_app.core().timetable(); }
    SlotSettings currentProgramme() const { return m_app.core().currentProgramme(); }
    bool reservationOpen() const { return m_app.core().gateOpen(); }

    // The log keeps this many recent lines, so that weeks of recordings cost no memory.
    static constexpr int logLineLimit = 5000;
    static constexpr int commentCharacterLimit = RecorderApp::commentCharacterLimit;

signals:
    // Every line the log shows, on the GUI thread.
    void logAppended(const QString& text);

public slots:
    void start_toggle(bool checked);
    void btn_enable();
    void btn_disable();
    void play_pause();
    void update_ui();
    void buttonClicked_1(bool);
    void buttonClicked_2(bool);
    void buttonClicked_3(bool);
    void buttonClicked_4(bool);
    void buttonClicked_5(bool);
    void buttonClicked_6(bool);
    void buttonClicked_7(bool);
    void buttonClicked_8(bool);
    void buttonClicked_9(bool);
    void buttonClicked_10(bool);
    void recordNow();
    void stopRecording();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void initUI();
    struct PendingLine
    {
        QString text;
        bool comment = false; // a programme's description: markup in it is rendered
    };
    void takeLogLine(const LogEntry& entry);
    void appendPendingLog();
    void showLogLine(const QString& text);
    // A programme's comment goes through the text box's own rules: markup in it is rendered.
    void appendComment(const QString& comment);
    void chooseProgramme(int slot);
    void markChanged(int slot, bool marked);
    // Everything the status says: the reservation, the programmes, the recordings, the status line.
    void followStatus();
    // The status's lines, after 「接続しています…」 while a press of the listen button reaches the stream.
    void showStatusLines();
    void followStartAtLogin();
    void followRecordings(const std::vector<RecordingStatus>& recordings);
    void openStopMenu();

    RecorderApp& m_app;
    bool m_connecting = false; // a press of the listen button is reaching the stream
    ActivityLog::Subscription m_logSubscription = 0;
    std::chrono::milliseconds m_settleTime;
    std::function<bool()> m_mayHide;

    QButtonGroup* radioGroup = nullptr;
    std::array<QRadioButton*, 10> m_choiceButtons{}; // btn11 ... btn20
    std::array<QCheckBox*, 10> m_marks{}; // mark1 ... mark10
    QCheckBox* m_startAtLogin = nullptr;
    QPushButton* btn4 = nullptr;
    QPushButton* m_recordNow = nullptr;
    StopButton* m_stop = nullptr;
    // Opened by a click while several record, one entry per recording, built as it opens. Not the button's own
    // menu: that one opens at the press and runs an event loop of its own inside it, where every recording's start
    // and end reached the button and the menu under the user's hand.
    QMenu* m_stopMenu = nullptr;
    struct ShownRecording
    {
        std::uint64_t id = 0;
        QString entry; // its line in the menu
    };
    // The recordings the stop button and its menu offer, as last shown: a click acts on what the user saw, not on a
    // recording that began a moment before it.
    std::vector<ShownRecording> m_shownRecordings;
    QPushButton* btn6 = nullptr;
    QTextEdit* lbl7 = nullptr;
    // The log, the recordings of the ledger and the week ahead, one tab each; a programme click clears the log only.
    QTabWidget* m_tabs = nullptr;
    RecordingsView* m_recordingsView = nullptr;
    WeekPlanView* m_weekPlan = nullptr;
    std::vector<int> m_plannedSlots; // the programmes the week's plan was last made for
    QLabel* m_status = nullptr;
    QTimer* timer = nullptr;
    ListenController* m_listen = nullptr;

    // Log lines wait here for the GUI thread, so that lines written on any thread show in the order written.
    // A plain mutex rather than data carried by the queued call, so that ThreadSanitizer sees the hand-over.
    std::mutex m_pendingLogGuard;
    std::vector<PendingLine> m_pendingLog;
};
