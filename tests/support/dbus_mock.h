#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace testsupport {

// A D-Bus daemon of the test's own, standing in for the system or the session bus.
class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    const QString& address() const { return m_address; }
    // A connection of the test's own to it, closed with the bus.
    QDBusConnection connect() const;

private:
    QProcess m_daemon;
    QString m_address;
    mutable QStringList m_connections;
};

// A python3-dbusmock stand-in for a service on a private bus: a template of dbusmock's own (logind, systemd), or
// an empty object to which the test adds methods. Its log lists every call made to it.
class DBusMock
{
public:
    // `arguments` after `python3 -m dbusmock --system|--session`.
    DBusMock(const PrivateBus& bus, bool systemBus, const QStringList& arguments);
    ~DBusMock();
    DBusMock(const DBusMock&) = delete;
    DBusMock& operator=(const DBusMock&) = delete;

    // Waits until it owns `service` on the bus; false when it never does (its stderr is in problem()).
    bool waitForService(const QString& service);
    QString problem();
    // Each call made to the mock so far: "Method arg arg ..." as dbusmock logs them.
    QStringList calls() const;

private:
    const PrivateBus& m_bus;
    QTemporaryDir m_dir;
    QProcess m_mock;
};

// A lock logind lists.
struct Inhibitor
{
    QString what;
    QString who;
    QString why;
    QString mode;
};

// logind's ListInhibitors on this bus; none when logind does not answer.
std::optional<QList<Inhibitor>> inhibitors(const QDBusConnection& bus);
// The reason each lock gives ("「まいにち英会話」を録音しています"), or "no answer from logind".
QStringList inhibitorWhys(const QDBusConnection& bus);

} // namespace testsupport
