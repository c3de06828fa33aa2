#include "app/instance_handover.h"

#include "app/recorder_app.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace instance_handover {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char header[] = "kelbaru-recorder handover 1";

QString programmeList(const QList<int>& programmes)
{
    QStringList numbers;
    for (const int slot : programmes) {
        numbers << QString::number(slot);
    }
    return numbers.join(QLatin1Char(','));
}

// Digits only, without a sign, spaces or leading zeros, so that one number has one spelling.
std::optional<qint64> number(const QByteArray& text, int maxDigits)
{
    if (text.isEmpty() || text.size() > maxDigits || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    return text.toLongLong();
}

// A line of the message as a log line may quote it: printable ASCII already, and not too long.
QString quoted(const QByteArray& line)
{
    return QStringLiteral("「%1」").arg(QString::fromLatin1(line.left(40))
                                        + (line.size() > 40 ? QStringLiteral("…") : QString()));
}

} // namespace

QByteArray encode(const Request& request)
{
    QByteArray message = QByteArray(header) + '\n';
    message += "until "
        + QByteArray::number(static_cast<qint64>(
            std::chrono::duration_cast<milliseconds>(request.until.time_since_epoch()).count()))
        + '\n';
    if (!request.programmes.isEmpty()) {
        message += "programme " + programmeList(request.programmes).toLatin1() + '\n';
    }
    if (request.reserve) {
        message += "reserve\n";
    }
    return message + '\n';
}

bool complete(const QByteArray& received)
{
    return received.size() > messageLimit || received.contains("\n\n");
}

Expected<Request, Failure> parse(const QByteArray& message)
{
    // Where a reason names no line, it is about the message as a whole.
    const auto refused = [](const QString& text, const QString& where = QStringLiteral("二つ目の起動からの依頼")) {
        return Failure{text.toStdString(), where.toStdString()};
    };
    if (message.size() > messageLimit) {
        return refused(QStringLiteral("長すぎます（%1 バイト、上限 %2 バイト）").arg(message.size()).arg(messageLimit));
    }
    for (const char c : message) {
        if ((c < 0x20 || c > 0x7e) && c != '\n') {
            return refused(QStringLiteral("文字でないバイトがあります"));
        }
    }
    const int end = message.indexOf("\n\n");
    if (end < 0) {
        return refused(QStringLiteral("途中で切れています（終わりの空行がありません）"));
    }
    if (end + 2 != message.size()) {
        return refused(QStringLiteral("終わりの空行のあとに余分なデータがあります"));
    }
    const QList<QByteArray> lines = message.left(end).split('\n');
    if (lines.front() != header) {
        return refused(QStringLiteral("1 行目が %1 ではなく %2 です（別の版のケルバRecorder かもしれません）")
                           .arg(quoted(header), quoted(lines.front())),
                       QStringLiteral("1 行目"));
    }
    Request request;
    bool hasUntil = false;
    QSet<QByteArray> seen;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const int space = line.indexOf(' ');
        const QByteArray field = space < 0 ? line : line.left(space);
        const QByteArray value = space < 0 ? QByteArray() : line.mid(space + 1);
        const QString where = QStringLiteral("%1 行目%2").arg(i + 1).arg(quoted(line));
        if (seen.contains(field)) {
            return refused(where + QStringLiteral(": 同じ項目が二度あります"), where);
        }
        seen.insert(field);
        if (field == "until") {
            // Eighteen digits hold any moment of the steady clock in milliseconds, and never overflow.
            const std::optional<qint64> moment = number(value, 18);
            if (!moment) {
                return refused(where + QStringLiteral(": 期限が数ではありません"), where);
            }
            request.until = steady_clock::time_point(milliseconds(*moment));
            hasUntil = true;
        } else if (field == "programme") {
            for (const QByteArray& item : value.split(',')) {
                const std::optional<qint64> slot = number(item, 2);
                if (!slot || *slot < 1 || *slot > 10) {
                    return refused(where + QStringLiteral(": %1 は 1〜10 ではありません").arg(quoted(item)), where);
                }
                if (request.programmes.contains(static_cast<int>(*slot))) {
                    return refused(where + QStringLiteral(": 番組 %1 が二度あります").arg(*slot), where);
                }
                request.programmes << static_cast<int>(*slot);
            }
        } else if (field == "reserve" && space < 0) {
            request.reserve = true;
        } else {
            return refused(where + QStringLiteral(": 知らない項目です"), where);
        }
    }
    if (!hasUntil) {
        return refused(QStringLiteral("期限（until）の行がありません"));
    }
    return request;
}

Expected<void, Failure> handOver(const QString& socketPath, Request request, std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit.count());
    request.until = steady_clock::now() + limit;
    const auto remaining = [&deadline] { return static_cast<int>(qMax<qint64>(deadline.remainingTime(), 0)); };
    const QString notHandedOver = QStringLiteral("動いている方に渡せませんでした: ");
    const auto failed = [&socketPath, &notHandedOver](const QString& why) {
        return Failure{(notHandedOver + why).toStdString(), socketPath.toStdString()};
    };

    QLocalSocket socket;
    for (;;) {
        // Ours alone: a socket someone else put in our folder would take the request and answer in our name.
        struct stat status = {};
        if (::lstat(QFile::encodeName(socketPath).constData(), &status) == 0
            && (!S_ISSOCK(status.st_mode) || status.st_uid != ::getuid())) {
            return failed(QStringLiteral("%1 は自分のソケットではありません").arg(socketPath));
        }
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(remaining())) {
            break;
        }
        // Not there yet or refused: the running recorder may be starting, and listens once its window is made.
        const bool notYet = socket.error() == QLocalSocket::ServerNotFoundError
            || socket.error() == QLocalSocket::ConnectionRefusedError;
        const QString why = socket.errorString();
        socket.abort();
        if (!notYet || deadline.hasExpired()) {
            return failed(QStringLiteral("ソケット %1 に接続できません（%2）").arg(socketPath, why));
        }
        QThread::msleep(static_cast<unsigned long>(qMin(100, remaining())));
    }
    const Failure noAnswer = failed(QStringLiteral("%1 秒待っても応えがありません")
                                        .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    socket.write(encode(request));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(remaining())) {
            return noAnswer;
        }
    }
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (!socket.waitForReadyRead(remaining())) {
            return noAnswer;
        }
        answer += socket.read(64);
        if (answer.size() > 64) {
            break;
        }
    }
    if (answer != acceptedAnswer) {
        return failed(QStringLiteral("断られました"));
    }
    return {};
}

Server::Server(Handler onRequest, Refusal onRefusal, std::chrono::milliseconds clientLimit, QObject* parent)
    : QObject(parent)
    , m_onRequest(std::move(onRequest))
    , m_onRefusal(std::move(onRefusal))
    , m_clientLimit(clientLimit)
    , m_server(new QLocalServer(this))
{
    // Readable and writable by the user alone, from the moment the socket has its name.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &Server::takeClients);
}

Server::~Server()
{
    // Its clients first, while the count they keep is still there.
    delete m_server;
}

Expected<void, Failure> Server::listen(const QString& socketPath)
{
    // Whatever is at the path was left by an earlier holder of the lock, which we hold now.
    QLocalServer::removeServer(socketPath);
    if (!m_server->listen(socketPath)) {
        return Failure{QStringLiteral("二つ目の起動を受け付けるソケット %1 "
                                      "を作れません（%2）。もう一度起動すると、画面は前に出ずに止められます")
                           .arg(socketPath, m_server->errorString())
                           .toStdString(),
                       socketPath.toStdString()};
    }
    return {};
}

void Server::takeClients()
{
    while (QLocalSocket* client = m_server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        if (m_clients >= clientsAtOnce) {
            client->abort();
            client->deleteLater();
            continue;
        }
        ++m_clients;
        connect(client, &QObject::destroyed, this, [this] { --m_clients; });
        // A client that says nothing, or stops halfway, is dropped; the window never waits for it.
        QTimer::singleShot(m_clientLimit, client, [client] {
            client->abort();
            client->deleteLater();
        });
        connect(client, &QLocalSocket::readyRead, this, [this, client] { read(client); });
        read(client);
    }
}

void Server::read(QLocalSocket* client)
{
    // What a client sent so far; never more than one byte over the limit is read.
    QByteArray received = client->property("received").toByteArray();
    received += client->read(messageLimit + 1 - received.size());
    client->setProperty("received", received);
    if (!complete(received)) {
        return;
    }
    disconnect(client, &QLocalSocket::readyRead, this, nullptr);
    Expected<Request, Failure> request = parse(received);
    if (request && steady_clock::now() > request.value().until) {
        request = Failure{"届いたときには、二つ目の起動はもう待っていませんでした", "二つ目の起動からの依頼"};
    }
    if (!request) {
        answer(client, refusedAnswer);
        m_onRefusal(request.error());
        return;
    }
    m_onRequest(request.value());
    answer(client, acceptedAnswer);
}

void Server::answer(QLocalSocket* client, const char* text)
{
    client->write(text);
    // Closes once the answer is written; the client's time limit still ends a client that does not read it.
    client->disconnectFromServer();
}

Expected<void, Failure> passOn(const QString& settingsPath, const command_options::Options& options)
{
    Request request;
    request.programmes = options.programmes;
    request.reserve = options.reserve;
    return handOver(single_instance::handoverSocketPath(settingsPath, single_instance::defaultLockDirectory()), request,
                    answerLimit);
}

std::unique_ptr<Server> serve(const single_instance::Held& lock, RecorderApp& app)
{
    // Only the holder of the lock listens: its folder was found to be the user's own before the lock was taken, and
    // nobody else may replace the socket of the recorder that runs.
    if (!lock.lock || lock.handoverSocket.isEmpty()) {
        return nullptr;
    }
    auto server = std::make_unique<Server>([&app](const Request& request) { carryOut(request, app); },
                                           [&app](const Failure& reason) {
                                               app.appendLog(QStringLiteral("二つ目の起動からの依頼を断りました: ")
                                                             + QString::fromStdString(reason.text));
                                           });
    if (const Expected<void, Failure> listening = server->listen(lock.handoverSocket); !listening) {
        app.appendLog(QString::fromStdString(listening.error().text));
        return nullptr;
    }
    return server;
}

void carryOut(const Request& request, RecorderApp& app)
{
    app.bringForward();
    QStringList asked;
    if (!request.programmes.isEmpty()) {
        asked << QStringLiteral("--programme ") + programmeList(request.programmes);
    }
    if (request.reserve) {
        asked << QStringLiteral("--reserve");
    }
    app.appendLog(QStringLiteral("ケルバRecorder がもう一度起動されたので、動いているこちらに引き継ぎました")
                  + (asked.isEmpty() ? QString() : QStringLiteral("（%1）").arg(asked.join(QLatin1Char(' ')))));
    app.apply(request.programmes, request.reserve);
}

} // namespace instance_handover
