/*
 * Gives tests a D-Bus daemon of their own, runs python3-dbusmock on it as a separate process, and
 * reads logind's inhibitor locks over a connection. PrivateBus takes the address that the daemon
 * prints, and DBusMock passes it to its process through the environment. DBusMock keeps a
 * reference to the bus, so the bus must outlive it. Its constructor does not wait for the service,
 * so waitForService comes before the first call to the mock; the calls received are read back from
 * a log file.
 */
#include "support/dbus_mock.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QTest>

namespace testsupport {

PrivateBus::PrivateBus()
{
    // --nofork keeps the daemon the process that QProcess started, so that the destructor's
    // terminate reaches it.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted()) {
        return;
    }
    // Waits up to 300 times 100 ms for a whole line, not just some bytes. Without output the
    // address stays empty and isRunning() is false.
    for (int i = 0; i < 300 && !m_daemon.canReadLine(); ++i) {
        m_daemon.waitForReadyRead(100);
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    for (const QString& name : m_connections) {
        QDBusConnection::disconnectFromBus(name);
    }
    m_daemon.terminate();
    m_daemon.waitForFinished();
}

QDBusConnection PrivateBus::connect() const
{
    // Qt hands back the existing connection when a name is reused, so one counter serves all buses
    // of the process.
    static int number = 0;
    m_connections << QStringLiteral("test-connection-%1").arg(++number);
    return QDBusConnection::connectToBus(m_address, m_connections.last());
}

DBusMock::DBusMock(const PrivateBus& bus, bool systemBus, const QStringList& arguments)
    : m_bus(bus)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(systemBus ? QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS") : QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               bus.address());
    m_mock.setProcessEnvironment(env);
    m_mock.setProcessChannelMode(QProcess::SeparateChannels);
    // Debian's python3, which has python3-dbusmock, whatever python3 comes first on the PATH.
    m_mock.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral("-m"), QStringLiteral("dbusmock"),
                             systemBus ? QStringLiteral("--system") : QStringLiteral("--session"), QStringLiteral("-l"),
                             m_dir.filePath(QStringLiteral("calls.log"))}
                     + arguments);
}

DBusMock::~DBusMock()
{
    m_mock.terminate();
    if (!m_mock.waitForFinished(10000)) {
        m_mock.kill();
        m_mock.waitForFinished();
    }
}

bool DBusMock::waitForService(const QString& service)
{
    const QDBusConnection bus = m_bus.connect();
    bool found = false;
    for (int i = 0; i < 600 && !found && m_mock.state() != QProcess::NotRunning; ++i) {
        found = bus.interface()->isServiceRegistered(service);
        if (!found) {
            QTest::qWait(50);
        }
    }
    return found;
}

QString DBusMock::problem()
{
    // Takes the output out of the process's buffer, so a second call returns just what came since.
    return QString::fromUtf8(m_mock.readAllStandardError());
}

QStringList DBusMock::calls() const
{
    QFile log(m_dir.filePath(QStringLiteral("calls.log")));
    if (!log.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList calls;
    for (const QByteArray& line : log.readAll().split('\n')) {
        // "1767355200.123 scheduleWakeup ':1.4' ..."
        const int space = line.indexOf(' ');
        // In the sample the blank is at index 14, so the text from 15 on is kept. The empty piece
        // after the last newline gives -1 and is skipped.
        if (space > 0) {
            calls << QString::fromUtf8(line.mid(space + 1));
        }
    }
    return calls;
}

std::optional<QList<Inhibitor>> inhibitors(const QDBusConnection& bus)
{
    const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors")));
    // No answer is kept apart from an empty list, which means that no locks are listed.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    QList<Inhibitor> list;
    const QDBusArgument argument = reply.arguments().first().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        Inhibitor inhibitor;
        uint uid = 0;
        uint pid = 0;
        argument.beginStructure();
        // uid and pid are not kept, but are read because the fields must be taken in the order and
        // types of the reply.
        argument >> inhibitor.what >> inhibitor.who >> inhibitor.why >> inhibitor.mode >> uid >> pid;
        argument.endStructure();
        list << inhibitor;
    }
    argument.endArray();
    return list;
}

QStringList inhibitorWhys(const QDBusConnection& bus)
{
    const std::optional<QList<Inhibitor>> listed = inhibitors(bus);
    if (!listed) {
        return {QStringLiteral("no answer from logind")};
    }
    QStringList whys;
    for (const Inhibitor& inhibitor : *listed) {
        whys << inhibitor.why;
    }
    return whys;
}

} // namespace testsupport
