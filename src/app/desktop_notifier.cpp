#include "app/desktop_notifier.h"

#include "app/session_bus.h"
#include "recording/activity_log.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QVariantMap>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Connection attempts handed to Qt D-Bus that have not come back yet.
std::atomic<int> g_attemptsUnderway{0};
std::atomic<int> g_connectionNumber{0};

} // namespace

// Shared with the connecting thread, which may outlive the notifier (it cannot be called back from
// inside Qt D-Bus): it tells the notifier only while the notifier lives.
struct DesktopNotifier::Link
{
    std::mutex guard;
    DesktopNotifier* owner = nullptr;
};

DesktopNotifier::DesktopNotifier(const QString& busAddress, QObject* parent, std::chrono::milliseconds answerWithin)
    : QObject(parent)
    , m_address(busAddress)
    , m_connectionName(QStringLiteral("kelbaru-notifications-%1").arg(g_connectionNumber.fetch_add(1)))
    , m_link(std::make_shared<Link>())
{
    if (busAddress.isEmpty()) {
        m_state = State::Unavailable;
        m_problem = Failure{"セッションバスがありません", {}};
        return;
    }
    m_link->owner = this;
    std::thread([link = m_link, address = busAddress, name = m_connectionName, answerWithin] {
        std::optional<Failure> problem = session_bus::whySilent(address, answerWithin);
        if (!problem) {
            {
                // Past this point Qt D-Bus may hold the thread; nothing must start it for a notifier gone.
                std::lock_guard held(link->guard);
                if (!link->owner) {
                    return;
                }
                ++g_attemptsUnderway;
            }
            const QDBusConnection bus = QDBusConnection::connectToBus(address, name);
            --g_attemptsUnderway;
            if (!bus.isConnected()) {
                problem =
                    Failure{withReason(QStringLiteral("セッションバス %1 に接続できません").arg(address).toStdString(),
                                       bus.lastError().message().toStdString()),
                            address.toStdString()};
            }
        }
        std::lock_guard held(link->guard);
        if (link->owner) {
            // Posted under the guard: the notifier cannot be destroyed in between, and its destruction
            // takes back what was posted to it.
            QMetaObject::invokeMethod(
                link->owner, [owner = link->owner, problem] { owner->settle(problem); }, Qt::QueuedConnection);
        }
    }).detach();
}

DesktopNotifier::~DesktopNotifier()
{
    {
        std::lock_guard held(m_link->guard);
        m_link->owner = nullptr;
    }
    if (m_state == State::Connecting && !m_pending.empty()) {
        m_problem = Failure{QStringLiteral("セッションバス %1 の応答を待つうちに終了しました").arg(m_address).toStdString(),
                            m_address.toStdString()};
        for (const Pending& pending : std::exchange(m_pending, {})) {
            drop(pending.summary);
        }
    }
    if (m_state == State::Connected && !connectionHangs()) {
        QDBusConnection::disconnectFromBus(m_connectionName);
    }
}

bool DesktopNotifier::connectionHangs()
{
    return g_attemptsUnderway > 0;
}

void DesktopNotifier::notify(const QString& summary, const QString& body, const QString& file, bool urgent)
{
    switch (m_state) {
    case State::Connecting:
        // Few ever come this early; more than a handful means the answer is long in coming.
        if (m_pending.size() < 16) {
            m_pending.push_back({summary, body, file, urgent});
        } else {
            drop(summary);
        }
        return;
    case State::Connected:
        send({summary, body, file, urgent});
        return;
    case State::Unavailable:
        drop(summary);
        return;
    }
}

void DesktopNotifier::settle(const std::optional<Failure>& problem)
{
    m_problem = problem;
    if (!problem) {
        // A server that shows no actions never sends this; one that does, sends it to every client.
        QDBusConnection bus(m_connectionName);
        bus.connect(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                    QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
        // An id is ours only while its notification is shown: once it is closed, or the server is another one (a
        // restarted server counts from 1 again), the same id may be another program's.
        bus.connect(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                    QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
        auto* watcher = new QDBusServiceWatcher(QStringLiteral("org.freedesktop.Notifications"), bus,
                                                QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
            m_files.clear();
            // Another server may render the body otherwise.
            askCapabilities();
        });
        // Still connecting until the server has said how it shows a body.
        askCapabilities();
        return;
    }
    m_state = State::Unavailable;
    for (const Pending& pending : std::exchange(m_pending, {})) {
        notify(pending.summary, pending.body, pending.file, pending.urgent);
    }
    emit settled(false);
}

void DesktopNotifier::askCapabilities()
{
    const QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection(m_connectionName).asyncCall(ask, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        const QDBusPendingReply<QStringList> reply = *done;
        done->deleteLater();
        // No answer: no server yet, or a silent one. Escaped text is what a server that renders markup needs, and
        // without one nothing is shown anyway.
        m_bodyMarkup = !reply.isValid() || reply.value().contains(QStringLiteral("body-markup"));
        if (m_state != State::Connecting) {
            return;
        }
        m_state = State::Connected;
        for (const Pending& pending : std::exchange(m_pending, {})) {
            notify(pending.summary, pending.body, pending.file, pending.urgent);
        }
        emit settled(true);
    });
}

void DesktopNotifier::send(const Pending& notification)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    // Critical stays until read: for a programme that went unrecorded. Anything else comes and goes.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(notification.urgent ? 2 : 1)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("jp.kelbaru.Recorder"));
    QStringList actions;
    if (!notification.file.isEmpty()) {
        actions << QStringLiteral("play") << QStringLiteral("再生する") << QStringLiteral("folder")
                << QStringLiteral("フォルダを開く");
    }
    // A title from the settings may hold a line break (a continuation line) or markup: neither may change what the
    // notification appears to say. The summary is plain text on every server.
    const QString summary = QString::fromStdString(singleLine(notification.summary.toStdString()));
    const QString body = QString::fromStdString(singleLine(notification.body.toStdString()));
    call << QStringLiteral("ケルバRecorder") << uint(0) << QStringLiteral("kelbaru-recorder") << summary
         << (m_bodyMarkup ? body.toHtmlEscaped() : body) << actions << hints << int(-1);
    const QDBusConnection bus(m_connectionName);
    if (actions.isEmpty()) {
        // Sent without waiting for a reply: a missing service answers with an error nobody needs to read, and
        // a daemon stopped since only lets the message queue up in libdbus.
        bus.send(call);
        return;
    }
    // The id in the reply ties an action to its file. Never waited for: a reply that does not come is given up by
    // Qt D-Bus after its own time limit.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, file = notification.file](QDBusPendingCallWatcher* done) {
                const QDBusPendingReply<uint> reply = *done;
                if (reply.isValid()) {
                    // A few dozen at most in a long session; the oldest go first.
                    if (m_files.size() >= 64) {
                        m_files.erase(m_files.begin());
                    }
                    m_files[reply.value()] = file;
                    emit offered(reply.value());
                }
                done->deleteLater();
            });
}

void DesktopNotifier::notificationClosed(uint id, uint)
{
    m_files.erase(id);
}

void DesktopNotifier::actionInvoked(uint id, const QString& action)
{
    const auto found = m_files.find(id);
    if (found == m_files.end()) {
        return; // another program's notification, or one of ours long gone
    }
    QUrl target;
    if (action == QLatin1String("play")) {
        target = openTarget(found->second, OpenWhat::Recording);
    } else if (action == QLatin1String("folder")) {
        target = openTarget(found->second, OpenWhat::Folder);
    } else {
        return;
    }
    if (m_open) {
        m_open(target);
    } else {
        QDesktopServices::openUrl(target);
    }
}

QUrl openTarget(const QString& file, OpenWhat what)
{
    const QFileInfo info(file);
    return QUrl::fromLocalFile(
        QDir::cleanPath(what == OpenWhat::Recording ? info.absoluteFilePath() : info.absolutePath()));
}

void DesktopNotifier::drop(const QString& summary)
{
    const QString why = m_problem ? QString::fromStdString(m_problem->text) : QString();
    emit undelivered(QStringLiteral("デスクトップ通知を送れませんでした（%1）: %2").arg(why, summary));
}
