#include "app/recorder_app.h"

#include "app/bus_link.h"
#include "app/desktop_notifier.h"
#include "app/log_file.h"
#include "app/sleep_inhibitor.h"
#include "app/wake_ways.h"
#include "player/vlc_media_player.h"

#include <QDateTime>
#include <QMetaObject>
#include <QStringList>
#include <QTimer>
#include <utility>

namespace {

Expected<std::unique_ptr<MediaPlayer>, QString> makeVlcPlayer()
{
    Expected<std::unique_ptr<VlcMediaPlayer>, QString> created = VlcMediaPlayer::create();
    if (!created) {
        return created.error();
    }
    return std::unique_ptr<MediaPlayer>(std::move(created).value());
}

} // namespace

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
            if (const std::optional<std::string> problem = writeToFile(entry.moment, entry.text)) {
                m_log.append(*problem);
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

    Expected<std::unique_ptr<MediaPlayer>, QString> created = parts.makePlayer ? parts.makePlayer() : makeVlcPlayer();
    if (created) {
        m_player = std::move(created).value();
    } else {
        m_playerProblem = created.error();
    }
    if (!parts.clock) {
        m_ownClock = std::make_unique<SystemClock>();
    }
    m_clock = parts.clock ? parts.clock : m_ownClock.get();
    RecorderCore::Parts coreParts;
    coreParts.clock = parts.clock;
    coreParts.launcher = parts.launcher;
    coreParts.recordingPolicy = parts.recordingPolicy;
    coreParts.stopListening = [player = m_player.get()] {
        if (player) {
            player->stop();
        }
    };
    coreParts.recordingsChanged = [this] {
        // Posted under a mutex for ThreadSanitizer's sake, as above; changes that come close together are told once.
        std::lock_guard guard(m_attentionGuard);
        if (!std::exchange(m_recordingsChangePosted, true)) {
            QMetaObject::invokeMethod(this, &RecorderApp::announceRecordings, Qt::QueuedConnection);
        }
    };
    m_core = std::make_unique<RecorderCore>(std::move(settings), m_log, std::move(coreParts));
}

RecorderApp::~RecorderApp()
{
    // The core first: its threads may still write to the log and stop the player.
    m_core.reset();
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
                             QString::fromStdString(entry.file));
    }
}

void RecorderApp::announceRecordings()
{
    {
        std::lock_guard guard(m_attentionGuard);
        m_recordingsChangePosted = false;
    }
    emit recordingsChanged();
}

void RecorderApp::appendLog(const QString& text)
{
    m_log.append(text.toStdString());
}

void RecorderApp::noteInLogFile(const QString& text)
{
    if (m_logFile) {
        writeToFile(std::chrono::system_clock::now(), text.toStdString());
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
                                  [this](const Expected<QDBusConnection, QString>& bus) {
                                      m_inhibitor = new SleepInhibitor(bus, this);
                                      connect(m_inhibitor, &SleepInhibitor::problem, this, &RecorderApp::appendLog);
                                      updateSleepControl();
                                  });
    bus_link::connectInBackground(
        sessionBusAddress, QStringLiteral("kelbaru-sleep-session"), this,
        [this](const Expected<QDBusConnection, QString>& bus) {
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
    connect(this, &RecorderApp::recordingsChanged, this, &RecorderApp::updateSleepControl);
    // Queued: turning the reservation off is told before the gate closes.
    connect(this, &RecorderApp::reservationChanged, this, &RecorderApp::updateSleepControl, Qt::QueuedConnection);
    // A programme chosen or marked, and a clock set, change the next recording without a word to us.
    auto* planAgain = new QTimer(this);
    connect(planAgain, &QTimer::timeout, this, &RecorderApp::updateSleepControl);
    planAgain->start(std::chrono::seconds(30));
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
        m_wakeUps->setNextRecording(m_core->gateOpen() ? m_core->timetable().nextDue() : std::nullopt);
    }
}

void RecorderApp::start()
{
    m_core->start();
}

void RecorderApp::setReservation(bool on)
{
    if (on == m_core->gateOpen()) {
        return;
    }
    if (on) {
        m_core->openGate();
        emit reservationChanged(true);
    } else {
        emit reservationChanged(false);
        m_core->closeGate();
    }
}

std::optional<std::string> RecorderApp::writeToFile(std::chrono::system_clock::time_point moment,
                                                    const std::string& text)
{
    std::lock_guard guard(m_fileGuard);
    return m_logFile->write(moment, text);
}
