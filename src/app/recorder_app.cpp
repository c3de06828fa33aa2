#include "app/recorder_app.h"

#include "app/desktop_notifier.h"
#include "app/log_file.h"
#include "player/vlc_media_player.h"

#include <QMetaObject>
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
                             QString::fromStdString(entry.file), entry.kind == LogEntry::Kind::RecordingFailed);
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
    if (!m_logFile) {
        return;
    }
    if (std::optional<std::string> problem = writeToFile(std::chrono::system_clock::now(), text.toStdString())) {
        // The file's first line is written before the window listens: its failure is said once the window does,
        // and only once, since the file reports one failure per outage.
        if (m_started) {
            m_log.append(*problem);
        } else {
            m_unsaidFileProblem = std::move(problem);
        }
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

void RecorderApp::start()
{
    m_started = true;
    if (m_unsaidFileProblem) {
        m_log.append(*std::exchange(m_unsaidFileProblem, std::nullopt));
    }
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
