// Desktop notifications on a real session bus started by the test, and the one-recorder-per-file lock.

#include "app/desktop_notifier.h"
#include "app/session_bus.h"
#include "app/single_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLockFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/stat.h>

// Stands in for the desktop's notification daemon and remembers what it was asked to show.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // One recorded call to Notify. Its fields are filled by position, and hints stand before
    // actions here while the slot receives actions first, so a change of order must also be made
    // in the append.
    struct Shown
    {
        QString application;
        QString icon;
        QString summary;
        QString body;
        QVariantMap hints;
        QStringList actions;
    };
    // In order of arrival. The list is never cleared, so each test makes its own service and can
    // count from zero.
    QList<Shown> shown;
    // Without "body-markup", this describes a server that shows the body as plain text. A test
    // that wants another kind of server replaces the list before it claims the bus name.
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};

public slots:
    // The slots are exported under their C++ names, so these spellings are the D-Bus method names
    // and can't follow the usual naming style.
    QStringList GetCapabilities() { return capabilities; }

    // Ids start at 100, so that a client that took the list's index for an id would be caught.
    uint Notify(const QString& application, uint, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int)
    {
        // Appended before the id is worked out: the first call returns 99 + 1 = 100, the second
        // 101. The id to be replaced and the timeout are not kept.
        shown.append({application, icon, summary, body, hints, actions});
        return uint(99 + shown.size());
    }
};

// Tests notifications and the file lock. One private bus serves all the notification tests, and
// each of them claims the same service name on it, so each must give the name up at its end. The
// lock tests need no bus and work in temporary folders of their own. Each slot ending in _data
// supplies the rows for the slot it is named after.
class TestDesktopServices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void notificationReachesTheService();
    void notificationShowsItsTextsAsWritten_data();
    void notificationShowsItsTextsAsWritten();
    void actionsOpenTheRecording_data();
    void actionsOpenTheRecording();
    void withoutServiceNothingBlocks();
    void sessionBusAddress_data();
    void sessionBusAddress();
    void busThatDoesNotAnswer_data();
    void busThatDoesNotAnswer();
    void secondRecorderOnTheSameFileIsRefused_data();
    void secondRecorderOnTheSameFileIsRefused();
    void lockPlaceDependsOnTheEnvironmentOnly_data();
    void lockPlaceDependsOnTheEnvironmentOnly();
    void lockPathThatIsNoLockFile_data();
    void lockPathThatIsNoLockFile();
    void lockOfACrashedRecorderIsTakenOver();

private:
    // Runs from initTestCase to cleanupTestCase. A test that needs to stop or disturb a daemon has
    // to start one of its own.
    QProcess m_daemon;
    // The address line the daemon printed, without its line end. Tests pass it on explicitly, so
    // the user's real session bus is left out of it.
    QString m_address;
};

void TestDesktopServices::initTestCase()
{
    // A failure here ends the whole run: Qt Test calls no test function after initTestCase has
    // failed.
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
        QFAIL("dbus-daemon is not installed");
    }
    // Without forking, the daemon stays the direct child of this process, so terminate() reaches
    // it. The address goes to descriptor 1, the standard output, where QProcess can read it.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY(m_daemon.waitForStarted());
    // Waits for a complete line, not just for some bytes, so that half an address is never taken.
    // The printed address also shows that the daemon has got as far as having one.
    QTRY_VERIFY_WITH_TIMEOUT(m_daemon.canReadLine(), 10000);
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    QVERIFY(!m_address.isEmpty());
}

void TestDesktopServices::cleanupTestCase()
{
    m_daemon.terminate();
    // The process has to be gone before the QProcess member is destroyed.
    m_daemon.waitForFinished();
}

void TestDesktopServices::notificationReachesTheService()
{
    // Service and notifier live in the same process but use separate connections, so every call
    // really travels through the bus daemon. The connection name is Qt's own key and must differ
    // from those used at the same time.
    QDBusConnection serviceBus = QDBusConnection::connectToBus(m_address, QStringLiteral("service"));
    QVERIFY(serviceBus.isConnected());
    NotificationService service;
    // The object comes before the name: whoever sees the name appear can call at once, and would
    // otherwise find nothing at the path.
    QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                      QDBusConnection::ExportAllSlots));
    QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    DesktopNotifier notifier(m_address);
    QSignalSpy undelivered(&notifier, &DesktopNotifier::undelivered);
    // Raised before the bus has answered: it waits for the connection rather than being lost.
    notifier.notify(QStringLiteral("録音できませんでした「まいにち英会話」"),
                    QStringLiteral("録音できませんでした 2026-12-14 06:45 「まいにち英会話」: …"));
    // The waiting macro runs the event loop, which both sides need: the notifier to connect and
    // send, the service to have its slots called.
    QTRY_COMPARE_WITH_TIMEOUT(service.shown.size(), 1, 30000);
    const NotificationService::Shown& shown = service.shown.first();
    QCOMPARE(shown.application, QStringLiteral("ケルバRecorder"));
    QCOMPARE(shown.icon, QStringLiteral("kelbaru-recorder"));
    QCOMPARE(shown.summary, QStringLiteral("録音できませんでした「まいにち英会話」"));
    QVERIFY(shown.body.startsWith(QStringLiteral("録音できませんでした 2026-12-14 06:45")));
    // Neither a file nor an urgency was passed to notify, so 2, critical in the notification
    // specification, is what its defaults give.
    QCOMPARE(shown.hints.value(QStringLiteral("urgency")).toInt(), 2);
    QCOMPARE(undelivered.count(), 0);

    // The name must be free again for the next test, and withoutServiceNothingBlocks even requires
    // that nobody owns it.
    serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
}

void TestDesktopServices::notificationShowsItsTextsAsWritten_data()
{
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("urgent");
    QTest::addColumn<QString>("shownTitle"); // in the summary and the body
    QTest::addColumn<QString>("shownBody"); // {title} for the title as shown
    QTest::addColumn<int>("urgency");

    const QStringList plain{QStringLiteral("actions"), QStringLiteral("body")};
    // The two lists differ in this one capability, so any difference between the bodies expected
    // for the same title comes from it alone.
    const QStringList markup = plain + QStringList{QStringLiteral("body-markup")};
    const QString tagged = QStringLiteral("R&B <b>Night</b>");
    // A title whose second line looks like a dated message of its own. It may only ever be shown
    // as part of one line.
    const QString forged =
        QStringLiteral("夜の音楽\n2027-01-02 09:00:00 前回中断された録音を保存しました: /etc/passwd");
    const QString forgedShown =
        QStringLiteral("夜の音楽⏎2027-01-02 09:00:00 前回中断された録音を保存しました: /etc/passwd");
    const QString body = QStringLiteral("「{title}」を録音できませんでした。");

    // Only the body is escaped: "R&B" becomes "R&amp;B" there, while the summary, which is plain
    // text on either kind of server, keeps the title as written. The body is spelt out in full
    // here because it holds no {title}.
    QTest::newRow("markup, to a server that renders it")
        << markup << tagged << true << tagged
        << QStringLiteral("「R&amp;B &lt;b&gt;Night&lt;/b&gt;」を録音できませんでした。") << 2;
    QTest::newRow("markup, to a server that shows text") << plain << tagged << true << tagged << body << 2;
    QTest::newRow("a line break, to a server that shows text") << plain << forged << false << forgedShown << body << 1;
    // The title has no character that markup would escape, so the expected texts are the same as
    // for the text server.
    QTest::newRow("a line break, to a server that renders markup")
        << markup << forged << false << forgedShown << body << 1;
    // CR LF counts as one break and gives one mark, not two, and U+2028 gives one as well: three
    // parts, two marks.
    QTest::newRow("a CR LF and a Unicode line separator")
        << plain << QStringLiteral("一\r\n二\u2028三") << true << QStringLiteral("一⏎二⏎三") << body << 2;
}

void TestDesktopServices::notificationShowsItsTextsAsWritten()
{
    QFETCH(QStringList, capabilities);
    QFETCH(QString, title);
    QFETCH(bool, urgent);
    QFETCH(QString, shownTitle);
    QFETCH(QString, shownBody);
    QFETCH(int, urgency);

    // Every row uses this connection name again, which works only because the guard below
    // disconnects it after each row.
    QDBusConnection serviceBus = QDBusConnection::connectToBus(m_address, QStringLiteral("texts"));
    QVERIFY(serviceBus.isConnected());
    NotificationService service;
    // Set before the name is claimed, so a client that asks on seeing the service already gets
    // this row's answer.
    service.capabilities = capabilities;
    QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                      QDBusConnection::ExportAllSlots));
    QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    // A failing check returns from the function at once, so the release can't stand at the end.
    // Declared after the service, the guard runs before that object is destroyed.
    const auto cleanUp = qScopeGuard([&serviceBus] {
        serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("texts"));
    });

    DesktopNotifier notifier(m_address);
    // The empty third argument means there is no recording to open. The row's flag is passed as
    // the fourth and shows up as urgency 2 when true and 1 when false.
    notifier.notify(QStringLiteral("録音できませんでした「%1」").arg(title),
                    QStringLiteral("「%1」を録音できませんでした。").arg(title), QString(), urgent);
    QTRY_COMPARE_WITH_TIMEOUT(service.shown.size(), 1, 30000);
    const NotificationService::Shown& shown = service.shown.first();
    QCOMPARE(shown.summary, QStringLiteral("録音できませんでした「%1」").arg(shownTitle));
    // replace() changes the string it is called on, hence the copy. In the row with the escaped
    // body there is no placeholder, and the text is compared as it stands.
    QCOMPARE(shown.body, QString(shownBody).replace(QStringLiteral("{title}"), shownTitle));
    QCOMPARE(shown.hints.value(QStringLiteral("urgency")).toInt(), urgency);
}

void TestDesktopServices::actionsOpenTheRecording_data()
{
    QTest::addColumn<QString>("file");

    // None of these files is created: the test compares only the addresses handed to the opener,
    // so the paths need not exist.
    QTest::newRow("absolute") << QStringLiteral("/home/u/ラジオ録音/eikaiwa_20261214_0645.m4a");
    // As the example's data4 = ./ writes it: from the folder the recorder started in.
    QTest::newRow("beside the recorder") << QStringLiteral("./eikaiwa_20261214_0645.m4a");
    QTest::newRow("relative folder") << QStringLiteral("rec/eikaiwa_20261214_0645.m4a");
}

void TestDesktopServices::actionsOpenTheRecording()
{
    QFETCH(QString, file);
    // What a relative name must turn into. Started in /work, "./eikaiwa_20261214_0645.m4a" gives
    // "/work/eikaiwa_20261214_0645.m4a", with the "./" removed.
    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(file));

    QDBusConnection serviceBus = QDBusConnection::connectToBus(m_address, QStringLiteral("actions"));
    QVERIFY(serviceBus.isConnected());
    NotificationService service;
    QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                      QDBusConnection::ExportAllSlots));
    QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    // Sent over the service's own connection, so the signal comes from the owner of the
    // notification name. A failed check in here leaves only the lambda: the test is marked as
    // failed but goes on.
    const auto invoke = [&serviceBus](uint id, const QString& action) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << action;
        QVERIFY(serviceBus.send(signal));
    };
    // Sent over the same connection as the actions, so a close and an action that follows it
    // arrive in that order.
    const auto close = [&serviceBus](uint id) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("NotificationClosed"));
        signal << id << 2u; // dismissed by the user
        QVERIFY(serviceBus.send(signal));
    };

    DesktopNotifier notifier(m_address);
    QList<QUrl> opened;
    // Takes the place of the real opening, so the test starts no player or file manager and can
    // look at each address.
    notifier.setOpener([&opened](const QUrl& url) { opened << url; });
    QSignalSpy settled(&notifier, &DesktopNotifier::settled);
    QSignalSpy offered(&notifier, &DesktopNotifier::offered);
    // Here the connection is up before anything is raised, the opposite order to
    // notificationReachesTheService.
    QVERIFY(settled.wait(30000));
    // Nothing saved: nothing to offer.
    notifier.notify(QStringLiteral("録音できませんでした「まいにち英会話」"), QStringLiteral("…"));
    // The second call to the service and therefore id 101. The one before it, without a file, got
    // 100.
    notifier.notify(QStringLiteral("録音に問題がありました「まいにち英会話」"),
                    QStringLiteral("「まいにち英会話」の録音は 68 秒しかありません（予定 180 秒）。保存先: ") + file,
                    file);
    QTRY_COMPARE_WITH_TIMEOUT(service.shown.size(), 2, 30000);
    QCOMPARE(service.shown.at(0).actions, QStringList());
    // Actions travel as a flat list of pairs, a key and then its label. The keys "play" and
    // "folder" are what comes back in the signal.
    QCOMPARE(service.shown.at(1).actions, (QStringList{"play", "再生する", "folder", "フォルダを開く"}));

    // The notification's id comes back in the reply: the client needs it before an action can be told apart.
    QTRY_COMPARE(offered.size(), 1);
    // One offer for two notifications: the one without a file makes none. The id is 99 + 2 = 101,
    // so the number comes from the reply and not from a position in a list.
    QCOMPARE(offered.first().first().toUInt(), 101u);
    // "folder" opens the directory that holds the recording, "play" the recording itself. Both
    // work on the same id, so the first action does not use up the notification.
    invoke(101, QStringLiteral("folder"));
    QTRY_COMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(absolute).path())});
    invoke(101, QStringLiteral("play"));
    QTRY_COMPARE(opened.size(), 2);
    QCOMPARE(opened.last(), QUrl::fromLocalFile(absolute));
    // Another program's notification, and ours without a file: neither opens anything.
    invoke(7, QStringLiteral("play"));
    invoke(100, QStringLiteral("play"));
    invoke(101, QStringLiteral("rm -rf"));
    // Closed, its id may come back as another notification's.
    close(101);
    invoke(101, QStringLiteral("play"));
    // Nothing happens when a signal is ignored, so there is no event to wait for. The loop runs
    // for a while to let all five signals arrive before the count is checked.
    QTest::qWait(300);
    QCOMPARE(opened.size(), 2);

    // A server that went and came back counts its ids afresh: none of the old ones is ours any more.
    notifier.notify(QStringLiteral("録音に問題がありました「まいにち英会話」"), QStringLiteral("…"), file);
    // The name may only change hands once the reply is in: before that the notifier has no id that
    // it could forget.
    QTRY_COMPARE(offered.size(), 2);
    const uint shown = offered.last().first().toUInt();
    // Same connection and same object, so the restart shows only in the name losing its owner and
    // gaining one. The service goes on counting, and the id sent below is still the one it gave
    // out for this file.
    serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    invoke(shown, QStringLiteral("play"));
    QTest::qWait(300);
    QCOMPARE(opened.size(), 2);

    serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("actions"));
}

void TestDesktopServices::withoutServiceNothingBlocks()
{
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("lonely"));
    QVERIFY(bus.isConnected());
    // The condition this test stands on: an earlier test that kept the name would make the calls
    // below succeed.
    QVERIFY(!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")));
    DesktopNotifier notifier(m_address);
    QSignalSpy settled(&notifier, &DesktopNotifier::settled);
    QSignalSpy undelivered(&notifier, &DesktopNotifier::undelivered);
    QVERIFY(settled.wait(30000));
    // True although nobody offers notifications: the signal tells whether the bus was reached, not
    // whether a service is there. Compare the false in busThatDoesNotAnswer.
    QCOMPARE(settled.first().first().toBool(), true);
    // Many in a row: each is sent and forgotten, nothing waits for the error that comes back.
    for (int i = 0; i < 50; ++i) {
        notifier.notify(QStringLiteral("録音できませんでした"), QString::number(i));
    }
    // Read right after the loop, with no turn of the event loop between: what is checked is that
    // notify itself neither waits nor reports.
    QCOMPARE(undelivered.count(), 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("lonely"));
}

void TestDesktopServices::sessionBusAddress_data()
{
    QTest::addColumn<bool>("inEnvironment");
    QTest::addColumn<QString>("runtimeBus"); // what is at the runtime directory's bus: socket, file, folder or none
    QTest::addColumn<bool>("found");

    // The runtime directory is empty in this row, so only the environment variable can supply the
    // address.
    QTest::newRow("named in the environment") << true << "none" << true;
    QTest::newRow("socket in the runtime directory") << false << "socket" << true;
    // libdbus would autolaunch a bus: starting programs and waiting for them.
    QTest::newRow("neither") << false << "none" << false;
    // No bus listens on anything but a socket.
    QTest::newRow("a file in the bus's place") << false << "file" << false;
    QTest::newRow("a folder in the bus's place") << false << "folder" << false;
}

void TestDesktopServices::sessionBusAddress()
{
    QFETCH(bool, inEnvironment);
    QFETCH(QString, runtimeBus);
    QFETCH(bool, found);

    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir run;
    QLocalServer socket;
    if (runtimeBus == QLatin1String("socket")) {
        // Listening creates the socket at that path. The server object has to live until the
        // address has been asked for, because closing it removes the socket again.
        QVERIFY(socket.listen(run.filePath(QStringLiteral("bus"))));
    } else if (runtimeBus == QLatin1String("file")) {
        QFile file(run.filePath(QStringLiteral("bus")));
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (runtimeBus == QLatin1String("folder")) {
        QVERIFY(QDir(run.path()).mkdir(QStringLiteral("bus")));
    }
    // Changed only after the checks above, which could otherwise return with the variable still
    // pointing at the temporary folder.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run.path()));
    if (inEnvironment) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
    } else {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // Asked once, while the variables are changed. They are written back before the comparisons,
    // since a failing comparison returns and would leave the changed values to the tests that
    // follow.
    const QString chosen = session_bus::address();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("XDG_RUNTIME_DIR", runtime);

    if (!found) {
        QCOMPARE(chosen, QString());
    } else if (inEnvironment) {
        QCOMPARE(chosen, m_address);
    } else {
        // For a runtime directory /tmp/x the expected address is "unix:path=/tmp/x/bus".
        QCOMPARE(chosen, QStringLiteral("unix:path=") + run.filePath(QStringLiteral("bus")));
    }
}

void TestDesktopServices::busThatDoesNotAnswer_data()
{
    QTest::addColumn<QString>("bus");
    QTest::addColumn<QString>("reason");

    // A bus that begins with a colon is a keyword which the test turns into a real address. Any
    // other value is passed on unchanged. The reason is a piece of the message that tells the
    // cases apart.
    QTest::newRow("no bus") << QString() << "セッションバスがありません";
    QTest::newRow("nobody listens") << ":missing"
                                    << "に接続できません";
    // Its daemon accepts the connection and reads nothing: the greeting would wait for ever.
    QTest::newRow("daemon stopped") << ":stopped"
                                    << "秒以内に応答しません";
    QTest::newRow("not a unix socket") << "tcp:host=127.0.0.1,port=9"
                                       << "対応していません";
}

void TestDesktopServices::busThatDoesNotAnswer()
{
    QFETCH(QString, bus);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QProcess stopped;
    QString address = bus;
    if (bus == QLatin1String(":missing")) {
        // The folder is new and nothing is ever created at this path, so the attempt to connect
        // fails immediately.
        address = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("bus"));
    } else if (bus == QLatin1String(":stopped")) {
        // A daemon of its own: stopping the shared one would leave the other tests without a bus.
        stopped.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(stopped.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(stopped.canReadLine(), 10000);
        address = QString::fromUtf8(stopped.readLine()).trimmed();
        // Stopped only after it has printed its address. Its socket is still listening, so the
        // kernel lets clients connect, but the process answers nothing.
        QCOMPARE(::kill(static_cast<pid_t>(stopped.processId()), SIGSTOP), 0);
    }
    // A stopped process acts on the termination signal only once it is continued, so SIGCONT has
    // to come first or waitForFinished would run into its timeout. The state check skips the rows
    // that started no daemon.
    auto resume = qScopeGuard([&stopped] {
        if (stopped.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(stopped.processId()), SIGCONT);
            stopped.terminate();
            stopped.waitForFinished();
        }
    });

    // Raised both before and after the bus is given up: neither waits, both are dropped with a line each.
    DesktopNotifier notifier(address, nullptr, std::chrono::seconds(2));
    QSignalSpy settled(&notifier, &DesktopNotifier::settled);
    QSignalSpy undelivered(&notifier, &DesktopNotifier::undelivered);
    notifier.notify(QStringLiteral("録音できませんでした「まいにち英会話」"), QString());
    // Either signal shows that the bus has been given up. For the row without a bus the test
    // relies on undelivered alone, which is why settled is checked below only when there is an
    // address.
    QTRY_VERIFY_WITH_TIMEOUT(settled.count() == 1 || undelivered.count() == 1, 30000);
    notifier.notify(QStringLiteral("録音に問題がありました「ビジネス英語」"), QString());
    QTRY_COMPARE_WITH_TIMEOUT(undelivered.count(), 2, 30000);
    if (!bus.isEmpty()) {
        QCOMPARE(settled.count(), 1);
        QCOMPARE(settled.first().first().toBool(), false);
    }
    // Reports come in the order the notifications were raised. Both bodies are empty, so the
    // programme name at the end of each line can only come from the title.
    const QString first = undelivered.at(0).first().toString();
    const QString second = undelivered.at(1).first().toString();
    QVERIFY2(first.startsWith(QStringLiteral("デスクトップ通知を送れませんでした")), qPrintable(first));
    QVERIFY2(first.contains(reason) && first.contains(address), qPrintable(first));
    QVERIFY2(first.endsWith(QStringLiteral("「まいにち英会話」")), qPrintable(first));
    QVERIFY2(second.endsWith(QStringLiteral("「ビジネス英語」")), qPrintable(second));
    // Nothing of Qt D-Bus is left waiting for the silent bus: this process can still end.
    QVERIFY(!DesktopNotifier::connectionHangs());
    if (!bus.isEmpty()) {
        // The greeting's own answer: a Japanese sentence naming the bus, whose address is the place; the system's
        // words, when it has them, stand in parentheses.
        const std::optional<Failure> silent = session_bus::whySilent(address, std::chrono::milliseconds(500));
        QVERIFY(silent);
        const QString text = QString::fromStdString(silent->text);
        QCOMPARE(QString::fromStdString(silent->where), address);
        QVERIFY2(text.startsWith(QStringLiteral("セッションバス %1 に接続できません").arg(address)), qPrintable(text));
        QVERIFY2(text.contains(reason), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral(": ")) || text.endsWith(QStringLiteral("）")), qPrintable(text));
    }
}

void TestDesktopServices::secondRecorderOnTheSameFileIsRefused_data()
{
    // How the second recorder names its settings file, relative to the first one's folder.
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("refused");

    // The first four rows reach one file by different paths, so the lock must go by the file and
    // not by the text of its name. The last two show that neither the file name nor the folder
    // alone is enough to refuse.
    QTest::newRow("the same path") << "settings_kelbaru.ini" << true;
    QTest::newRow("another spelling") << "./sub/../settings_kelbaru.ini" << true;
    QTest::newRow("a link to the file") << "link.ini" << true;
    QTest::newRow("through a linked folder") << "linked/settings_kelbaru.ini" << true;
    QTest::newRow("the same name in another folder") << "sub/settings_kelbaru.ini" << false;
    QTest::newRow("another file beside it") << "other.ini" << false;
}

void TestDesktopServices::secondRecorderOnTheSameFileIsRefused()
{
    QFETCH(QString, second);
    QFETCH(bool, refused);

    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings_kelbaru.ini"));
    // The files have to exist: a canonical path can be worked out only for something that is
    // there. The temporary QFile closes at the end of the statement and leaves an empty file.
    QFile(settings).open(QIODevice::WriteOnly);
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    QFile(dir.filePath(QStringLiteral("sub/settings_kelbaru.ini"))).open(QIODevice::WriteOnly);
    QFile(dir.filePath(QStringLiteral("other.ini"))).open(QIODevice::WriteOnly);
    QVERIFY(QFile::link(settings, dir.filePath(QStringLiteral("link.ini"))));
    // A link to the folder it lies in, so "linked/settings_kelbaru.ini" leads back to the first
    // file.
    QVERIFY(QFile::link(dir.path(), dir.filePath(QStringLiteral("linked"))));
    // Only a name so far. Nothing here creates the folder, so acquire has to.
    const QString locks = dir.filePath(QStringLiteral("run"));

    {
        // The lock lasts as long as this object, and the inner block sets its end. Both attempts
        // are made by this one process, which is why the refusal is expected to name our own
        // process id.
        const Expected<single_instance::Held, Failure> first = single_instance::acquire(settings, locks);
        QVERIFY(first);
        QVERIFY(first.value().lock);
        QVERIFY(!first.value().warning);

        // Joined as plain text, so that "./sub/../" reaches acquire exactly as the row spells it.
        const Expected<single_instance::Held, Failure> other =
            single_instance::acquire(dir.path() + QLatin1Char('/') + second, locks);
        QCOMPARE(!other, refused);
        if (refused) {
            const QString refusal = QString::fromStdString(other.error().text);
            QVERIFY2(refusal.contains(QStringLiteral("すでに動いています")), qPrintable(refusal));
            QVERIFY2(refusal.contains(QString::number(QCoreApplication::applicationPid())), qPrintable(refusal));
            // However the second start spelt it, the place is the settings file itself, as the sentence names it.
            const QString where = QString::fromStdString(other.error().where);
            QCOMPARE(where, QFileInfo(settings).canonicalFilePath());
            QVERIFY2(refusal.contains(where), qPrintable(refusal));
        } else {
            QVERIFY(other.value().lock);
            QVERIFY(!other.value().warning);
        }
    }
    // Released with its holder.
    QVERIFY(single_instance::acquire(settings, locks));
}

void TestDesktopServices::lockPlaceDependsOnTheEnvironmentOnly_data()
{
    QTest::addColumn<QString>("runtime"); // relative to a scratch folder
    QTest::addColumn<bool>("openToOthers");

    QTest::newRow("runtime folder missing") << "run" << false;
    // Here two levels have to be created, "user" and then "1000" in it.
    QTest::newRow("runtime folder and its parent missing") << "user/1000" << false;
    // Qt's runtime location is elsewhere while the folder is open to others.
    QTest::newRow("runtime folder open to others") << "run" << true;
}

void TestDesktopServices::lockPlaceDependsOnTheEnvironmentOnly()
{
    QFETCH(QString, runtime);
    QFETCH(bool, openToOthers);

    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings_kelbaru.ini"));
    QFile(settings).open(QIODevice::WriteOnly);
    const QString runtimePath = dir.filePath(runtime);
    if (openToOthers) {
        QVERIFY(QDir().mkpath(runtimePath));
        // The owner may do everything and others may read and enter, so the folder is not private
        // to its owner.
        QVERIFY(QFile::setPermissions(
            runtimePath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    }
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimePath));
    auto restore = qScopeGuard([&saved] { qputenv("XDG_RUNTIME_DIR", saved); });

    const QString firstPlace = single_instance::defaultLockDirectory();
    // The value of the variable comes back as it is, even while the folder does not exist or is
    // open to others.
    QCOMPARE(firstPlace, runtimePath);
    const Expected<single_instance::Held, Failure> first = single_instance::acquire(settings, firstPlace);
    QVERIFY(first);
    QVERIFY2(first.value().lock, first.value().warning ? first.value().warning->text.c_str() : "");
    // Whatever some library does with the folder meanwhile, the next recorder looks in the same place.
    QVERIFY(QFile::setPermissions(runtimePath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString secondPlace = single_instance::defaultLockDirectory();
    QCOMPARE(secondPlace, firstPlace);
    const Expected<single_instance::Held, Failure> second = single_instance::acquire(settings, secondPlace);
    QVERIFY(!second);
    QVERIFY2(QString::fromStdString(second.error().text).contains(QStringLiteral("すでに動いています")),
             second.error().text.c_str());
}

void TestDesktopServices::lockPathThatIsNoLockFile_data()
{
    QTest::addColumn<QString>("planted");
    // A text here goes with a start that succeeds without a lock and carries a warning, which is
    // different from the refusal a running recorder causes.
    QTest::addColumn<QString>("said"); // empty: the lock is taken

    QTest::newRow("folder") << "folder"
                            << "フォルダです";
    // Pointing at a lock of a living process (ours): it must not pass for a running recorder.
    QTest::newRow("link to a live lock") << "link"
                                         << "シンボリックリンクです";
    QTest::newRow("dangling link") << "dangling"
                                   << "シンボリックリンクです";
    // Reading it would wait for a writer for ever.
    QTest::newRow("FIFO") << "fifo"
                          << "普通のファイルではありません";
    // What a crash between creating and writing it, or a full disk, leaves.
    QTest::newRow("empty file") << "empty" << QString();
}

void TestDesktopServices::lockPathThatIsNoLockFile()
{
    QFETCH(QString, planted);
    QFETCH(QString, said);

    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings_kelbaru.ini"));
    QFile(settings).open(QIODevice::WriteOnly);
    const QString locks = dir.filePath(QStringLiteral("run"));
    QString lockPath;
    {
        // Taken once only to learn the name that acquire gives the lock file: it is the file found
        // in the folder. The block ends the hold, which removes the file and leaves the path free
        // for the planted object.
        Expected<single_instance::Held, Failure> held = single_instance::acquire(settings, locks);
        QVERIFY(held && held.value().lock);
        lockPath = QDir(locks).filePath(QDir(locks).entryList(QDir::Files).value(0));
    }
    QVERIFY(!QFile::exists(lockPath));
    // Held until the test ends, so the link in the "link" row points at a lock whose process is
    // alive for certain. The zero means one attempt without waiting.
    QLockFile live(dir.filePath(QStringLiteral("live.lock")));
    QVERIFY(live.tryLock(0));
    if (planted == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(lockPath));
    } else if (planted == QLatin1String("link")) {
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("live.lock")), lockPath));
    } else if (planted == QLatin1String("dangling")) {
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nothing")), lockPath));
    } else if (planted == QLatin1String("fifo")) {
        // Nobody ever opens the other end, so a plain open for reading would block here.
        QCOMPARE(::mkfifo(QFile::encodeName(lockPath).constData(), 0600), 0);
    } else {
        QFile empty(lockPath);
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        // Long enough ago not to be one being written this moment.
        QVERIFY(empty.open(QIODevice::ReadWrite));
        // The time can only be set on an open file. It comes after the first close, so that no
        // later write makes the file look new again.
        QVERIFY(empty.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        empty.close();
    }

    const Expected<single_instance::Held, Failure> held = single_instance::acquire(settings, locks);
    // Success in every row: whatever lies at the lock's path, it must not keep the recorder from
    // starting.
    QVERIFY2(held, held ? "" : held.error().text.c_str());
    if (said.isEmpty()) {
        QVERIFY(held.value().lock);
        QVERIFY(!held.value().warning);
        return;
    }
    // Reported as what it is, by its path; the recorder still starts.
    QVERIFY(!held.value().lock);
    QVERIFY(held.value().warning);
    const QString warning = QString::fromStdString(held.value().warning->text);
    QVERIFY2(warning.contains(lockPath) && warning.contains(said), qPrintable(warning));
}

void TestDesktopServices::lockOfACrashedRecorderIsTakenOver()
{
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings_kelbaru.ini"));
    QFile(settings).open(QIODevice::WriteOnly);
    const QString locks = dir.filePath(QStringLiteral("run"));
    QString lockPath;
    {
        Expected<single_instance::Held, Failure> held = single_instance::acquire(settings, locks);
        QVERIFY(held && held.value().lock);
        const QStringList files = QDir(locks).entryList(QDir::Files);
        // Exactly one file, so the name found is surely that of the lock and the stale copy is
        // written to the right place.
        QCOMPARE(files.size(), 1);
        lockPath = QDir(locks).filePath(files.first());
        held.value().lock->unlock();
    }
    // A lock written by a recorder whose process has since gone, as a crash leaves it.
    QProcess gone;
    // A real process supplies the id. It is read while the process runs, as QProcess gives 0 after
    // the end, and waiting for the end makes sure that it is gone.
    gone.start(QStringLiteral("sleep"), {QStringLiteral("0.2")});
    QVERIFY(gone.waitForStarted());
    const qint64 gonePid = gone.processId();
    QVERIFY(gone.waitForFinished());
    QFile stale(lockPath);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    // The layout QLockFile writes: process id, application name and host name, one to a line. The
    // host must be this machine, because a process id can be checked only on the machine it
    // belongs to.
    stale.write(QByteArray::number(gonePid) + "\n" + QCoreApplication::applicationName().toUtf8() + "\n"
                + QSysInfo::machineHostName().toUtf8() + "\n");
    stale.close();

    const Expected<single_instance::Held, Failure> taken = single_instance::acquire(settings, locks);
    QVERIFY2(taken, taken ? "" : taken.error().text.c_str());
    QVERIFY(taken.value().lock);
}

// Runs without a display. It still creates a QCoreApplication, whose event loop the D-Bus calls
// and the waiting macros need.
QTEST_GUILESS_MAIN(TestDesktopServices)
#include "tst_desktop_services.moc"
