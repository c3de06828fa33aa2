#pragma once

#include "app/current_programme.h"
#include "player/media_player.h"
#include "recording/child_process.h"
#include "recording/clock.h"
#include "recording/recording_job.h"
#include "recording/timetable.h"

#include <QWidget>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class IniFile;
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
// reservation button. It wires the subsystems together; their logic lives in their own folders.
class Velto_rec : public QWidget
{
    Q_OBJECT

public:
    explicit Velto_rec(const IniFile& settings, WindowParts parts = {}, QWidget* parent = nullptr);
    // The program never destroys its window; this exists for tests and stops the monitor thread.
    ~Velto_rec() override;

    // Appends one of the program's own messages to the activity log, shown exactly as written (a
    // quoted value that looks like markup stays text), one paragraph per line. Callable from any
    // thread: appends made elsewhere are posted to the GUI thread and applied there in the order
    // they were made.
    void appendLog(const QString& text);

    // Re-arms the timetable for a weekday pattern and start time; the reason when the start time
    // cannot be used by patterns 0 to 7 (the timetable is then empty).
    std::optional<std::string> week_select(std::int64_t WEEK_NO, const std::string& s_time);

    // What a click on the slot's choice button, or on the reservation button, does: for starting
    // with a programme chosen and reserved from the command line.
    void choose(int slot);
    void reserve();
    // What the log shows now, one entry per line.
    QStringList logText() const;

    const Timetable& timetable() const { return m_timetable; }
    ProgrammeFields currentProgramme() const { return m_programme.copy(); }
    bool reservationOpen() const { return job_enable; }

    // The log keeps this many recent lines, so that weeks of recordings cost no memory.
    static constexpr int logLineLimit = 5000;

signals:
    // Every line the log shows, on the GUI thread, for the log file.
    void logAppended(const QString& text);
    // A recording went wrong while perhaps nobody watched; emitted on the monitor thread.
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
    void appendPendingLog();
    void showLogLine(const QString& text);
    // A programme's comment goes through the text box's own rules: markup in it is rendered.
    void appendComment(const QString& comment);
    // What the timetable will record next for the current programme, or why it never will.
    QString comingRecordingLine(const QString& prefix) const;
    void chooseProgramme(int slot);
    void run_monitor();
    void finishInterruptedRecordings();
    void survive(const std::function<void()>& step);
    void job(const DueRun& run);
    void rec(const DueRun& run);

    const IniFile& m_settings;
    std::unique_ptr<Clock> m_ownClock;
    const Clock& m_clock;
    std::unique_ptr<ProcessLauncher> m_ownLauncher;
    ProcessLauncher& m_launcher;
    std::unique_ptr<MediaPlayer> m_player; // null when libVLC could not be started
    QString m_playerProblem;
    std::chrono::milliseconds m_settleTime;
    RecordingPolicy m_recordingPolicy;

    QButtonGroup* radioGroup = nullptr;
    std::array<QRadioButton*, 10> m_choiceButtons{}; // btn11 ... btn20
    QPushButton* btn4 = nullptr;
    QPushButton* btn6 = nullptr;
    QTextEdit* lbl7 = nullptr;
    QTimer* timer = nullptr;
    ListenController* m_listen = nullptr;

    CurrentProgramme m_programme;
    std::atomic<int> m_currentSlot{1}; // written by the GUI thread while the gate is closed
    Timetable m_timetable;
    RecordingJob m_recordingJob;

    // Log lines from other threads wait here for the GUI thread. A plain mutex rather than data
    // carried by the queued call, so that ThreadSanitizer sees the hand-over.
    std::mutex m_pendingLogGuard;
    std::vector<QString> m_pendingLog;

    bool m_recordedSinceLastLook = false; // monitor thread only
    std::vector<std::string> m_runLines; // what the running recording logged; monitor thread only

    std::atomic<bool> running{false};
    std::atomic<bool> job_enable{false};
    std::thread thread;
};
