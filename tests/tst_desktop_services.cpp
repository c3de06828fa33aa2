// Desktop notifications on a real session bus started by the test, and the one-recorder-per-file lock.

#include "app/desktop_notifier.h"
#include "app/single_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

// Stands in for the desktop's notification daemon and remembers what it was asked to show.
class NotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown
    {
        QString application;
        QString icon;
        QString summary;
        QString body;
        QVariantMap hints;
    };
    QList<Shown> shown;

public slots:
    uint Notify(const QString& application, uint, const QString& icon, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int)
    {
        shown.append({application, icon, summary, body, hints});
        return uint(shown.size());
    }
};

class TestDesktopServices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void notificationReachesTheService();
    void withoutServiceNothingBlocks();
    void sessionBusAddress_data();
    void sessionBusAddress();
    void busThatDoesNotAnswer_data();
    void busThatDoesNotAnswer();
    void secondRecorderOnTheSameFileIsRefused();
    void lockOfACrashedRecorderIsTakenOver();

private:
    QProcess m_daemon;
    QString m_address;
};

void TestDesktopServices::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
        QFAIL("dbus-daemon is not installed");
    }
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY(m_daemon.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_daemon.canReadLine(), 10000);
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    QVERIFY(!m_address.isEmpty());
}

void TestDesktopServices::cleanupTestCase()
{
    m_daemon.terminate();
    m_daemon.waitForFinished();
}

void TestDesktopServices::notificationReachesTheService()
{
    QDBusConnection serviceBus = QDBusConnection::connectToBus(m_address, QStringLiteral("service"));
    QVERIFY(serviceBus.isConnected());
    NotificationService service;
    QVERIFY(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                      QDBusConnection::ExportAllSlots));
    QVERIFY(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    DesktopNotifier notifier(m_address);
    QSignalSpy undelivered(&notifier, &DesktopNotifier::undelivered);
    // Raised before the bus has answered: it waits for the connection rather than being lost.
    notifier.notify(QStringLiteral("録音できませんでした「まいにち英会話」"),
                    QStringLiteral("録音できませんでした 2026-12-14 06:45 「まいにち英会話」: …"));
    QTRY_COMPARE_WITH_TIMEOUT(service.shown.size(), 1, 30000);
    const NotificationService::Shown& shown = service.shown.first();
    QCOMPARE(shown.application, QStringLiteral("ケルバRecorder"));
    QCOMPARE(shown.icon, QStringLiteral("kelbaru-recorder"));
    QCOMPARE(shown.summary, QStringLiteral("録音できませんでした「まいにち英会話」"));
    QVERIFY(shown.body.startsWith(QStringLiteral("録音できませんでした 2026-12-14 06:45")));
    QCOMPARE(shown.hints.value(QStringLiteral("urgency")).toInt(), 2);
    QCOMPARE(undelivered.count(), 0);

    serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
}

void TestDesktopServices::withoutServiceNothingBlocks()
{
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("lonely"));
    QVERIFY(bus.isConnected());
    QVERIFY(!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")));
    DesktopNotifier notifier(m_address);
    QSignalSpy settled(&notifier, &DesktopNotifier::settled);
    QSignalSpy undelivered(&notifier, &DesktopNotifier::undelivered);
    QVERIFY(settled.wait(30000));
    QCOMPARE(settled.first().first().toBool(), true);
    // Many in a row: each is sent and forgotten, nothing waits for the error that comes back.
    for (int i = 0; i < 50; ++i) {
        notifier.notify(QStringLiteral("録音できませんでした"), QString::number(i));
    }
    QCOMPARE(undelivered.count(), 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("lonely"));
}

void TestDesktopServices::sessionBusAddress_data()
{
    QTest::addColumn<bool>("inEnvironment");
    QTest::addColumn<bool>("runtimeSocket");
    QTest::addColumn<bool>("found");

    QTest::newRow("named in the environment") << true << false << true;
    QTest::newRow("socket in the runtime directory") << false << true << true;
    // libdbus would autolaunch a bus: starting programs and waiting for them.
    QTest::newRow("neither") << false << false << false;
}

void TestDesktopServices::sessionBusAddress()
{
    QFETCH(bool, inEnvironment);
    QFETCH(bool, runtimeSocket);
    QFETCH(bool, found);

    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir run;
    QLocalServer socket;
    if (runtimeSocket) {
        QVERIFY(socket.listen(run.filePath(QStringLiteral("bus"))));
    }
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run.path()));
    if (inEnvironment) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
    } else {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    const QString chosen = DesktopNotifier::sessionBusAddress();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("XDG_RUNTIME_DIR", runtime);

    if (!found) {
        QCOMPARE(chosen, QString());
    } else if (inEnvironment) {
        QCOMPARE(chosen, m_address);
    } else {
        QCOMPARE(chosen, QStringLiteral("unix:path=") + run.filePath(QStringLiteral("bus")));
    }
}

void TestDesktopServices::busThatDoesNotAnswer_data()
{
    QTest::addColumn<QString>("bus");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no bus") << QString() << "セッションバスがありません";
    QTest::newRow("nobody listens") << ":missing" << "に接続できません";
    // Its daemon accepts the connection and reads nothing: the greeting would wait for ever.
    QTest::newRow("daemon stopped") << ":stopped" << "秒以内に応答しません";
    QTest::newRow("not a unix socket") << "tcp:host=127.0.0.1,port=9" << "対応していません";
}

void TestDesktopServices::busThatDoesNotAnswer()
{
    QFETCH(QString, bus);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QProcess stopped;
    QString address = bus;
    if (bus == QLatin1String(":missing")) {
        address = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("bus"));
    } else if (bus == QLatin1String(":stopped")) {
        stopped.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--print-address=1")});
        QVERIFY(stopped.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(stopped.canReadLine(), 10000);
        address = QString::fromUtf8(stopped.readLine()).trimmed();
        QCOMPARE(::kill(static_cast<pid_t>(stopped.processId()), SIGSTOP), 0);
    }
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
    QTRY_VERIFY_WITH_TIMEOUT(settled.count() == 1 || undelivered.count() == 1, 30000);
    notifier.notify(QStringLiteral("録音に問題がありました「ビジネス英語」"), QString());
    QTRY_COMPARE_WITH_TIMEOUT(undelivered.count(), 2, 30000);
    if (!bus.isEmpty()) {
        QCOMPARE(settled.count(), 1);
        QCOMPARE(settled.first().first().toBool(), false);
    }
    const QString first = undelivered.at(0).first().toString();
    const QString second = undelivered.at(1).first().toString();
    QVERIFY2(first.startsWith(QStringLiteral("デスクトップ通知を送れませんでした")), qPrintable(first));
    QVERIFY2(first.contains(reason) && first.contains(address), qPrintable(first));
    QVERIFY2(first.endsWith(QStringLiteral("「まいにち英会話」")), qPrintable(first));
    QVERIFY2(second.endsWith(QStringLiteral("「ビジネス英語」")), qPrintable(second));
    // Nothing of Qt D-Bus is left waiting for the silent bus: this process can still end.
    QVERIFY(!DesktopNotifier::connectionHangs());
}

void TestDesktopServices::secondRecorderOnTheSameFileIsRefused()
{
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings_kelbaru.ini"));
    QFile(settings).open(QIODevice::WriteOnly);
    const QString locks = dir.filePath(QStringLiteral("run"));

    {
        const Expected<single_instance::Held, QString> first = single_instance::acquire(settings, locks);
        QVERIFY(first);
        QVERIFY(first.value().lock);
        QVERIFY(first.value().warning.isEmpty());

        // The same file by another name is the same file.
        const QString other = dir.path() + QStringLiteral("/./settings_kelbaru.ini");
        const Expected<single_instance::Held, QString> second = single_instance::acquire(other, locks);
        QVERIFY(!second);
        QVERIFY2(second.error().contains(QStringLiteral("すでに動いています")), qPrintable(second.error()));
        QVERIFY2(second.error().contains(QString::number(QCoreApplication::applicationPid())),
                 qPrintable(second.error()));

        // Another settings file is another recorder.
        const QString elsewhere = dir.filePath(QStringLiteral("other.ini"));
        QFile(elsewhere).open(QIODevice::WriteOnly);
        QVERIFY(single_instance::acquire(elsewhere, locks));
    }
    // Released with its holder.
    QVERIFY(single_instance::acquire(settings, locks));
}

void TestDesktopServices::lockOfACrashedRecorderIsTakenOver()
{
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings_kelbaru.ini"));
    QFile(settings).open(QIODevice::WriteOnly);
    const QString locks = dir.filePath(QStringLiteral("run"));
    QString lockPath;
    {
        Expected<single_instance::Held, QString> held = single_instance::acquire(settings, locks);
        QVERIFY(held && held.value().lock);
        const QStringList files = QDir(locks).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        lockPath = QDir(locks).filePath(files.first());
        held.value().lock->unlock();
    }
    // A lock written by a recorder whose process has since gone, as a crash leaves it.
    QProcess gone;
    gone.start(QStringLiteral("sleep"), {QStringLiteral("0.2")});
    QVERIFY(gone.waitForStarted());
    const qint64 gonePid = gone.processId();
    QVERIFY(gone.waitForFinished());
    QFile stale(lockPath);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write(QByteArray::number(gonePid) + "\n" + QCoreApplication::applicationName().toUtf8() + "\n"
                + QSysInfo::machineHostName().toUtf8() + "\n");
    stale.close();

    const Expected<single_instance::Held, QString> taken = single_instance::acquire(settings, locks);
    QVERIFY2(taken, qPrintable(taken ? QString() : taken.error()));
    QVERIFY(taken.value().lock);
}

QTEST_GUILESS_MAIN(TestDesktopServices)
#include "tst_desktop_services.moc"
