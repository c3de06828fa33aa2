#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

// Tells the user what they must hear about while away from the window (a missed start, a failed
// or short recording) through the desktop's notification service, on the session bus.
//
// Sending never waits for an answer. Without a session bus, or with nobody serving notifications
// on it, nothing happens.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    // The session bus, if one is there to be had without starting anything.
    static QDBusConnection sessionBusIfRunning();

    explicit DesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr);

public slots:
    void notify(const QString& summary, const QString& body);

private:
    QDBusConnection m_bus;
};
