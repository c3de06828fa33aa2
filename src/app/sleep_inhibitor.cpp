/*
 * Keeps one logind inhibitor descriptor in step with the list of programmes being recorded. The
 * list is turned into a reason text, and that text decides whether the lock held still fits,
 * whether logind already refused it, or whether a new one must be asked for. At most one Inhibit
 * call is under way at a time; its answer arrives later on the event loop, replaces the old
 * descriptor and asks again if the list has moved on meanwhile. The settings check is separate: a
 * blocking trial call that shares only the message with the rest.
 */
#include "app/sleep_inhibitor.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

const QString login1Service = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString login1Manager = QStringLiteral("org.freedesktop.login1.Manager");

QDBusMessage inhibitCall(const QString& why)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(login1Service, login1Path, login1Manager, QStringLiteral("Inhibit"));
    // In the order logind's Inhibit takes them: what to hold off, who asks, why, and the mode.
    // "block" holds until the descriptor closes, whereas "delay" would only postpone sleep
    // briefly.
    call << QStringLiteral("sleep:idle") << QStringLiteral("ケルバRecorder") << why << QStringLiteral("block");
    return call;
}

// Two programmes A and B give 「A」と「B」を録音しています. The text also identifies the lock, so the same
// programmes in another order count as a change and lead to a new request.
QString whyText(const QStringList& programmes)
{
    QStringList quoted;
    for (const QString& programme : programmes) {
        quoted << QStringLiteral("「%1」").arg(programme);
    }
    return QStringLiteral("%1を録音しています").arg(quoted.join(QStringLiteral("と")));
}

// Our own copy of the descriptor: the reply's copies close theirs as they go, ours stays until we let go.
int keep(const QDBusUnixFileDescriptor& descriptor)
{
    // Duplicates to the lowest free number from 3 up, clear of the standard streams. Close-on-exec
    // matters: a child program that inherited the descriptor would keep the lock after we closed
    // ours.
    return descriptor.isValid() ? fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
}

QString reasonOf(const QDBusError& error)
{
    return error.message().isEmpty() ? error.name() : error.message();
}

} // namespace

SleepInhibitor::SleepInhibitor(const Expected<QDBusConnection, Failure>& systemBus, QObject* parent,
                               std::chrono::milliseconds answerWithin)
    : QObject(parent)
    , m_bus(systemBus ? systemBus.value() : QDBusConnection(QString()))
    , m_busProblem(systemBus ? std::nullopt : std::optional<Failure>(systemBus.error()))
    , m_answerWithin(answerWithin)
{
}

SleepInhibitor::~SleepInhibitor()
{
    // A lock still held is announced as given back from here. An answer still pending cannot reach
    // the dead object, since the watcher is its child and the connection has it as context.
    release();
}

void SleepInhibitor::setRecordings(const QStringList& programmes)
{
    m_programmes = programmes;
    if (programmes.isEmpty()) {
        release();
        return;
    }
    // A lock that names other programmes is replaced once the new one is held, so that sleep is never let in
    // between.
    const QString why = whyText(programmes);
    // Repeated calls with an unchanged list stop here, whether the lock is held or was refused.
    if (why != m_heldFor && why != m_refusedFor) {
        request();
    }
}

void SleepInhibitor::request()
{
    if (m_asking) {
        return; // the answer looks at what is wanted by then
    }
    if (!m_bus.isConnected()) {
        // The exchange returns the old flag, so only the first failure speaks. The refusal branch
        // below shares the flag, and nothing resets it.
        if (!std::exchange(m_problemSaid, true)) {
            emit problem(QStringLiteral(
                             "録音中のスリープを止められません（logind に届きません: %1）。録音はいつもどおり続けます")
                             .arg(m_busProblem ? QString::fromStdString(m_busProblem->text)
                                               : QStringLiteral("システムバスがありません")));
        }
        return;
    }
    m_asking = true;
    // Captured by value below: the answer belongs to the text that was sent, while m_programmes
    // may have changed by then.
    const QString why = whyText(m_programmes);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(inhibitCall(why), int(m_answerWithin.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, why](QDBusPendingCallWatcher* done) {
        // Deferred, because the watcher is still emitting the signal that runs this code.
        done->deleteLater();
        m_asking = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        if (reply.isError() || !reply.value().isValid()) {
            m_refusedFor = why;
            if (!std::exchange(m_problemSaid, true)) {
                emit problem(
                    QStringLiteral(
                        "録音中のスリープを止められません（logind が断りました: %1）。録音はいつもどおり続けます")
                        .arg(reply.isError() ? reasonOf(reply.error()) : QStringLiteral("ファイル記述子が届きません")));
            }
            return;
        }
        // Copied before the reply goes out of scope, as its own descriptor closes with it.
        const int fd = keep(reply.value());
        if (m_programmes.isEmpty()) {
            // The recordings ended while logind answered.
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        // The new descriptor is already open when the old one closes. A replacement is not
        // announced, because listeners only care whether a lock is held.
        const bool wasHeld = m_fd >= 0;
        if (wasHeld) {
            ::close(m_fd);
        }
        m_fd = fd;
        m_heldFor = why;
        if (!wasHeld && m_fd >= 0) {
            emit lockChanged(true);
        }
        // Catches changes that arrived while m_asking turned requests away; the flag is already
        // down, so this call goes through.
        if (whyText(m_programmes) != m_heldFor) {
            request();
        }
    });
}

void SleepInhibitor::release()
{
    m_heldFor.clear();
    // Forgetting the refusal lets the next recording ask again, even under the same text.
    m_refusedFor.clear();
    if (m_fd < 0) {
        return;
    }
    ::close(m_fd);
    m_fd = -1;
    emit lockChanged(false);
}

std::optional<Failure> SleepInhibitor::whyCannotInhibit(const Expected<QDBusConnection, Failure>& systemBus,
                                                        std::chrono::milliseconds answerWithin)
{
    if (!systemBus) {
        return Failure{"logind に届きません: " + systemBus.error().text, systemBus.error().where};
    }
    const QDBusMessage reply = systemBus.value().call(inhibitCall(QStringLiteral("設定を確かめています")), QDBus::Block,
                                                      int(answerWithin.count()));
    // A refusal and a timeout both come back as an error message rather than a reply.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return Failure{QStringLiteral("logind が断りました: %1")
                           .arg(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage())
                           .toStdString(),
                       login1Service.toStdString()};
    }
    // The descriptor closes with the reply: the lock is given back at once.
    if (reply.arguments().isEmpty() || !reply.arguments().first().value<QDBusUnixFileDescriptor>().isValid()) {
        return Failure{"logind からファイル記述子が届きません", login1Service.toStdString()};
    }
    return std::nullopt;
}
