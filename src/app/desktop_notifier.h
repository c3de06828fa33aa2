#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

// Tells the user what they must hear about while away from the window (a missed start, a failed
// or short recording) through the desktop's notification service, on the session bus.
//
// Nothing here ever waits for the bus. A session bus whose daemon is stopped or hung would hold a
// Qt D-Bus connection attempt for ever (the greeting has no time limit in libdbus), and with it Qt's
// one D-Bus thread and the end of the program. So the bus is first greeted on a socket of our own,
// on a thread of our own, within a time limit; only a bus that answered is handed to Qt D-Bus.
// Notifications raised meanwhile wait for the answer; those that cannot be sent are dropped, each
// with one line (undelivered) for the log file.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    // The session bus's address as libdbus would find it without starting anything: the environment's,
    // or the runtime directory's bus socket. Empty when there is none; libdbus would autolaunch one.
    static QString sessionBusAddress();

    // Starts connecting to the bus at once, in the background. An empty address means no bus.
    explicit DesktopNotifier(const QString& busAddress, QObject* parent = nullptr,
                             std::chrono::milliseconds answerWithin = std::chrono::seconds(5));
    // Notifications still waiting for the bus's answer are dropped, each with its line.
    ~DesktopNotifier() override;

    // A bus that answered our greeting and then fell silent holds Qt's D-Bus thread in its connection
    // attempt; Qt would wait for that thread when the program ends. True while such an attempt has not
    // come back: the program must then end without Qt's own clean-up.
    static bool connectionHangs();

public slots:
    void notify(const QString& summary, const QString& body);

signals:
    // Why a notification was not sent, naming the bus and the notification: for the log file.
    void undelivered(const QString& line);
    // The bus answered and notifications go out, or it did not and they are dropped.
    void settled(bool connected);

private:
    struct Link;
    struct Pending
    {
        QString summary;
        QString body;
    };

    void settle(const std::optional<QString>& problem);
    void send(const QString& summary, const QString& body);
    void drop(const QString& summary);

    QString m_address;
    QString m_connectionName;
    std::shared_ptr<Link> m_link;
    enum class State
    {
        Connecting,
        Connected,
        Unavailable,
    } m_state = State::Connecting;
    QString m_problem; // why notifications are dropped, once Unavailable
    std::vector<Pending> m_pending; // raised while connecting
};
