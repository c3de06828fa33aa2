// Desktop notifications on a real session bus started by the test, and the one-recorder-per-file lock.

#include "app/desktop_notifier.h"
#include "app/single_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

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
    void withoutBusNothingHappens();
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

    DesktopNotifier notifier(QDBusConnection::connectToBus(m_address, QStringLiteral("recorder")));
    notifier.notify(QStringLiteral("録音できませんでした「まいにち英会話」"),
                    QStringLiteral("録音できませんでした 2026-12-14 06:45 「まいにち英会話」: …"));
    QTRY_COMPARE(service.shown.size(), 1);
    const NotificationService::Shown& shown = service.shown.first();
    QCOMPARE(shown.application, QStringLiteral("ケルバRecorder"));
    QCOMPARE(shown.icon, QStringLiteral("kelbaru-recorder"));
    QCOMPARE(shown.summary, QStringLiteral("録音できませんでした「まいにち英会話」"));
    QVERIFY(shown.body.startsWith(QStringLiteral("録音できませんでした 2026-12-14 06:45")));
    QCOMPARE(shown.hints.value(QStringLiteral("urgency")).toInt(), 2);

    serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("recorder"));
}

void TestDesktopServices::withoutServiceNothingBlocks()
{
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("lonely"));
    QVERIFY(bus.isConnected());
    QVERIFY(!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")));
    DesktopNotifier notifier(bus);
    // Many in a row: each is sent and forgotten, nothing waits for the error that comes back.
    for (int i = 0; i < 50; ++i) {
        notifier.notify(QStringLiteral("録音できませんでした"), QString::number(i));
    }
    QVERIFY(bus.isConnected());
    QDBusConnection::disconnectFromBus(QStringLiteral("lonely"));
}

void TestDesktopServices::withoutBusNothingHappens()
{
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir empty;
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(empty.path()));
    const QDBusConnection bus = DesktopNotifier::sessionBusIfRunning();
    QVERIFY(!bus.isConnected());
    DesktopNotifier(bus).notify(QStringLiteral("録音できませんでした"), QString());
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("XDG_RUNTIME_DIR", runtime);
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
