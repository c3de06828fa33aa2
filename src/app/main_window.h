#pragma once

#include "player/media_player.h"
#include "recording/activity_log.h"
#include "recording/recorder_core.h"
#include "settings/recorder_settings.h"

#include <QWidget>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class ListenController;
class QButtonGroup;
class QPushButton;
class QRadioButton;
class QTextEdit;
class QTimer;

// What the window is built with. The program takes the defaults; tests hand in a clock, a player,
// a process launcher and shorter waits.
struct WindowParts
{
    const Clock* clock = nullptr; // null: the system clock
    ProcessLauncher* launcher = nullptr; // null: real child processes
    // Makes the live player; by default over libVLC. When it fails, listening stays disabled and
    // the log says why.
    std::function<Expected<std::unique_ptr<MediaPlayer>, QString>()> makePlayer;
    std::chrono::milliseconds settleTime{5000};
    RecordingPolicy recordingPolicy;
};

// The recorder's one window: ten programme choices, the listen button, the activity log and the
// reservation button. Widgets and wiring: the recording lives in RecorderCore, listening in
// ListenController, and both write to the activity log that lbl7 shows.
class Velto_rec : public QWidget
{
    Q_OBJECT

public:
    explicit Velto_rec(RecorderSettings settings, WindowParts parts = {}, QWidget* parent = nullptr);
    // Stops the monitor thread within moments, also during a recording, whose FFmpeg records on.
    ~Velto_rec() override;

    // Appends one of the program's own messages to the activity log, shown exactly as written (a
    // quoted value that looks like markup stays text), one paragraph per line. Callable from any
    // thread: appends made elsewhere are posted to the GUI thread and shown there in the order
    // they were made.
    void appendLog(const QString& text);

    // What a click on the slot's choice button, or on the reservation button, does: for starting
    // with a programme chosen and reserved from the command line.
    void choose(int slot);
    void reserve();
    // What the log shows now, one entry per line.
    QStringList logText() const;

    const Timetable& timetable() const { return m_core->timetable(); }
    SlotSettings currentProgramme() const { return m_core->currentProgramme(); }
    bool reservationOpen() const { return m_core->gateOpen(); }

    // The log keeps this many recent lines, so that weeks of recordings cost no memory.
    static constexpr int logLineLimit = 5000;
    // A programme's comment is shown up to this many characters: ten pages. Laying out a comment
    // that %-references have blown up to megabytes would hold up the window for many seconds.
    static constexpr int commentCharacterLimit = 20000;

signals:
    // Every line the log shows, on the GUI thread, for the log file.
    void logAppended(const QString& text);
    // A recording went wrong, or a crash's leftovers were saved, while perhaps nobody watched;
    // emitted on the monitor thread.
    void attentionNeeded(const QString& summary, const QString& body);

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

private:
    void initUI();
    void appendStartupWarnings();
    void takeLogLine(const std::string& line);
    void appendPendingLog();
    void showLogLine(const QString& text);
    // A programme's comment goes through the text box's own rules: markup in it is rendered.
    void appendComment(const QString& comment);
    // The comment as the window shows it, cut at commentCharacterLimit; a cut is said in the log.
    QString shownComment(const SettingText& comment, bool* cut) const;
    void reportCutComment(const SettingText& comment);
    void chooseProgramme(int slot);

    ActivityLog m_activityLog;
    ActivityLog::Subscription m_logSubscription = 0;
    std::unique_ptr<MediaPlayer> m_player; // null when libVLC could not be started
    QString m_playerProblem;
    std::chrono::milliseconds m_settleTime;
    std::unique_ptr<RecorderCore> m_core;

    QButtonGroup* radioGroup = nullptr;
    std::array<QRadioButton*, 10> m_choiceButtons{}; // btn11 ... btn20
    QPushButton* btn4 = nullptr;
    QPushButton* btn6 = nullptr;
    QTextEdit* lbl7 = nullptr;
    QTimer* timer = nullptr;
    ListenController* m_listen = nullptr;

    // Log lines wait here for the GUI thread, so that lines written on any thread show in the order
    // written. A plain mutex rather than data carried by the queued call, so that ThreadSanitizer
    // sees the hand-over.
    std::mutex m_pendingLogGuard;
    std::vector<QString> m_pendingLog;
};
