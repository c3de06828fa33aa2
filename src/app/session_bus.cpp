#include "app/session_bus.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace session_bus {

namespace {

// The sentence for a bus that gave no answer, with why: a Japanese reason after a colon, or the system's own (English)
// words in parentheses.
struct Unanswered
{
    QString sentence; // 「…に接続できません」
    std::string where;

    Failure because(const QString& why) const { return {(sentence + QStringLiteral(": ") + why).toStdString(), where}; }
    Failure becauseOfSystem(int error) const
    {
        return {withReason(sentence.toStdString(), systemReason(error)), where};
    }
};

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

// Whether a daemon listens at one unix: entry of the address and answers the greeting in time. Why not, in the
// words of `unanswered`; nullopt when it answered.
std::optional<Failure> greet(const QByteArray& entry, std::chrono::steady_clock::time_point deadline,
                             std::chrono::milliseconds answerWithin, const Unanswered& unanswered)
{
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (const std::optional<QByteArray> path = addressValue(entry, "path")) {
        if (path->isEmpty() || std::size_t(path->size()) >= sizeof socketAddress.sun_path) {
            return unanswered.because(QStringLiteral("ソケットの名前が長すぎます"));
        }
        std::memcpy(socketAddress.sun_path, path->constData(), std::size_t(path->size()));
        length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(path->size()) + 1);
    } else if (const std::optional<QByteArray> name = addressValue(entry, "abstract")) {
        if (std::size_t(name->size()) + 1 > sizeof socketAddress.sun_path) {
            return unanswered.because(QStringLiteral("ソケットの名前が長すぎます"));
        }
        std::memcpy(socketAddress.sun_path + 1, name->constData(), std::size_t(name->size()));
        length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(name->size()));
    } else {
        return unanswered.because(QStringLiteral("この形式のアドレスには対応していません"));
    }

    const Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) {
        return unanswered.becauseOfSystem(errno);
    }
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&socketAddress), length) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            return unanswered.becauseOfSystem(errno);
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (!waitUntil(socket.fd(), POLLOUT, deadline)
            || ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return error != 0
                ? unanswered.becauseOfSystem(error)
                : unanswered.because(QStringLiteral("%1 秒以内に応答しません").arg(answerWithin.count() / 1000.0));
        }
    }
    // The greeting every D-Bus client begins with; any answer at all shows the daemon is at work.
    const QByteArray greeting =
        QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(::getuid()).toHex() + "\r\n";
    qsizetype sent = 0;
    while (sent < greeting.size()) {
        if (!waitUntil(socket.fd(), POLLOUT, deadline)) {
            return unanswered.because(QStringLiteral("%1 秒以内に応答しません").arg(answerWithin.count() / 1000.0));
        }
        const ssize_t written =
            ::send(socket.fd(), greeting.constData() + sent, std::size_t(greeting.size() - sent), MSG_NOSIGNAL);
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return unanswered.becauseOfSystem(errno);
        }
        sent += written > 0 ? written : 0;
    }
    QByteArray answer;
    while (!answer.contains("\r\n")) {
        if (!waitUntil(socket.fd(), POLLIN, deadline)) {
            return unanswered.because(QStringLiteral("%1 秒以内に応答しません").arg(answerWithin.count() / 1000.0));
        }
        char bytes[256];
        const ssize_t got = ::recv(socket.fd(), bytes, sizeof bytes, 0);
        if (got == 0) {
            return unanswered.because(QStringLiteral("接続を切られました"));
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            return unanswered.becauseOfSystem(errno);
        }
        answer.append(bytes, int(got > 0 ? got : 0));
        if (answer.size() > 4096) {
            break; // a greeting answer is one short line; this is no D-Bus daemon
        }
    }
    if (!answer.startsWith("OK ") && !answer.startsWith("REJECTED") && !answer.startsWith("ERROR")) {
        return unanswered.because(QStringLiteral("D-Bus の応答ではありません"));
    }
    return std::nullopt;
}

} // namespace

// The first unix: entry of the address decides, as libdbus takes the first that connects.
std::optional<Failure> whySilent(const QString& address, std::chrono::milliseconds answerWithin, const QString& busName)
{
    const auto deadline = std::chrono::steady_clock::now() + answerWithin;
    const Unanswered unanswered{QStringLiteral("%1 %2 に接続できません").arg(busName, address), address.toStdString()};
    std::optional<Failure> problem = unanswered.because(QStringLiteral("この形式のアドレスには対応していません"));
    for (const QByteArray& entry : address.toUtf8().split(';')) {
        if (!entry.startsWith("unix:")) {
            continue;
        }
        problem = greet(entry, deadline, answerWithin, unanswered);
        if (!problem) {
            return std::nullopt;
        }
    }
    return problem;
}

QString address()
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

} // namespace session_bus
