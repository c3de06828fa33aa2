#include "app/desktop_notifier.h"

#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

QDBusConnection DesktopNotifier::sessionBusIfRunning()
{
    // Without an address libdbus would try to autolaunch a bus, which may start programs and wait.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")
        && (runtime.isEmpty() || !QFileInfo::exists(QString::fromLocal8Bit(runtime) + QStringLiteral("/bus")))) {
        return QDBusConnection(QStringLiteral("kelbaru-no-bus"));
    }
    return QDBusConnection::sessionBus();
}

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , m_bus(bus)
{
}

void DesktopNotifier::notify(const QString& summary, const QString& body)
{
    if (!m_bus.isConnected()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2))); // critical: stays until read
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("jp.kelbaru.Recorder"));
    call << QStringLiteral("ケルバRecorder") << uint(0) << QStringLiteral("kelbaru-recorder") << summary << body
         << QStringList() << hints << int(-1);
    // Sent without waiting for a reply: a missing service answers with an error nobody needs to read.
    m_bus.send(call);
}
