#include "app/desktop_notifier.h"

#include "recording/activity_log.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Connection attempts handed to Qt D-Bus that have not come back yet.
std::atomic<int> g_attemptsUnderway{0};
std::atomic<int> g_connectionNumber{0};

class Socket
{
public:
    explicit Socket(int fd)
        : m_fd(fd)
    {
    }
    ~Socket()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Waits for the socket to become ready for `events` until the deadline; false when it did not.
bool waitUntil(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd polled{fd, events, 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(left));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The value of a D-Bus address entry's key, with its %-escapes undone.
std::optional<QByteArray> addressValue(const QByteArray& entry, const QByteArray& key)
{
    const int colon = entry.indexOf(':');
    for (const QByteArray& pair : entry.mid(colon + 1).split(',')) {
        if (pair.startsWith(key + '=')) {
            return QByteArray::fromPercentEncoding(pair.mid(key.size() + 1));
        }
    }
    return std::nullopt;
}

// Whether a daemon listens at one unix: entry of the address and answers the greeting in time. The
// reason when not; nullopt when it answered.
std::optional<QString> greet(const QByteArray& entry, std::chrono::steady_clock::time_point deadline,
                             std::chrono::milliseconds answerWithin)
{
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (const std::optional<QByteArray> path = addressValue(entry, "path")) {
        if (path->isEmpty() || std::size_t(path->size()) >= sizeof socketAddress.sun_path) {
            return QStringLiteral("ソケットの名前が長すぎます");
        }
        std::memcpy(socketAddress.sun_path, path->constData(), std::size_t(path->size()));
        length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(path->size()) + 1);
    } else if (const std::optional<QByteArray> name = addressValue(entry, "abstract")) {
        if (std::size_t(name->size()) + 1 > sizeof socketAddress.sun_path) {
            return QStringLiteral("ソケットの名前が長すぎます");
        }
        std::memcpy(socketAddress.sun_path + 1, name->constData(), std::size_t(name->size()));
        length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(name->size()));
    } else {
        return QStringLiteral("この形式のアドレスには対応していません");
    }

    const Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) {
        return QString::fromStdString(std::system_category().message(errno));
    }
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&socketAddress), length) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            return QString::fromStdString(std::system_category().message(errno));
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (!waitUntil(socket.fd(), POLLOUT, deadline)
            || ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return error != 0 ? QString::fromStdString(std::system_category().message(error))
                              : QStringLiteral("%1 秒以内に応答しません").arg(answerWithin.count() / 1000.0);
        }
    }
    // The greeting every D-Bus client begins with; any answer at all shows the daemon is at work.
    const QByteArray greeting =
        QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(::getuid()).toHex() + "\r\n";
    qsizetype sent = 0;
    while (sent < greeting.size()) {
        if (!waitUntil(socket.fd(), POLLOUT, deadline)) {
            return QStringLiteral("%1 秒以内に応答しません").arg(answerWithin.count() / 1000.0);
        }
        const ssize_t written =
            ::send(socket.fd(), greeting.constData() + sent, std::size_t(greeting.size() - sent), MSG_NOSIGNAL);
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return QString::fromStdString(std::system_category().message(errno));
        }
        sent += written > 0 ? written : 0;
    }
    QByteArray answer;
    while (!answer.contains("\r\n")) {
        if (!waitUntil(socket.fd(), POLLIN, deadline)) {
            return QStringLiteral("%1 秒以内に応答しません").arg(answerWithin.count() / 1000.0);
        }
        char bytes[256];
        const ssize_t got = ::recv(socket.fd(), bytes, sizeof bytes, 0);
        if (got == 0) {
            return QStringLiteral("接続を切られました");
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            return QString::fromStdString(std::system_category().message(errno));
        }
        answer.append(bytes, int(got > 0 ? got : 0));
        if (answer.size() > 4096) {
            break; // a greeting answer is one short line; this is no D-Bus daemon
        }
    }
    if (!answer.startsWith("OK ") && !answer.startsWith("REJECTED") && !answer.startsWith("ERROR")) {
        return QStringLiteral("D-Bus の応答ではありません");
    }
    return std::nullopt;
}

// The first unix: entry of the address decides, as libdbus takes the first that connects.
std::optional<QString> greetBus(const QString& address, std::chrono::milliseconds answerWithin)
{
    const auto deadline = std::chrono::steady_clock::now() + answerWithin;
    std::optional<QString> problem = QStringLiteral("この形式のアドレスには対応していません");
    for (const QByteArray& entry : address.toUtf8().split(';')) {
        if (!entry.startsWith("unix:")) {
            continue;
        }
        problem = greet(entry, deadline, answerWithin);
        if (!problem) {
            break;
        }
    }
    return problem;
}

} // namespace

// Shared with the connecting thread, which may outlive the notifier (it cannot be called back from
// inside Qt D-Bus): it tells the notifier only while the notifier lives.
struct DesktopNotifier::Link
{
    std::mutex guard;
    DesktopNotifier* owner = nullptr;
};

QString DesktopNotifier::sessionBusAddress()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString bus = runtime + QStringLiteral("/bus");
    struct stat info
    {
    };
    // Only a socket is a bus; anything else there would have libdbus start one of its own.
    if (runtime.isEmpty() || ::stat(QFile::encodeName(bus).constData(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return {};
    }
    // As libdbus writes it: the path %-escaped except for its plain characters.
    return QStringLiteral("unix:path=")
        + QString::fromLatin1(QFile::encodeName(bus).toPercentEncoding(QByteArrayLiteral("/-_.")));
}

std::optional<QString> DesktopNotifier::whyBusIsSilent(const QString& busAddress, std::chrono::milliseconds within)
{
    return greetBus(busAddress, within);
}

DesktopNotifier::DesktopNotifier(const QString& busAddress, QObject* parent, std::chrono::milliseconds answerWithin)
    : QObject(parent)
    , m_address(busAddress)
    , m_connectionName(QStringLiteral("kelbaru-notifications-%1").arg(g_connectionNumber.fetch_add(1)))
    , m_link(std::make_shared<Link>())
{
    if (busAddress.isEmpty()) {
        m_state = State::Unavailable;
        m_problem = QStringLiteral("セッションバスがありません");
        return;
    }
    m_link->owner = this;
    std::thread([link = m_link, address = busAddress, name = m_connectionName, answerWithin] {
        std::optional<QString> problem = greetBus(address, answerWithin);
        if (problem) {
            problem = QStringLiteral("セッションバス %1 に接続できません: %2").arg(address, *problem);
        } else {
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
                    QStringLiteral("セッションバス %1 に接続できません: %2").arg(address, bus.lastError().message());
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
        m_problem = QStringLiteral("セッションバス %1 の応答を待つうちに終了しました").arg(m_address);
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

void DesktopNotifier::settle(const std::optional<QString>& problem)
{
    m_problem = problem.value_or(QString());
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
    // A data4 such as the example's "./" makes the path relative, and a relative file: URL opens nothing.
    const QFileInfo file(found->second);
    QUrl target;
    if (action == QLatin1String("play")) {
        target = QUrl::fromLocalFile(QDir::cleanPath(file.absoluteFilePath()));
    } else if (action == QLatin1String("folder")) {
        target = QUrl::fromLocalFile(QDir::cleanPath(file.absolutePath()));
    } else {
        return;
    }
    if (m_open) {
        m_open(target);
    } else {
        QDesktopServices::openUrl(target);
    }
}

void DesktopNotifier::drop(const QString& summary)
{
    emit undelivered(QStringLiteral("デスクトップ通知を送れませんでした（%1）: %2").arg(m_problem, summary));
}
