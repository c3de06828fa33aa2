/*
 * Opens named D-Bus connections, either while the caller waits or on a detached thread.
 * connectNow() keeps a fixed order: it refuses an empty address, probes the bus through
 * session_bus::whySilent(), and only then hands the address to Qt. connectInBackground() runs that
 * same function and posts its outcome to the receiver's event loop.
 */
#include "app/bus_link.h"

#include "app/session_bus.h"

#include "app/desktop_notifier.h"

#include <QDBusError>
#include <QFile>
#include <QMetaObject>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace bus_link {

namespace {

// A count and not a flag, since attempts may overlap on several threads: when one of two returns,
// the other still shows.
std::atomic<int> g_attemptsUnderway{0};

} // namespace

bool connectionHangs()
{
    return g_attemptsUnderway > 0;
}

QString systemBusAddress()
{
    // A variable that is set but empty counts as unset.
    if (!qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS")) {
        return qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    }
    return QStringLiteral("unix:path=/var/run/dbus/system_bus_socket");
}

Expected<QDBusConnection, Failure> connectNow(const QString& address, const QString& name,
                                              std::chrono::milliseconds within)
{
    if (address.isEmpty()) {
        return Failure{"バスがありません", {}};
    }
    if (std::optional<Failure> silent = session_bus::whySilent(address, within, QStringLiteral("バス"))) {
        return std::move(*silent);
    }
    // connectToBus() takes no time limit, so only this call is counted; `within` bounds the
    // greeting before it.
    ++g_attemptsUnderway;
    QDBusConnection bus = QDBusConnection::connectToBus(address, name);
    --g_attemptsUnderway;
    if (!bus.isConnected()) {
        // The reason is read before the name is given up. Kept, the name would hand this failed
        // connection to the next attempt.
        const QString reason = bus.lastError().message();
        QDBusConnection::disconnectFromBus(name);
        return Failure{QStringLiteral("%1 に接続できません: %2").arg(address, reason).toStdString(),
                       address.toStdString()};
    }
    return bus;
}

void connectInBackground(const QString& address, const QString& name, QObject* receiver,
                         std::function<void(const Expected<QDBusConnection, Failure>&)> done,
                         std::chrono::milliseconds within)
{
    // The receiver may go while the thread waits: the thread posts to it only while it lives, and its going takes
    // back what was posted.
    struct Link
    {
        std::mutex guard;
        QObject* owner = nullptr;
    };
    auto link = std::make_shared<Link>();
    link->owner = receiver;
    QObject::connect(receiver, &QObject::destroyed, [link] {
        std::lock_guard held(link->guard);
        link->owner = nullptr;
    });
    std::thread([address, name, within, link, done = std::move(done)] {
        const Expected<QDBusConnection, Failure> bus = connectNow(address, name, within);
        // Locked only after the attempt, so a receiver being destroyed waits for a post at most,
        // not for the bus.
        std::lock_guard held(link->guard);
        if (link->owner) {
            QMetaObject::invokeMethod(
                link->owner, [done, bus] { done(bus); }, Qt::QueuedConnection);
        }
    }).detach();
}

} // namespace bus_link
