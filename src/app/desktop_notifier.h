#pragma once

#include "settings/failure.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// What opens a recording, or the folder it is in, on the desktop: an absolute file: URL, as a data4 such as the
// example's "./" makes the path relative, and a relative file: URL opens nothing.
enum class OpenWhat
{
    Recording,
    Folder,
};
QUrl openTarget(const QString& file, OpenWhat what);

// Tells the user what they must hear about while away from the window (a missed start, a failed
// or short recording) through the desktop's notification service, on the session bus.
//
// Nothing here ever waits for the bus. A session bus whose daemon is stopped or hung would hold a
// Qt D-Bus connection attempt for ever (the greeting has no time limit in libdbus), and with it Qt's
// one D-Bus thread and the end of the program. So the bus is first greeted (see session_bus) on a
// thread of our own, within a time limit; only a bus that answered is handed to Qt D-Bus.
// Notifications raised meanwhile wait for the answer; those that cannot be sent are dropped, each
// with one line (undelivered) for the log file.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    // Starts connecting to the bus at once, in the background. An empty address means no bus.
    explicit DesktopNotifier(const QString& busAddress, QObject* parent = nullptr,
                             std::chrono::milliseconds answerWithin = std::chrono::seconds(5));
    // Notifications still waiting for the bus's answer are dropped, each with its line.
    ~DesktopNotifier() override;

    // A bus that answered our greeting and then fell silent holds Qt's D-Bus thread in its connection
    // attempt; Qt would wait for that thread when the program ends. True while such an attempt has not
    // come back: the program must then end without Qt's own clean-up.
    static bool connectionHangs();

    // What an action of a notification opens (the recording, or its folder); by default the desktop's own
    // application for it, started without waiting. Tests hand in their own.
    void setOpener(std::function<void(const QUrl&)> open) { m_open = std::move(open); }

public slots:
    // A notification with a heading and one sentence. With a file (a recording that was saved), it offers to play
    // it and to open its folder, where the notification server shows actions. Urgent ones stay until read.
    // Both texts show as written, on one line each: where the server renders markup in the body, it is escaped.
    void notify(const QString& summary, const QString& body, const QString& file = {}, bool urgent = true);

signals:
    // Why a notification was not sent, naming the bus and the notification: for the log file.
    void undelivered(const QString& line);
    // The bus answered and notifications go out, or it did not and they are dropped.
    void settled(bool connected);
    // The server showed a notification that offers actions, under this id: from now on its actions are followed.
    void offered(uint id);

private:
    struct Link;
    struct Pending
    {
        QString summary;
        QString body;
        QString file;
        bool urgent = true;
    };

    void settle(const std::optional<Failure>& problem);
    // Asks the server whether it renders markup in the body; notifications wait for the answer (or its time limit).
    void askCapabilities();
    void send(const Pending& notification);

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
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
    std::optional<Failure> m_problem; // why notifications are dropped, once Unavailable
    std::vector<Pending> m_pending; // raised while connecting
    bool m_bodyMarkup = true; // until the server says otherwise: an escaped text is safe on any server
    std::map<uint, QString> m_files; // the file each shown notification with actions is about, by its id
    std::function<void(const QUrl&)> m_open;
};
