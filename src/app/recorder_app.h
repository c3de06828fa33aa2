#pragma once

#include "player/media_player.h"
#include "recording/activity_log.h"
#include "recording/recorder_core.h"
#include "settings/expected.h"
#include "settings/recorder_settings.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DesktopNotifier;
class LogFile;
class SleepInhibitor;
class WakeUpPlanner;

// What the recorder is built with. The program takes the defaults; tests hand in a clock, a player, a process
// launcher and shorter waits.
struct AppParts
{
    const Clock* clock = nullptr; // null: the system clock
    ProcessLauncher* launcher = nullptr; // null: real child processes
    // Makes the live player; by default over libVLC. When it fails, listening stays disabled and the log says why.
    std::function<Expected<std::unique_ptr<MediaPlayer>, QString>()> makePlayer;
    RecordingPolicy recordingPolicy;
    // Where the log is kept on disk; none: only in memory (the window's lines).
    std::optional<std::string> logFilePath;
};

// The program without its window: the activity log, the live player and the recorder core, made by main and
// living as long as the program. The log file and the desktop notifier are subscribers of the log; the window only
// shows what this holds and forwards the user's clicks.
//
// Lives on the GUI thread. Its signals come on the GUI thread, whichever thread caused them.
class RecorderApp : public QObject
{
    Q_OBJECT

public:
    explicit RecorderApp(RecorderSettings settings, AppParts parts = {}, QObject* parent = nullptr);
    // Stops the monitor thread within moments, also during recordings, whose FFmpeg records on.
    ~RecorderApp() override;

    ActivityLog& log() { return m_log; }
    RecorderCore& core() { return *m_core; }
    const RecorderCore& core() const { return *m_core; }
    const RecorderSettings& settings() const { return m_core->settings(); }
    // Null when the player could not be made; playerProblem() then says why.
    MediaPlayer* player() const { return m_player.get(); }
    const QString& playerProblem() const { return m_playerProblem; }

    // A line of the program's own, from any thread.
    void appendLog(const QString& text);
    bool hasLogFile() const { return m_logFile != nullptr; }
    // A line for the log file alone (the window shows at start-up what it always has).
    void noteInLogFile(const QString& text);
    // Starts the recorder: the monitor thread and the saving of what an earlier crash left.
    void start();
    // Sends what needs a user's attention as desktop notifications over the session bus at this address, from now
    // on. Called once the window (and a tray icon) exist: a bus that answers our greeting and then falls silent
    // holds Qt's D-Bus thread, and with it every later use of D-Bus by Qt's own widgets.
    void startNotifications(const QString& busAddress);
    // Holds off sleep while recordings run or are finished (logind, on the system bus) and has the machine woken a
    // little before the next recording while the reservation is on (KDE's power manager or the user's systemd on
    // the session bus, else the wake-alarm helper). The buses are connected in the background.
    void startSleepControl(const QString& systemBusAddress, const QString& sessionBusAddress);
    // Turns the reservation on or off, for whichever view asked; every view hears reservationChanged.
    void setReservation(bool on);
    bool reserved() const { return m_core->gateOpen(); }

signals:
    // The reservation was turned on or off. Turning it on, the log has said so already; turning it off, it says
    // so right after.
    void reservationChanged(bool on);
    // A recording started or ended.
    void recordingsChanged();
    // A recording went wrong, or a crash's leftovers were saved, while perhaps nobody watched.
    // The body is one sentence; file, the recording saved, if one was.
    void attentionNeeded(const QString& summary, const QString& body, const QString& file);
    // Why a line could not reach the log file or a notification was not sent; for the log file alone.
    void undelivered(const QString& line);

private:
    void announceAttention();
    void announceRecordings();
    void updateSleepControl();
    std::optional<std::string> writeToFile(std::chrono::system_clock::time_point moment, const std::string& text);

    ActivityLog m_log;
    std::mutex m_fileGuard; // the log's deliverer and the GUI thread both write to the file
    std::unique_ptr<LogFile> m_logFile;
    ActivityLog::Subscription m_fileSubscription = 0;
    ActivityLog::Subscription m_attentionSubscription = 0;
    std::unique_ptr<MediaPlayer> m_player;
    QString m_playerProblem;
    std::unique_ptr<RecorderCore> m_core;
    DesktopNotifier* m_notifier = nullptr; // a child
    SleepInhibitor* m_inhibitor = nullptr; // a child, once the system bus answered or failed
    WakeUpPlanner* m_wakeUps = nullptr; // a child, once the session bus answered or failed
    std::unique_ptr<Clock> m_ownClock;
    const Clock* m_clock = nullptr;
    // What other threads hand to the GUI thread: summaries waiting, and whether a change of the recordings is told.
    std::mutex m_attentionGuard;
    std::vector<LogEntry> m_attention;
    bool m_recordingsChangePosted = false;
};
