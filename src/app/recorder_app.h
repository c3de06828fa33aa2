#pragma once

#include "app/autostart.h"
#include "app/recorder_status.h"
#include "ledger/ledger.h"
#include "ledger/ledger_queue.h"
#include "ledger/moments.h"
#include "player/media_player.h"
#include "recording/activity_log.h"
#include "recording/recorder_core.h"
#include "settings/expected.h"
#include "settings/failure.h"
#include "settings/recorder_settings.h"

#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <deque>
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
class QTimer;

// What the recorder is built with. The program takes the defaults; tests hand in a clock, a player, a process
// launcher and shorter waits.
struct AppParts
{
    const Clock* clock = nullptr; // null: the system clock
    ProcessLauncher* launcher = nullptr; // null: real child processes
    // Makes the live player; by default over libVLC. When it fails, listening stays disabled and the log says why.
    std::function<Expected<std::unique_ptr<MediaPlayer>, Failure>()> makePlayer;
    RecordingPolicy recordingPolicy;
    // Where the log is kept on disk; none: only in memory (the window's lines).
    std::optional<std::string> logFilePath;
    // The autostart entry this recorder keeps when asked to start at login; none: the option is not offered.
    std::optional<Autostart> autostart;
    // Where the ledger of recordings is kept, and the settings file (absolute) its rows are of; none: no ledger.
    std::optional<std::string> ledgerPath;
    std::string settingsFile;
    // How long the end waits for the ledger's last writes before it leaves them behind.
    std::chrono::milliseconds ledgerFinishWait = ledger::LedgerQueue::finishWait;
};

// The application: the activity log, the live player, the recorder core and what it is doing, made by main and
// living as long as the program; it works the same with no view at all. The log file and the desktop notifier are
// subscribers of the log; the window and the tray are views: they show the log and the status, and hand the user's
// clicks to this.
//
// Lives on the GUI thread. Its signals come on the GUI thread, whichever thread caused them.
class RecorderApp : public QObject
{
    Q_OBJECT

public:
    explicit RecorderApp(RecorderSettings settings, AppParts parts = {}, QObject* parent = nullptr);
    // Stops the recorder within moments, also during recordings, whose FFmpeg records on.
    ~RecorderApp() override;

    // A programme's comment is shown up to this many characters: ten pages. Laying out a comment that
    // %-references have blown up to megabytes would hold up the window for many seconds.
    static constexpr int commentCharacterLimit = 20000;

    ActivityLog& log() { return m_log; }
    RecorderCore& core() { return *m_core; }
    const RecorderCore& core() const { return *m_core; }
    const RecorderSettings& settings() const { return m_core->settings(); }
    // Null when the player could not be made; playerProblem() then says why.
    MediaPlayer* player() const { return m_player.get(); }
    const std::optional<Failure>& playerProblem() const { return m_playerProblem; }

    // A line of the program's own, from any thread.
    void appendLog(const QString& text);
    bool hasLogFile() const { return m_logFile != nullptr; }
    // A line for the log file alone (the window shows at start-up what it always has). A file that cannot be written
    // is said in the log, at the latest when the recorder starts.
    void noteInLogFile(const QString& text);
    // Starts the recorder, once its views exist: says what is wrong with the settings and why listening cannot
    // work, if it cannot, then starts the timetable and the saving of what an earlier crash left. Once only.
    void start();
    // What the status shows; views follow its changed signal.
    RecorderStatus& status() { return *m_status; }
    const RecorderStatus& status() const { return *m_status; }
    // Sends what needs a user's attention as desktop notifications over the session bus at this address, from now
    // on. Called once the window (and a tray icon) exist: a bus that answers our greeting and then falls silent
    // holds Qt's D-Bus thread, and with it every later use of D-Bus by Qt's own widgets.
    void startNotifications(const QString& busAddress);
    // Holds off sleep while recordings run or are finished (logind, on the system bus) and has the machine woken a
    // little before the next recording while the reservation is on (KDE's power manager or the user's systemd on
    // the session bus, else the wake-alarm helper). The buses are connected in the background.
    void startSleepControl(const QString& systemBusAddress, const QString& sessionBusAddress);
    // Makes the slot the chosen programme; its comment starts the log afresh. False, with a line, when the slot
    // cannot be used: the programme stays as it was.
    bool choose(int slot);
    // Marks a slot to be reserved beside the chosen programme, or takes the mark away. False, with a line, while
    // reserved or for a slot that cannot be used.
    bool mark(int slot, bool marked);
    // Turns the reservation on or off, for whichever view asked; every view follows the status.
    void setReservation(bool on);
    bool reserved() const { return m_status->reserved(); }
    // What the command line and a later start ask for: the first programme chosen, the others marked, then the
    // reservation turned on if asked. While reserved the programmes stay as they are, and the log says so.
    void apply(const QList<int>& programmes, bool reserve);
    // The comment of the slot as the views show it, cut at commentCharacterLimit (cut, when given, says so).
    QString shownComment(int slot, bool* cut = nullptr) const;
    // 「ログイン時に起動して予約を続ける」: whether it can be offered, and whether it is on. While on, the entry
    // follows the programmes chosen and marked; turning it off removes it. A failure is said in the log, and the
    // option shows what is on disk.
    bool offersStartAtLogin() const { return m_autostart.has_value(); }
    bool startsAtLogin() const { return m_autostart && m_autostart->isOn(); }
    void setStartAtLogin(bool on);
    // Asks the window to come forward, also when it was minimised or hidden.
    void bringForward() { emit forwardWanted(); }
    using Recordings = std::function<void(std::vector<ledger::Recording>)>;
    // The ledger's recent rows of this settings file, handed to `deliver` later on the GUI thread once the ledger's
    // thread has read them; at once and none without a ledger.
    void recentRecordings(int limit, Recordings deliver);
    // Where every use of the ledger goes, in order; null without a ledger.
    ledger::LedgerQueue* ledgerQueue() const { return m_ledger.get(); }
    // The coming week of the chosen programme and the marked ones.
    std::vector<ledger::Moment> weekAhead() const;

signals:
    // A programme is about to be chosen: views of the log clear it, for the programme's comment comes next.
    void choosing(int slot);
    void forwardWanted();
    // The start at login was turned on or off, or failed to.
    void startAtLoginChanged();
    // A recording went wrong, or a crash's leftovers were saved, while perhaps nobody watched.
    // The body is one sentence; file, the recording saved, if one was. Urgent when a programme went unrecorded.
    void attentionNeeded(const QString& summary, const QString& body, const QString& file, bool urgent);
    // Why a line could not reach the log file or a notification was not sent; for the log file alone.
    void undelivered(const QString& line);
    // The ledger has new rows, or rows that changed.
    void ledgerChanged();

private:
    struct LedgerLink;

    void announceAttention();
    void followStartAtLogin();
    std::vector<ledger::Reserved> reservedProgrammes() const;
    void catchUpMissed();
    // From any thread: that a recorder runs now. One heartbeat waits in the queue at most, and writes the latest.
    void postHeartbeat();
    // On the GUI thread: what the ledger's jobs handed back.
    void takeFromLedger();
    void noteEnded(const EndedRecording& ended);
    void noteSaved(const std::vector<std::string>& files);
    // From another thread: `announce` runs on the GUI thread, once for changes that come close together.
    void postOnce(bool& posted, void (RecorderApp::*announce)());
    // On the GUI thread, as the announcement begins: later changes are posted again.
    void takeBack(bool& posted);
    void announceLedger();
    void announceRecordings();
    void reportCutComment(int slot);
    void updateSleepControl();
    std::optional<Failure> writeToFile(std::chrono::system_clock::time_point moment, const std::string& text);
    std::optional<Failure> writeToFile(const LogEntry& entry);

    ActivityLog m_log;
    std::mutex m_fileGuard; // the log's deliverer and the GUI thread both write to the file
    std::unique_ptr<LogFile> m_logFile;
    bool m_started = false;
    ActivityLog::Subscription m_fileSubscription = 0;
    ActivityLog::Subscription m_attentionSubscription = 0;
    std::unique_ptr<MediaPlayer> m_player;
    std::optional<Failure> m_playerProblem;
    std::unique_ptr<SystemClock> m_ownClock;
    const Clock* m_clock = nullptr;
    // What the ledger's jobs may reach of this, while it lives.
    std::shared_ptr<LedgerLink> m_ledgerLink;
    std::unique_ptr<ledger::LedgerQueue> m_ledger; // before the core, which posts to it from its threads
    std::chrono::milliseconds m_ledgerFinishWait{0};
    std::deque<Recordings> m_recordingsWanted; // on the GUI thread, in the order the reads were posted
    QTimer* m_heartbeat = nullptr; // a child; each minute while reserved
    std::unique_ptr<RecorderCore> m_core;
    RecorderStatus* m_status = nullptr; // a child
    std::optional<Autostart> m_autostart;
    std::vector<int> m_autostartSlots; // what the entry on disk reserves, as last written
    DesktopNotifier* m_notifier = nullptr; // a child
    SleepInhibitor* m_inhibitor = nullptr; // a child, once the system bus answered or failed
    WakeUpPlanner* m_wakeUps = nullptr; // a child, once the session bus answered or failed
    // What other threads hand to the GUI thread: summaries waiting, and whether a change of the recordings is told.
    std::mutex m_attentionGuard;
    std::vector<LogEntry> m_attention;
    bool m_recordingsChangePosted = false;
    bool m_ledgerChangePosted = false;
};
