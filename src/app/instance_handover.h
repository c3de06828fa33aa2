#pragma once

#include "app/command_options.h"
#include "app/single_instance.h"
#include "settings/expected.h"
#include "settings/failure.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;
class RecorderApp;

// A second start on the same settings file hands its wishes to the recorder already running and ends: the
// running one brings its window forward and takes over the programmes and the reservation asked for.
//
// They meet at a local socket beside the lock (see single_instance), which only the lock holder makes, readable
// and writable by the user alone. The second start waits a bounded time for an answer, so a recorder that hangs
// cannot hang it; the running one treats what arrives as anybody's bytes.
namespace instance_handover {

// What a second start asks for. Bringing the window forward is always part of it.
struct Request
{
    QList<int> programmes; // as --programme: the first is chosen, the others are marked
    bool reserve = false; // as --reserve
    // After this moment the second start has given up and told its user so: carrying it out later would do what
    // it said was not done. On the steady clock, which is CLOCK_MONOTONIC and so the same for both processes.
    std::chrono::steady_clock::time_point until;
};

// A message longer than this is refused unread.
constexpr int messageLimit = 4096;

// The message, lines of ASCII text ending with an empty line:
//   kelbaru-recorder handover 1
//   until <milliseconds of the steady clock>
//   programme 4,2            (when programmes are given)
//   reserve                  (when asked)
QByteArray encode(const Request& request);
// Whether `received` holds a whole message, or more than any message may have.
bool complete(const QByteArray& received);
// The request in `message`, or why it is none (where: the line, when one is at fault).
Expected<Request, Failure> parse(const QByteArray& message);

// The answers of the running recorder, one line each.
inline constexpr char acceptedAnswer[] = "ok\n";
inline constexpr char refusedAnswer[] = "refused\n";

// The second start's side: sends the request to the recorder listening at socketPath and waits for its answer,
// all within `limit`. Done, or why not (where: the socket).
Expected<void, Failure> handOver(const QString& socketPath, Request request, std::chrono::milliseconds limit);

// The running recorder's side. Lives on the GUI thread and never blocks it: a client that says nothing, or too
// much, is dropped.
class Server : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(const Request&)>;
    using Refusal = std::function<void(const Failure& reason)>;

    // clientLimit: how long a client may take to send its request.
    Server(Handler onRequest, Refusal onRefusal, std::chrono::milliseconds clientLimit = std::chrono::seconds(3),
           QObject* parent = nullptr);
    ~Server() override;

    // Listens at socketPath, replacing a socket a crashed recorder left there. Only for the holder of the lock that
    // the path belongs to: nobody else may take the place of the recorder that listens there.
    Expected<void, Failure> listen(const QString& socketPath);

    // Clients served at once; more are dropped at once.
    static constexpr int clientsAtOnce = 4;

private:
    void takeClients();
    void read(QLocalSocket* client);
    void answer(QLocalSocket* client, const char* text);

    Handler m_onRequest;
    Refusal m_onRefusal;
    std::chrono::milliseconds m_clientLimit;
    QLocalServer* m_server = nullptr; // a child
    int m_clients = 0;
};

// How long a second start waits for the running recorder.
constexpr std::chrono::milliseconds answerLimit = std::chrono::seconds(5);

// For main, in the second start: hands the command line's wishes to the recorder holding the lock.
Expected<void, Failure> passOn(const QString& settingsPath, const command_options::Options& options);

// For main, in the recorder holding the lock: listens for later starts and carries out their requests.
// Null without the lock; a socket that cannot be made costs a line in the log, never the recorder.
std::unique_ptr<Server> serve(const single_instance::Held& lock, RecorderApp& app);

// What a request does to the running recorder: the window comes forward, and the programmes and the reservation are
// taken as the command line's are (RecorderApp::apply). Says so in the log.
void carryOut(const Request& request, RecorderApp& app);

} // namespace instance_handover
