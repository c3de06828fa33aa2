// A second start handing its wishes to the running recorder: the message, the socket between them, and what the
// running one does with a request.

#include "app/instance_handover.h"
#include "app/main_window.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "support/app_window.h"
#include "support/fake_clock.h"
#include "support/settings_fixture.h"
#include "support/silent_player.h"
#include "support/test_support.h"

#include <QCheckBox>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using instance_handover::Request;

namespace {

// A request whose deadline, a moment after the steady clock began, has passed long ago.
QByteArray validMessage(const QByteArray& fields = {})
{
    return "kelbaru-recorder handover 1\nuntil 1000\n" + fields + "\n";
}

// handOver runs on a thread of its own: it blocks, and the server it talks to answers from this thread's event loop.
class HandOverThread
{
public:
    // The path, the request and the limit are captured by value, so the thread never reads the
    // caller's arguments after the constructor has returned.
    HandOverThread(const QString& socketPath, const Request& request, std::chrono::milliseconds limit)
        : m_thread([this, socketPath, request, limit] {
            const Expected<void, Failure> result = instance_handover::handOver(socketPath, request, limit);
            m_error = result ? QString() : QString::fromStdString(result.error().text);
            m_where = result ? QString() : QString::fromStdString(result.error().where);
            // Stored last: once done() gives true, both strings are written and can be read from
            // the test's thread without a lock.
            m_done = true;
        })
    {
    }
    // Blocks until handOver returns. When a check fails and leaves the test early, the event loop
    // no longer runs the server, so the wait then lasts until handOver gives up by itself.
    ~HandOverThread() { m_thread.join(); }

    bool done() const { return m_done; }
    // Empty when handed over. Only once done.
    QString error() const { return m_error; }
    // Empty when handed over, and like error() to be read only once done.
    QString where() const { return m_where; }

private:
    QString m_error;
    QString m_where;
    std::atomic<bool> m_done{false};
    // Must stay the last member: members are initialised in order of declaration, and the thread
    // writes to the three above as soon as it starts.
    std::thread m_thread;
};

// A socket file bound and never listened on: what a crashed recorder's socket is to a client. The descriptor, which
// the caller closes (the file stays).
int bindStale(const QString& path)
{
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The address was zeroed first, so the copied name is followed by the zero byte that ends it.
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    // bind is what creates the socket file. It is not tried without a descriptor, and either
    // failure ends the whole test program, since the tests that call this mean nothing without the
    // file.
    if (descriptor < 0 || ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        qFatal("cannot bind a socket at %s", qPrintable(path));
    }
    return descriptor;
}

} // namespace

class TestInstanceHandover : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void encodedRequestParsesBack_data();
    void encodedRequestParsesBack();
    void handsOverToTheServer();
    void secondStartGivesUp_data();
    void secondStartGivesUp();
    void serverDropsHostileClients_data();
    void serverDropsHostileClients();
    void serverTurnsAwayClientsBeyondItsLimit();
    void socketIsTheUsersAloneAndReplacesAStaleOne();
    void requestIsCarriedOut_data();
    void requestIsCarriedOut();
    void programmeIsKeptWhileReserved();

private:
    testsupport::AppWindow makeWindow();

    // Shared by the windows of all rows. No test here moves it, so each window starts at the same
    // Monday, 05:00.
    testsupport::FakeClock m_clock{testsupport::localMoment(2026, 12, 14, 5, 0)}; // a Monday
};

// The valid rows keep the deadline that has long passed: parsing judges only the form of the
// message. That it came too late is for the server to find, in the row "too late" further down.
void TestInstanceHandover::parse_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QList<int>>("programmes");
    QTest::addColumn<bool>("reserve");
    QTest::addColumn<QString>("reason"); // part of the refusal

    QTest::newRow("window only") << validMessage() << true << QList<int>() << false << QString();
    // The order 4, 2, 10 must come through unsorted, because carryOut chooses the first programme
    // and only marks the others.
    QTest::newRow("programmes and reserve")
        << validMessage("programme 4,2,10\nreserve\n") << true << QList<int>{4, 2, 10} << true << QString();
    QTest::newRow("fields in any order") << QByteArray("kelbaru-recorder handover 1\nreserve\nprogramme 7\nuntil 5\n\n")
                                         << true << QList<int>{7} << true << QString();

    // Fills the columns that parse() does not look at when a message is refused.
    const auto refused = [](const char* name, const QByteArray& message, const QString& reason) {
        QTest::newRow(name) << message << false << QList<int>() << false << reason;
    };
    refused("empty", QByteArray(), "途中で切れています");
    refused("truncated in a line", QByteArray("kelbaru-recorder handover 1\nunt"), "途中で切れています");
    // Only the final newline is gone: both lines are whole, but the blank line that ends the
    // message is missing.
    refused("truncated before the end", validMessage().chopped(1), "途中で切れています");
    // 5053 bytes with a proper end. The long line is also an unknown field, so the expected reason
    // shows that the length is judged before the fields are.
    refused("oversize", validMessage("programme 1\n" + QByteArray(5000, 'x') + "\n"), "長すぎます");
    // One byte over the limit and no newline at all: this must be called too long, not truncated.
    refused("oversize without an end", QByteArray(instance_handover::messageLimit + 1, 'a'), "長すぎます");
    refused("data after the end", validMessage() + "reserve\n", "余分なデータ");
    refused("binary bytes", validMessage("programme 1\x01\n"), "文字でないバイト");
    // The full-width digit is three bytes outside ASCII. It is refused as a byte, before anything
    // could read it as the number 4.
    refused("UTF-8", validMessage("programme ４\n"), "文字でないバイト");
    // Lines end with a bare newline; a carriage return is not quietly dropped.
    refused("carriage return", QByteArray("kelbaru-recorder handover 1\r\nuntil 1\r\n\r\n"), "文字でないバイト");
    refused("other version", QByteArray("kelbaru-recorder handover 2\nuntil 1\n\n"), "1 行目");
    refused("garbage", QByteArray("GET / HTTP/1.0\n\n"), "1 行目");
    refused("no deadline", QByteArray("kelbaru-recorder handover 1\nreserve\n\n"), "期限（until）の行がありません");
    refused("unknown field", validMessage("record-now\n"), "3 行目「record-now」: 知らない項目です");
    refused("reserve with a value", validMessage("reserve yes\n"), "知らない項目です");
    refused("field twice", validMessage("reserve\nreserve\n"), "同じ項目が二度あります");
    refused("programme 0", validMessage("programme 0\n"), "「0」 は 1〜10 ではありません");
    refused("programme 11", validMessage("programme 11\n"), "「11」 は 1〜10 ではありません");
    // From here the numbers are judged as written. A usual integer conversion would take "+4" and
    // "04" as 4 and " 2" as 2; only the plain form that encode writes is let through.
    refused("programme with a sign", validMessage("programme +4\n"), "「+4」 は 1〜10 ではありません");
    refused("programme negative", validMessage("programme -1\n"), "「-1」 は 1〜10 ではありません");
    refused("programme leading zero", validMessage("programme 04\n"), "「04」 は 1〜10 ではありません");
    // Twenty digits do not fit in 64 bits; the number must be refused, not wrapped round into some
    // programme.
    refused("programme huge", validMessage("programme 99999999999999999999\n"), "は 1〜10 ではありません");
    refused("programme empty", validMessage("programme \n"), "「」 は 1〜10 ではありません");
    refused("programme empty item", validMessage("programme 1,,2\n"), "「」 は 1〜10 ではありません");
    refused("programme spaced", validMessage("programme 1, 2\n"), "「 2」 は 1〜10 ではありません");
    refused("programme twice in the list", validMessage("programme 3,3\n"), "番組 3 が二度あります");
    refused("deadline not a number", QByteArray("kelbaru-recorder handover 1\nuntil soon\n\n"),
            "期限が数ではありません");
    // Nineteen digits that would still fit in a signed 64-bit number (its maximum is
    // 9223372036854775807). The refusal therefore cannot rest on the conversion overflowing; the
    // bound is tighter than that.
    refused("deadline too long", QByteArray("kelbaru-recorder handover 1\nuntil 1234567890123456789\n\n"),
            "期限が数ではありません");
}

void TestInstanceHandover::parse()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, valid);
    QFETCH(QList<int>, programmes);
    QFETCH(bool, reserve);
    QFETCH(QString, reason);

    const Expected<Request, Failure> request = instance_handover::parse(message);
    QCOMPARE(request.ok(), valid);
    if (valid) {
        QCOMPARE(request.value().programmes, programmes);
        QCOMPARE(request.value().reserve, reserve);
    } else {
        const QString text = QString::fromStdString(request.error().text);
        QVERIFY2(text.contains(reason), qPrintable(text));
        // The place is named apart, and the sentence names it too.
        const QString where = QString::fromStdString(request.error().where);
        QVERIFY(!where.isEmpty());
        // Either the text begins with the place, such as a line of the message, or the place is
        // the request as a whole, which the text need not begin with.
        QVERIFY2(text.startsWith(where) || where == QStringLiteral("二つ目の起動からの依頼"), qPrintable(where));
    }
}

void TestInstanceHandover::encodedRequestParsesBack_data()
{
    QTest::addColumn<QList<int>>("programmes");
    QTest::addColumn<bool>("reserve");

    QTest::newRow("window only") << QList<int>() << false;
    QTest::newRow("reserve") << QList<int>() << true;
    QTest::newRow("one programme") << QList<int>{10} << false;
    // Out of order on purpose: an encoder that sorted the list would change which programme comes
    // first, and so which one is chosen.
    QTest::newRow("all ten and reserve") << QList<int>{3, 1, 2, 4, 5, 6, 7, 8, 9, 10} << true;
}

void TestInstanceHandover::encodedRequestParsesBack()
{
    QFETCH(QList<int>, programmes);
    QFETCH(bool, reserve);

    Request sent;
    sent.programmes = programmes;
    sent.reserve = reserve;
    // Compared exactly at the end, so the text form must not lose a single millisecond.
    sent.until = std::chrono::steady_clock::time_point(123456789ms);
    const QByteArray message = instance_handover::encode(sent);
    QVERIFY(instance_handover::complete(message));
    // The last newline alone decides whether a message is complete; a reader that stopped one byte
    // early would get a message that parse refuses as truncated.
    QVERIFY(!instance_handover::complete(message.chopped(1)));
    const Expected<Request, Failure> received = instance_handover::parse(message);
    QVERIFY2(received, received ? "" : received.error().text.c_str());
    QCOMPARE(received.value().programmes, programmes);
    QCOMPARE(received.value().reserve, reserve);
    QVERIFY(received.value().until == sent.until);
}

void TestInstanceHandover::handsOverToTheServer()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("handover.socket"));
    std::optional<Request> carried;
    QStringList refusals;
    instance_handover::Server server(
        [&carried](const Request& request) { carried = request; },
        [&refusals](const Failure& reason) { refusals << QString::fromStdString(reason.text); });
    QVERIFY(server.listen(path));

    Request request;
    request.programmes = {4, 9};
    request.reserve = true;
    // Made after the server is listening, so that there is something to connect to, and declared
    // after it, so that the thread is joined before the server is destroyed.
    const HandOverThread second(path, request, 30s);
    // The waiting itself runs the event loop in which the server accepts, reads and answers.
    // Joining the thread here instead would keep the server from ever answering.
    QTRY_VERIFY_WITH_TIMEOUT(second.done(), 30000);
    QCOMPARE(second.error(), QString());
    // Not waited for: by the time the second start hears that it succeeded, the request must
    // already have been passed on.
    QVERIFY(carried);
    QCOMPARE(carried->programmes, (QList<int>{4, 9}));
    QVERIFY(carried->reserve);
    QCOMPARE(refusals, QStringList());
}

void TestInstanceHandover::secondStartGivesUp_data()
{
    QTest::addColumn<QString>("running"); // what listens at the socket
    QTest::addColumn<QString>("reason");

    // Accepts and never answers, as a recorder that is stopped or hangs.
    QTest::newRow("no answer") << "silent"
                               << "秒待っても応えがありません";
    // A recorder that was not started yet, or crashed and left its socket.
    QTest::newRow("nothing listens") << "nothing"
                                     << "に接続できません";
    // The file is there but connecting to it is refused. The user gets the same sentence as when
    // there is no file.
    QTest::newRow("stale socket") << "stale"
                                  << "に接続できません";
    QTest::newRow("refuses") << "refusing"
                             << "断られました";
}

void TestInstanceHandover::secondStartGivesUp()
{
    QFETCH(QString, running);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("handover.socket"));
    QLocalServer server;
    // Stays -1 in the rows without a stale socket, which have nothing to close.
    int stale = -1;
    if (running == QLatin1String("silent") || running == QLatin1String("refusing")) {
        QVERIFY(server.listen(path));
    } else if (running == QLatin1String("stale")) {
        stale = bindStale(path);
    }
    // Takes the descriptor by value, so it has to come after the assignment above. Being declared
    // before the thread object, it also closes the descriptor only after the thread is joined.
    const auto closeStale = qScopeGuard([stale] {
        if (stale >= 0) {
            ::close(stale);
        }
    });
    // A recorder of another version, which takes the message for garbage.
    connect(&server, &QLocalServer::newConnection, &server, [&server, running] {
        // The connection belongs to the server and stays open. In the silent row nothing is
        // written to it or closed, so only the second start's own limit can end the wait.
        QLocalSocket* client = server.nextPendingConnection();
        if (running == QLatin1String("refusing")) {
            client->write(instance_handover::refusedAnswer);
        }
    });

    Request request;
    request.programmes = {2};
    // Short, because the silent row has to sit through all of it. The 30 seconds below only bound
    // a slow machine.
    const HandOverThread second(path, request, 1500ms);
    QTRY_VERIFY_WITH_TIMEOUT(second.done(), 30000);
    QVERIFY2(second.error().startsWith(QStringLiteral("動いている方に渡せませんでした: ")), qPrintable(second.error()));
    QCOMPARE(second.where(), path);
    QVERIFY2(second.error().contains(reason), qPrintable(second.error()));
}

// A client that never completes its message is dropped without a word when its time is up. One
// whose message is complete or too long is told that it is refused, and the reason goes to the
// recorder.
void TestInstanceHandover::serverDropsHostileClients_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("answer"); // empty: dropped without one
    QTest::addColumn<QString>("refusal"); // part of the reason it gives, when it gives one

    QTest::newRow("says nothing") << QByteArray() << QByteArray() << QString();
    QTest::newRow("stops halfway") << QByteArray("kelbaru-recorder handover 1\nunt") << QByteArray() << QString();
    QTest::newRow("oversize") << QByteArray(100000, 'a') << QByteArray(instance_handover::refusedAnswer)
                              << "長すぎます";
    // Ends with a blank line, so it counts as complete and is refused for its bytes, not dropped
    // for taking too long.
    QTest::newRow("garbage") << QByteArray("\x16\x03\x01\n\n") << QByteArray(instance_handover::refusedAnswer)
                             << "文字でないバイト";
    // Its deadline has passed as well, yet the number is the reason given: the message is parsed
    // before its deadline is looked at.
    QTest::newRow("bad number") << validMessage("programme 11\n") << QByteArray(instance_handover::refusedAnswer)
                                << "は 1〜10 ではありません";
    // A second start that gave up before the recorder got to it (a recorder stopped and resumed).
    QTest::newRow("too late") << validMessage("reserve\n") << QByteArray(instance_handover::refusedAnswer)
                              << "二つ目の起動はもう待っていませんでした";
}

void TestInstanceHandover::serverDropsHostileClients()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, answer);
    QFETCH(QString, refusal);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("handover.socket"));
    bool carried = false;
    QStringList refusals;
    // The 200 ms are how long a client may take to complete its message; they keep the two rows
    // without an answer quick.
    instance_handover::Server server(
        [&carried](const Request&) { carried = true; },
        [&refusals](const Failure& reason) { refusals << QString::fromStdString(reason.text); }, 200ms);
    QVERIFY(server.listen(path));

    QLocalSocket client;
    client.connectToServer(path);
    // Connected means only that the system has queued the connection. The server takes it up
    // later, once the event loop runs.
    QVERIFY(client.waitForConnected(10000));
    client.write(sent);
    QByteArray received;
    connect(&client, &QLocalSocket::readyRead, &client, [&] { received += client.readAll(); });
    // The server ends it, with or without an answer; this thread's event loop runs the server meanwhile.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QLocalSocket::UnconnectedState, 30000);
    // Picks up what may have arrived together with the disconnection, after the last readyRead was
    // handled.
    received += client.readAll();
    QCOMPARE(received, answer);
    QVERIFY(!carried);
    if (refusal.isEmpty()) {
        QCOMPARE(refusals, QStringList());
    } else {
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(refusals.front().contains(refusal), qPrintable(refusals.front()));
    }
}

void TestInstanceHandover::serverTurnsAwayClientsBeyondItsLimit()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("handover.socket"));
    int carried = 0;
    // With an hour to complete a message, no idle client is dropped for its silence during the
    // test, so a freed place can only come from a client that leaves.
    instance_handover::Server server([&carried](const Request&) { ++carried; }, [](const Failure&) {}, 1h);
    QVERIFY(server.listen(path));

    // Clients that connect and say nothing hold their places for the whole hour.
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < instance_handover::Server::clientsAtOnce; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(path);
        QVERIFY(idle.back()->waitForConnected(10000));
    }
    // Connects after the others have filled all the places, so this is the one to be turned away.
    QLocalSocket oneMore;
    oneMore.connectToServer(path);
    QVERIFY(oneMore.waitForConnected(10000));
    QTRY_COMPARE_WITH_TIMEOUT(oneMore.state(), QLocalSocket::UnconnectedState, 30000);
    // The newcomer is the one sent off; those already connected are not pushed out to make room
    // for it.
    for (const auto& client : idle) {
        QCOMPARE(client->state(), QLocalSocket::ConnectedState);
    }

    // Once one of them goes, a second start gets through again.
    idle.front()->disconnectFromServer();
    idle.erase(idle.begin());
    Request request;
    const HandOverThread second(path, request, 30s);
    QTRY_VERIFY_WITH_TIMEOUT(second.done(), 30000);
    QCOMPARE(second.error(), QString());
    // Neither the silent clients nor the one turned away led to a request; only the real second
    // start did.
    QCOMPARE(carried, 1);
}

void TestInstanceHandover::socketIsTheUsersAloneAndReplacesAStaleOne()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("handover.socket"));
    // What a recorder that crashed leaves: a socket file that nobody listens on.
    ::close(bindStale(path));
    // Closing the descriptor does not remove the file. Without the file the server would have
    // nothing to replace, and the test would pass for the wrong reason.
    QVERIFY(QFile::exists(path));

    bool carried = false;
    instance_handover::Server server([&carried](const Request&) { carried = true; }, [](const Failure&) {});
    const Expected<void, Failure> listening = server.listen(path);
    QVERIFY2(listening, listening ? "" : listening.error().text.c_str());
    struct stat status = {};
    // lstat does not follow links, so a symbolic link at the path would fail the next check even
    // if it led to a socket.
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
    QVERIFY(S_ISSOCK(status.st_mode));
    // 0077 covers all rights of the group and of others: mode 0700 leaves 0, while 0755 would
    // leave 055 and fail.
    QCOMPARE(status.st_mode & 0077, 0u);

    // A whole handover shows that the path now leads to this server and no longer to the dead
    // socket.
    const HandOverThread second(path, Request{}, 30s);
    QTRY_VERIFY_WITH_TIMEOUT(second.done(), 30000);
    QCOMPARE(second.error(), QString());
    QVERIFY(carried);
}

// A fresh window each time, so no row sees the programme, marks or reservation left by another.
// With this settings file it starts on programme 1 with nothing reserved.
testsupport::AppWindow TestInstanceHandover::makeWindow()
{
    return testsupport::AppWindow(testsupport::loadFixture(QStringLiteral("window_clean.ini")), m_clock);
}

void TestInstanceHandover::requestIsCarriedOut_data()
{
    QTest::addColumn<QString>("before"); // how the window is: shown, minimised or hidden
    QTest::addColumn<QList<int>>("programmes");
    QTest::addColumn<bool>("reserve");
    QTest::addColumn<QString>("said"); // the log's line about it

    QTest::newRow("minimised, window only")
        << "minimised" << QList<int>() << false << "もう一度起動されたので、動いているこちらに引き継ぎました";
    QTest::newRow("hidden, window only") << "hidden" << QList<int>() << false
                                         << "もう一度起動されたので、動いているこちらに引き継ぎました";
    // The log names the wishes as options of the command line, in the order given; a request with
    // none, as above, gets the sentence without brackets.
    QTest::newRow("programmes") << "shown" << QList<int>{4, 2} << false << "引き継ぎました（--programme 4,2）";
    QTest::newRow("programme and reserve")
        << "minimised" << QList<int>{4} << true << "引き継ぎました（--programme 4 --reserve）";
}

void TestInstanceHandover::requestIsCarriedOut()
{
    QFETCH(QString, before);
    QFETCH(QList<int>, programmes);
    QFETCH(bool, reserve);
    QFETCH(QString, said);

    const auto window = makeWindow();
    if (before == QLatin1String("minimised")) {
        window->showMinimized();
    } else if (before == QLatin1String("shown")) {
        window->show();
    }
    // To Qt a minimised window still counts as visible, so only the hidden row, where the window
    // was never shown, expects false.
    QCOMPARE(window->isVisible(), before != QLatin1String("hidden"));

    Request request;
    request.programmes = programmes;
    request.reserve = reserve;
    // Called directly, without a socket: here only the effect of a request on the window and the
    // recorder is tested.
    instance_handover::carryOut(request, window.app());

    QVERIFY(window->isVisible());
    QVERIFY(!(window->windowState() & Qt::WindowMinimized));
    // For {4, 2} programme 4 is chosen and 2 is marked. An empty list leaves the window on
    // programme 1, where it started.
    const int chosen = programmes.isEmpty() ? 1 : programmes.front();
    QCOMPARE(window.app().core().currentSlot(), chosen);
    // The programme buttons are numbered from btn11, so programme 4 is btn14.
    QVERIFY(window->findChild<QRadioButton*>(QStringLiteral("btn%1").arg(10 + chosen))->isChecked());
    std::set<int> marked;
    // mid(1) of an empty or one-item list is empty, so those rows expect no marks at all.
    for (const int slot : programmes.mid(1)) {
        marked.insert(slot);
        QVERIFY(window->findChild<QCheckBox*>(QStringLiteral("mark%1").arg(slot))->isChecked());
    }
    QCOMPARE(window.app().core().markedSlots(), marked);
    QCOMPARE(window.app().reserved(), reserve);
    QCOMPARE(window->findChild<QPushButton*>(QStringLiteral("btn6"))->isChecked(), reserve);
    // Waited for, since the line may reach the window only after carryOut has returned. It must
    // appear exactly once.
    QTRY_VERIFY2(window.allLines().filter(said).size() == 1, qPrintable(window.allLines().join(QLatin1Char('\n'))));
    if (!programmes.isEmpty()) {
        QTRY_VERIFY(window.allLines().filter(QStringLiteral("この番組の次の放送: ")).size() == 1);
    }
}

void TestInstanceHandover::programmeIsKeptWhileReserved()
{
    const auto window = makeWindow();
    window->show();
    // Switched on before the request comes: a running reservation is what makes carryOut leave the
    // programme alone.
    testsupport::turnReservationOn(*window);
    QVERIFY(window.app().reserved());

    Request request;
    request.programmes = {4, 2};
    instance_handover::carryOut(request, window.app());

    // Neither half of {4, 2} is applied: 4 is not chosen and 2 is not marked, so the reservation
    // goes on for programme 1.
    QCOMPARE(window.app().core().currentSlot(), 1);
    QCOMPARE(window.app().core().markedSlots(), std::set<int>());
    // A request without reserve does not switch off a reservation that is already on.
    QVERIFY(window.app().reserved());
    QTRY_VERIFY2(
        !window.allLines().filter(QStringLiteral("予約中なので番組は変えませんでした（--programme 4,2）")).isEmpty(),
        qPrintable(window.allLines().join(QLatin1Char('\n'))));
    // The handover is logged all the same. This is not waited for, so the line has to be there by
    // the time the one above has arrived.
    QVERIFY(!window.allLines().filter(QStringLiteral("引き継ぎました（--programme 4,2）")).isEmpty());
}

// Supplies the application object and the event loop that the windows, the local sockets and the
// QTRY checks need.
QTEST_MAIN(TestInstanceHandover)
#include "tst_instance_handover.moc"
