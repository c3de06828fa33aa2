#include "app/recorder_app.h"

#include "app/bus_link.h"
#include "app/desktop_notifier.h"
#include "app/log_file.h"
#include "app/sleep_inhibitor.h"
#include "app/status_text.h"
#include "app/wake_ways.h"
#include "ledger/keep_newest.h"
#include "ledger/rows.h"
#include "player/vlc_media_player.h"
#include "recording/audio_parts.h"

#include <QDateTime>
#include <QMetaObject>
#include <QStringList>
#include <QTimer>
#include <sys/stat.h>
#include <utility>

namespace {

Expected<std::unique_ptr<MediaPlayer>, Failure> makeVlcPlayer()
{
    Expected<std::unique_ptr<VlcMediaPlayer>, Failure> created = VlcMediaPlayer::create();
    if (!created) {
        return created.error();
    }
    return std::unique_ptr<MediaPlayer>(std::move(created).value());
}

// The keeping of a slot's newest recordings, as a job runs it.
struct Keep
{
    int slot = 0;
    std::int64_t keep = 0;
};

std::optional<Keep> keepOf(const SlotSettings& programme)
{
    if (!programme.keep) {
        return std::nullopt;
    }
    return Keep{programme.number, *programme.keep};
}

// What a recording saved at a start holds, read on the thread that saved it.
struct SavedFile
{
    std::string file;
    std::int64_t recordedSeconds = 0;
    std::int64_t bytes = 0;
    std::optional<ledger::Recording> orphan;
};

} // namespace

// What the ledger's jobs share with the app. A job runs on the ledger's thread, and may run after the app has gone
// (a file that never answered at the end): it reaches the app only through this, under its lock, while app is set.
struct RecorderApp::LedgerLink
{
    std::mutex guard;
    RecorderApp* app = nullptr; // null once the app is going
    std::vector<std::function<void(RecorderApp&)>> forGui;
    std::optional<Clock::time_point> beat; // the latest heartbeat, while its job waits in the queue

    void log(std::string text, LogEntry::Kind kind = LogEntry::Kind::Note, std::string detail = {})
    {
        std::lock_guard lock(guard);
        if (app) {
            app->m_log.append(std::move(text), kind, std::move(detail));
        }
    }

    // Runs `step` on the GUI thread, unless the app has gone by then.
    void toGui(std::function<void(RecorderApp&)> step)
    {
        std::lock_guard lock(guard);
        if (!app) {
            return;
        }
        forGui.push_back(std::move(step));
        // Posted under the lock, and taken back under it, so that ThreadSanitizer sees the hand-over.
        if (forGui.size() == 1) {
            QMetaObject::invokeMethod(app, &RecorderApp::takeFromLedger, Qt::QueuedConnection);
        }
    }

    // The ledger has new rows or rows that changed: the views are told, once for changes close together.
    void changed()
    {
        std::lock_guard lock(guard);
        if (app) {
            app->postOnce(app->m_ledgerChangePosted, &RecorderApp::announceLedger);
        }
    }

    void keepNewest(ledger::Ledger& book, const Keep& keep)
    {
        for (const std::string& line : ledger::keepNewest(book, keep.slot, keep.keep)) {
            log(line);
        }
    }
};

RecorderApp::RecorderApp(RecorderSettings settings, AppParts parts, QObject* parent)
    : QObject(parent)
{
    // Before anything can write to the log, so that the file has every line from the first.
    if (parts.logFilePath) {
        m_logFile = std::make_unique<LogFile>(*parts.logFilePath);
        m_fileSubscription = m_log.subscribe([this](const LogEntry& entry) {
            if (!entry.isLine()) {
                return;
            }
            // A file that cannot be written costs one warning line in the log, never a recording.
            if (const std::optional<Failure> problem = writeToFile(entry)) {
                m_log.append(problem->text);
            }
        });
    }
    m_attentionSubscription = m_log.subscribe([this](const LogEntry& entry) {
        if (entry.isLine()) {
            return;
        }
        // Handed over under a plain mutex rather than carried by the queued call, so that ThreadSanitizer sees the
        // hand-over; posted under it, as the window does with its lines.
        std::lock_guard guard(m_attentionGuard);
        const bool first = m_attention.empty();
        m_attention.push_back(entry);
        if (first) {
            QMetaObject::invokeMethod(this, &RecorderApp::announceAttention, Qt::QueuedConnection);
        }
    });
    if (m_logFile) {
        // In the file only: the log has already said what went wrong.
        connect(this, &RecorderApp::undelivered, this,
                [this](const QString& line) { writeToFile(std::chrono::system_clock::now(), line.toStdString()); });
    }

    Expected<std::unique_ptr<MediaPlayer>, Failure> created = parts.makePlayer ? parts.makePlayer() : makeVlcPlayer();
    if (created) {
        m_player = std::move(created).value();
    } else {
        m_playerProblem = created.error();
    }
    if (!parts.clock) {
        m_ownClock = std::make_unique<SystemClock>();
    }
    m_clock = parts.clock ? parts.clock : m_ownClock.get();
    if (parts.ledgerPath) {
        m_ledgerLink = std::make_shared<LedgerLink>();
        m_ledgerLink->app = this;
        // Opened on its own thread: a file behind a lock or on a server that does not answer holds up no window.
        m_ledger = std::make_unique<ledger::LedgerQueue>(
            *parts.ledgerPath, parts.settingsFile, [link = m_ledgerLink](const std::string& line) { link->log(line); });
        m_ledgerFinishWait = parts.ledgerFinishWait;
        m_heartbeat = new QTimer(this);
        m_heartbeat->setInterval(std::chrono::minutes(1));
        connect(m_heartbeat, &QTimer::timeout, this, &RecorderApp::postHeartbeat);
    }
    RecorderCore::Parts coreParts;
    coreParts.clock = parts.clock;
    coreParts.launcher = parts.launcher;
    coreParts.recordingPolicy = parts.recordingPolicy;
    coreParts.stopListening = [player = m_player.get()] {
        if (player) {
            player->stop();
        }
    };
    coreParts.recordingsChanged = [this] { postOnce(m_recordingsChangePosted, &RecorderApp::announceRecordings); };
    if (m_ledger) {
        // A recorder that dies during a recording has reached its start: the next start does not call it missed.
        coreParts.recordingStarted = [this] { postHeartbeat(); };
        coreParts.recordingEnded = [this](const EndedRecording& ended) { noteEnded(ended); };
        coreParts.recordingsSaved = [this](const std::vector<std::string>& files) { noteSaved(files); };
    }
    m_core = std::make_unique<RecorderCore>(std::move(settings), m_log, std::move(coreParts));
    m_status = new RecorderStatus(*m_core, this);
    m_autostart = std::move(parts.autostart);
    if (m_autostart && m_autostart->isOn()) {
        // An entry from an earlier run stays as it is until the programmes change: a start by hand, with slot 1
        // chosen, does not undo what the user reserved.
        m_autostartSlots = m_status->reservedSlots();
    }
    connect(m_status, &RecorderStatus::changed, this, &RecorderApp::followStartAtLogin);
}

RecorderApp::~RecorderApp()
{
    // However the program ends (the tray's menu, the window closed, the session's end), a log read later says what
    // the reservation will not record now that nothing runs to record it.
    if (m_status->reserved()) {
        const QString lost = status_text::notRecorded(m_status->coming(), settings());
        if (!lost.isEmpty()) {
            m_log.append(QStringLiteral("予約中のまま終了しました。%1は録音されません").arg(lost).toStdString());
        }
    }
    // The core first: its threads may still write to the log and stop the player.
    m_core.reset();
    if (m_ledger) {
        // Until now a recorder ran: what comes due from here on, while none runs, is reported at the next start.
        postHeartbeat();
        // The last rows and the heartbeat have a while to be written; a file that does not answer by then is left
        // to its thread, and the program ends.
        if (!m_ledger->finish(m_ledgerFinishWait)) {
            m_log.append("録音の台帳への書き込みが終わらないまま終了します: " + m_ledger->path());
        }
        std::vector<std::function<void(RecorderApp&)>> dropped;
        {
            std::lock_guard lock(m_ledgerLink->guard);
            m_ledgerLink->app = nullptr;
            dropped.swap(m_ledgerLink->forGui);
        }
    }
    // A summary still on its way to the GUI thread (the event loop may have ended first) reaches the notifier, which
    // sends it or, going, drops it with a line; so nothing that needed attention goes unsaid.
    announceAttention();
    // While the log file is still there: notifications it drops as it goes are written to it.
    delete m_notifier;
    m_notifier = nullptr;
    // Last in the log file, however the program ends, so that a log read later shows where a run ended.
    m_log.append("ケルバRecorder を終了しました");
    m_log.unsubscribe(m_attentionSubscription);
    if (m_logFile) {
        m_log.unsubscribe(m_fileSubscription);
    }
}

void RecorderApp::announceAttention()
{
    std::vector<LogEntry> entries;
    {
        std::lock_guard guard(m_attentionGuard);
        entries.swap(m_attention);
    }
    for (const LogEntry& entry : entries) {
        emit attentionNeeded(QString::fromStdString(entry.text), QString::fromStdString(entry.detail),
                             QString::fromStdString(entry.file), entry.kind == LogEntry::Kind::RecordingFailed);
    }
}

void RecorderApp::postOnce(bool& posted, void (RecorderApp::*announce)())
{
    // Posted under the mutex, and taken back under it on the GUI thread, so that ThreadSanitizer sees the hand-over
    // of the queued call that Qt's own lock hides; changes that come close together are told once.
    std::lock_guard guard(m_attentionGuard);
    if (!std::exchange(posted, true)) {
        QMetaObject::invokeMethod(this, announce, Qt::QueuedConnection);
    }
}

void RecorderApp::takeBack(bool& posted)
{
    std::lock_guard guard(m_attentionGuard);
    posted = false;
}

void RecorderApp::announceRecordings()
{
    takeBack(m_recordingsChangePosted);
    m_status->refresh();
}

void RecorderApp::appendLog(const QString& text)
{
    m_log.append(text.toStdString());
}

void RecorderApp::noteInLogFile(const QString& text)
{
    if (!m_logFile) {
        return;
    }
    if (const std::optional<Failure> problem = writeToFile(std::chrono::system_clock::now(), text.toStdString())) {
        // Said in the log, whose recent lines reach a window made later; once, since the file reports one failure
        // per outage.
        m_log.append(problem->text);
    }
}

void RecorderApp::startNotifications(const QString& busAddress)
{
    if (m_notifier) {
        return;
    }
    // Connects in the background: a bus that does not answer holds up neither the window nor a recording.
    m_notifier = new DesktopNotifier(busAddress, this);
    connect(this, &RecorderApp::attentionNeeded, m_notifier, &DesktopNotifier::notify);
    connect(m_notifier, &DesktopNotifier::undelivered, this, &RecorderApp::undelivered);
}

void RecorderApp::startSleepControl(const QString& systemBusAddress, const QString& sessionBusAddress)
{
    if (m_inhibitor || m_wakeUps) {
        return;
    }
    // Neither waits for a bus: a recording due meanwhile starts on time, only without its lock.
    bus_link::connectInBackground(systemBusAddress, QStringLiteral("kelbaru-sleep-system"), this,
                                  [this](const Expected<QDBusConnection, Failure>& bus) {
                                      m_inhibitor = new SleepInhibitor(bus, this);
                                      connect(m_inhibitor, &SleepInhibitor::problem, this, &RecorderApp::appendLog);
                                      updateSleepControl();
                                  });
    bus_link::connectInBackground(
        sessionBusAddress, QStringLiteral("kelbaru-sleep-session"), this,
        [this](const Expected<QDBusConnection, Failure>& bus) {
            std::vector<std::unique_ptr<WakeWay>> ways;
            ways.push_back(std::make_unique<KdeWakeUp>(bus));
            ways.push_back(std::make_unique<SystemdTimerWakeUp>(bus));
            ways.push_back(std::make_unique<WakeAlarmHelper>(WakeAlarmHelper::installedProgram()));
            m_wakeUps = new WakeUpPlanner(std::move(ways), *m_clock, std::chrono::minutes(2), this);
            connect(m_wakeUps, &WakeUpPlanner::problem, this, &RecorderApp::appendLog);
            connect(m_wakeUps, &WakeUpPlanner::armed, this, [this](const QString& way) {
                const QDateTime at = QDateTime::fromSecsSinceEpoch(
                    std::chrono::duration_cast<std::chrono::seconds>(m_wakeUps->armedFor()->time_since_epoch())
                        .count());
                appendLog(QStringLiteral("次の録音のため %1 にスリープから起こします（%2）")
                              .arg(at.toString(QStringLiteral("M月d日 HH:mm")), way));
            });
            updateSleepControl();
        });
    // The status changes with every recording's start and end, the reservation and the programmes chosen and
    // marked: each may change what is recorded now and what comes next.
    connect(m_status, &RecorderStatus::changed, this, &RecorderApp::updateSleepControl);
}

void RecorderApp::updateSleepControl()
{
    if (m_inhibitor) {
        QStringList programmes;
        for (const RecordingStatus& recording : m_core->recordings()) {
            programmes << QString::fromStdString(recording.title);
        }
        m_inhibitor->setRecordings(programmes);
    }
    if (m_wakeUps) {
        m_wakeUps->setNextRecording(m_status->reserved() ? m_core->timetable().nextDue() : std::nullopt);
    }
}

void RecorderApp::start()
{
    if (std::exchange(m_started, true)) {
        return;
    }
    // The chosen programme's comment heads the window's log; a cut in it is said right after.
    bool cut = false;
    shownComment(m_status->chosenSlot(), &cut);
    if (cut) {
        reportCutComment(m_status->chosenSlot());
    }
    for (const settings_check::Finding& finding : settings().findings) {
        m_log.append(finding.message());
    }
    if (m_playerProblem) {
        appendLog(QString::fromStdString(m_playerProblem->text)
                  + QStringLiteral(" このため、ネット放送を聴くことはできません（録音はできます）"));
    }
    catchUpMissed();
    m_core->start();
    m_status->refresh();
}

QString RecorderApp::shownComment(int slot, bool* cut) const
{
    const QString text = QString::fromStdString(settings().slot(slot).comment.orEmpty());
    const bool tooLong = text.size() > commentCharacterLimit;
    if (cut) {
        *cut = tooLong;
    }
    return tooLong ? text.left(commentCharacterLimit) : text;
}

void RecorderApp::reportCutComment(int slot)
{
    // Named like a finding of the file: what is wrong, where.
    m_log.append(settings()
                     .slot(slot)
                     .comment
                     .finding("番組の説明が長すぎるため、先頭の " + std::to_string(commentCharacterLimit)
                              + " 文字だけを表示します")
                     .message());
}

bool RecorderApp::choose(int slot)
{
    if (slot < 1 || slot > settings_check::slotCount) {
        return false;
    }
    // The chosen slot's comment shows even when the slot cannot be used: it may say what to fix.
    emit choosing(slot);
    if (settings().slot(slot).comment) {
        bool cut = false;
        // Through the log, so that the log file has it too.
        m_log.append(shownComment(slot, &cut).toStdString(), LogEntry::Kind::Comment);
        if (cut) {
            reportCutComment(slot);
        }
    }
    const bool taken = m_core->choose(slot);
    m_status->refresh();
    return taken;
}

bool RecorderApp::mark(int slot, bool marked)
{
    if (slot < 1 || slot > settings_check::slotCount) {
        return false;
    }
    const bool taken = m_core->mark(slot, marked);
    m_status->refresh();
    return taken;
}

void RecorderApp::catchUpMissed()
{
    if (!m_ledger) {
        return;
    }
    // Posted before anything of this run reserves: it reads what the last run reserved.
    m_ledger->post([link = m_ledgerLink, now = m_clock->now()](ledger::Ledger& book) {
        const std::vector<ledger::Recording> missed = book.catchUpMissed(now);
        if (missed.empty()) {
            return;
        }
        const std::string sentence = ledger::missedSummary(missed);
        link->log(sentence);
        link->log("録音できなかった番組があります", LogEntry::Kind::RecordingFault, sentence);
        link->changed();
    });
}

void RecorderApp::postHeartbeat()
{
    const Clock::time_point now = m_clock->now();
    {
        std::lock_guard lock(m_ledgerLink->guard);
        if (std::exchange(m_ledgerLink->beat, now)) {
            return;
        }
    }
    m_ledger->post([link = m_ledgerLink](ledger::Ledger& book) {
        std::optional<Clock::time_point> beat;
        {
            std::lock_guard lock(link->guard);
            beat = std::exchange(link->beat, std::nullopt);
        }
        if (beat) {
            book.heartbeat(*beat);
        }
    });
}

void RecorderApp::takeFromLedger()
{
    std::vector<std::function<void(RecorderApp&)>> steps;
    {
        std::lock_guard lock(m_ledgerLink->guard);
        steps.swap(m_ledgerLink->forGui);
    }
    for (const std::function<void(RecorderApp&)>& step : steps) {
        step(*this);
    }
}

std::vector<ledger::Reserved> RecorderApp::reservedProgrammes() const
{
    std::vector<ledger::Reserved> programmes;
    std::set<int> numbers = m_core->markedSlots();
    numbers.insert(m_core->currentSlot());
    for (const int slot : numbers) {
        if (const std::optional<ledger::Reserved> reserved = ledger::reservedOf(settings().slot(slot))) {
            programmes.push_back(*reserved);
        }
    }
    return programmes;
}

void RecorderApp::recentRecordings(int limit, Recordings deliver)
{
    if (!m_ledger) {
        deliver({});
        return;
    }
    // The callback stays on the GUI thread; the job hands back only the rows, and the reads come back in order.
    m_recordingsWanted.push_back(std::move(deliver));
    m_ledger->post([link = m_ledgerLink, limit](ledger::Ledger& book) {
        link->toGui([rows = book.recent(limit)](RecorderApp& app) {
            Recordings wanted = std::move(app.m_recordingsWanted.front());
            app.m_recordingsWanted.pop_front();
            wanted(rows);
        });
    });
}

std::vector<ledger::Moment> RecorderApp::weekAhead() const
{
    return ledger::weekAhead(reservedProgrammes(), m_clock->now());
}

void RecorderApp::noteEnded(const EndedRecording& ended)
{
    // On the recording's own thread; the rows are written on the ledger's, which holds up no recording.
    ledger::Finished finished;
    finished.slot = ended.programme.number;
    finished.programme = ended.programme.title.shown();
    finished.minutes = ended.programme.minutes ? ended.programme.minutes.value() : 0;
    finished.due = ended.due;
    finished.byUser = ended.byUser;
    finished.result = ended.result;
    std::vector<ledger::Recording> rows;
    if (const std::optional<ledger::Reserved> reserved = ledger::reservedOf(ended.programme)) {
        rows = ledger::skippedRows(finished, *reserved);
    }
    rows.push_back(ledger::rowOf(finished));
    m_ledger->post([link = m_ledgerLink, rows = std::move(rows), keep = keepOf(ended.programme)](ledger::Ledger& book) {
        for (const ledger::Recording& row : rows) {
            book.write(row);
        }
        if (keep) {
            link->keepNewest(book, *keep);
        }
        link->changed();
    });
}

void RecorderApp::noteSaved(const std::vector<std::string>& files)
{
    // The files are read here, on the thread that saved them; only what they hold goes to the ledger's.
    std::vector<SavedFile> saved;
    for (const std::string& named : files) {
        const std::string file = ledger::absolutePath(named);
        const Expected<AudioPart, Failure> part = readAudioPart(file);
        struct stat info = {};
        if (!part || ::lstat(file.c_str(), &info) != 0) {
            continue;
        }
        saved.push_back({file, static_cast<std::int64_t>(part.value().seconds()),
                         static_cast<std::int64_t>(info.st_size), ledger::orphanRowOf(file, settings())});
    }
    std::vector<Keep> keeps;
    for (const SlotSettings& programme : settings().programmeSlots) {
        if (const std::optional<Keep> keep = keepOf(programme)) {
            keeps.push_back(*keep);
        }
    }
    m_ledger->post([link = m_ledgerLink, saved = std::move(saved), keeps = std::move(keeps)](ledger::Ledger& book) {
        for (const SavedFile& file : saved) {
            book.saved(file.file, file.recordedSeconds, file.bytes, file.orphan);
        }
        for (const Keep& keep : keeps) {
            link->keepNewest(book, keep);
        }
        link->changed();
    });
}

void RecorderApp::announceLedger()
{
    takeBack(m_ledgerChangePosted);
    emit ledgerChanged();
}

void RecorderApp::setReservation(bool on)
{
    if (on == m_status->reserved()) {
        return;
    }
    if (m_ledger) {
        // Remembered beside the recordings, so that a start after a crash or a close knows what came due meanwhile.
        m_ledger->post([programmes = on ? reservedProgrammes() : std::vector<ledger::Reserved>{},
                        now = m_clock->now()](ledger::Ledger& book) { book.reserve(programmes, now); });
        if (on) {
            m_heartbeat->start();
        } else {
            m_heartbeat->stop();
        }
    }
    if (on) {
        m_core->openGate();
        m_status->setReserved(true);
    } else {
        m_status->setReserved(false);
        m_core->closeGate();
    }
}

void RecorderApp::setStartAtLogin(bool on)
{
    if (!m_autostart || on == m_autostart->isOn()) {
        emit startAtLoginChanged();
        return;
    }
    const std::vector<int> programmes = m_status->reservedSlots();
    const Expected<void, Failure> changed = on ? m_autostart->write(programmes) : m_autostart->remove();
    if (!changed) {
        appendLog(QString::fromStdString(changed.error().text));
    } else {
        m_autostartSlots = on ? programmes : std::vector<int>{};
        appendLog(on ? QStringLiteral("ログイン時に起動して予約を続けます（%1）").arg(m_autostart->entryPath())
                     : QStringLiteral("ログイン時の起動を取りやめました"));
    }
    emit startAtLoginChanged();
}

void RecorderApp::followStartAtLogin()
{
    if (!m_autostart || m_autostartSlots.empty()) {
        return;
    }
    const std::vector<int> programmes = m_status->reservedSlots();
    if (programmes == m_autostartSlots) {
        return;
    }
    m_autostartSlots = programmes;
    if (const Expected<void, Failure> written = m_autostart->write(programmes); !written) {
        appendLog(QString::fromStdString(written.error().text));
    }
}

void RecorderApp::apply(const QList<int>& programmes, bool reserve)
{
    if (!programmes.isEmpty()) {
        if (reserved()) {
            // The choice is locked with the reservation, as the window's buttons are.
            QStringList numbers;
            for (const int slot : programmes) {
                numbers << QString::number(slot);
            }
            appendLog(
                QStringLiteral("予約中なので番組は変えませんでした（--programme %1）。変えるには予約を解除してください")
                    .arg(numbers.join(QLatin1Char(','))));
        } else {
            choose(programmes.front());
            for (const int slot : programmes.mid(1)) {
                if (!m_core->markedSlots().count(slot)) {
                    mark(slot, true);
                }
            }
        }
    }
    if (reserve) {
        setReservation(true);
    }
}

std::optional<Failure> RecorderApp::writeToFile(std::chrono::system_clock::time_point moment, const std::string& text)
{
    std::lock_guard guard(m_fileGuard);
    return m_logFile->write(moment, text);
}

std::optional<Failure> RecorderApp::writeToFile(const LogEntry& entry)
{
    std::lock_guard guard(m_fileGuard);
    return m_logFile->write(entry);
}
