/*
 * Arms a wake-up from sleep in three ways: a request to KDE's power manager, a transient timer in
 * systemd's user manager, and a helper process that holds an alarm. In each, arm() first takes
 * back the earlier wake-up, then reports through `done` from the event loop, never from inside the
 * call. The two D-Bus ways number their requests in m_request, so that an answer arriving after
 * disarm() is recognised and what it made is given back. The helper way keeps its child running
 * for as long as the alarm is to stand. The whyUnusable() methods block for at most a time limit
 * or so and leave nothing armed.
 */
#include "app/wake_ways.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace systemd_unit {

// What StartTransientUnit takes: properties a(sv), a calendar a(ss), a command a(sasb), auxiliary units a(sa(sv)).
struct Property
{
    // One unit setting as systemd takes it, its name and a variant. The streaming operators below
    // must stay in this namespace, because Qt finds them through the type's own namespace when it
    // is registered.
    QString name;
    QDBusVariant value;
};
// One entry of TimersCalendar: `base` names the kind of setting, here OnCalendar, and `calendar`
// is the time expression.
struct CalendarTimer
{
    QString base;
    QString calendar;
};
struct ExecCommand
{
    QString path;
    // The whole argument vector, the program's own name first, which is why start() gives
    // /bin/true both as path and as the single argument.
    QStringList argv;
    bool ignoreFailure = false;
};
struct AuxiliaryUnit
{
    QString name;
    QList<Property> properties;
};

// The order of the fields is the wire format: a structure written as name then value has the
// signature (sv). Swapping them, here or in the operators below, would make a message systemd does
// not accept.
QDBusArgument& operator<<(QDBusArgument& out, const Property& property)
{
    out.beginStructure();
    out << property.name << property.value;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Property& property)
{
    in.beginStructure();
    in >> property.name >> property.value;
    in.endStructure();
    return in;
}
// Two strings, giving (ss); the list of them is the a(ss) that TimersCalendar takes.
QDBusArgument& operator<<(QDBusArgument& out, const CalendarTimer& timer)
{
    out.beginStructure();
    out << timer.base << timer.calendar;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, CalendarTimer& timer)
{
    in.beginStructure();
    in >> timer.base >> timer.calendar;
    in.endStructure();
    return in;
}
// Path, arguments, flag: (sasb), in that order.
QDBusArgument& operator<<(QDBusArgument& out, const ExecCommand& command)
{
    out.beginStructure();
    out << command.path << command.argv << command.ignoreFailure;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, ExecCommand& command)
{
    in.beginStructure();
    in >> command.path >> command.argv >> command.ignoreFailure;
    in.endStructure();
    return in;
}
// Nests the properties as an array inside the structure, (sa(sv)), so it depends on
// QList<Property> being registered as well.
QDBusArgument& operator<<(QDBusArgument& out, const AuxiliaryUnit& unit)
{
    out.beginStructure();
    out << unit.name << unit.properties;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, AuxiliaryUnit& unit)
{
    in.beginStructure();
    in >> unit.name >> unit.properties;
    in.endStructure();
    return in;
}

} // namespace systemd_unit

// These specialise a Qt template, so they have to stand at global scope, outside the namespace,
// and before the first use of the types in a QVariant.
Q_DECLARE_METATYPE(systemd_unit::Property)
Q_DECLARE_METATYPE(systemd_unit::CalendarTimer)
Q_DECLARE_METATYPE(systemd_unit::ExecCommand)
Q_DECLARE_METATYPE(systemd_unit::AuxiliaryUnit)

namespace {

using namespace systemd_unit;

// Teaches Qt D-Bus to marshal the unit types and their lists. It must have run before a message
// carrying them is sent, so the constructor of SystemdTimerWakeUp calls it.
void registerUnitTypes()
{
    // A function-local static is initialised once, so further calls, one for each object made,
    // cost nothing.
    static const bool registered = [] {
        qDBusRegisterMetaType<Property>();
        qDBusRegisterMetaType<QList<Property>>();
        qDBusRegisterMetaType<CalendarTimer>();
        qDBusRegisterMetaType<QList<CalendarTimer>>();
        qDBusRegisterMetaType<ExecCommand>();
        qDBusRegisterMetaType<QList<ExecCommand>>();
        qDBusRegisterMetaType<AuxiliaryUnit>();
        qDBusRegisterMetaType<QList<AuxiliaryUnit>>();
        return true;
    }();
    (void)registered;
}

// The D-Bus type in the variant follows from T, so the caller must pass the exact type systemd
// expects: qulonglong(1000000) goes out as an unsigned 64-bit number, while a plain 1000000 would
// go out as a 32-bit int.
template <class T>
Property unitProperty(const QString& name, const T& value)
{
    return {name, QDBusVariant(QVariant::fromValue(value))};
}

const QString kdeService = QStringLiteral("org.kde.Solid.PowerManagement");
const QString kdePath = QStringLiteral("/org/kde/Solid/PowerManagement");
// Where KDE's power manager sends its callback when the wake-up rings; nobody needs to hear it.
const QString kdeCallbackPath = QStringLiteral("/jp/kelbaru/Recorder/WakeUp");
const QString systemdService = QStringLiteral("org.freedesktop.systemd1");
const QString systemdPath = QStringLiteral("/org/freedesktop/systemd1");
const QString systemdManager = QStringLiteral("org.freedesktop.systemd1.Manager");

// Some errors come with no message; the error's name is then all there is to show.
QString errorText(const QDBusError& error)
{
    return error.message().isEmpty() ? error.name() : error.message();
}

// Why the way cannot be reached, said where: the service asked.
Failure failed(const QString& text, const QString& service)
{
    return {text.toStdString(), service.toStdString()};
}

// With no problem kept from construction, the bus was there at first, so the connection must have
// been lost since. Otherwise the original reason is quoted, along with where it arose.
Failure notConnected(const std::optional<Failure>& busProblem)
{
    if (!busProblem) {
        return {"セッションバスに届きません: 接続が切れました", {}};
    }
    return {"セッションバスに届きません: " + busProblem->text, busProblem->where};
}

// `done` is never called from inside arm().
void later(QObject* context, WakeWay::Done done, std::optional<Failure> problem)
{
    // A zero timeout fires on a later turn of the event loop, after arm() has returned. If
    // `context` is destroyed before that, the timer does not fire and `done` is not called.
    QTimer::singleShot(0, context, [done = std::move(done), problem] { done(problem); });
}

// Shared by all timers of the process, so that no two get the same unit name, even from different
// SystemdTimerWakeUp objects.
std::atomic<int> g_timerNumber{0};

} // namespace

// One clock with a wakealarm entry is enough. A directory that does not exist lists no clocks and
// so ends in the same failure as one whose clocks cannot wake.
std::optional<Failure> whyNoWakingClock(const QString& rtcDirectory)
{
    const QDir clocks(rtcDirectory);
    for (const QString& clock : clocks.entryList({QStringLiteral("rtc*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo::exists(clocks.filePath(clock + QStringLiteral("/wakealarm")))) {
            return std::nullopt;
        }
    }
    return failed(
        QStringLiteral(
            "この機械にはスリープから起こせるリアルタイムクロックがありません（%1/rtc*/wakealarm がありません）")
            .arg(rtcDirectory),
        rtcDirectory);
}

// Either m_bus is the session bus or m_busProblem says why there is none; arm() and whyUnusable()
// test the connection and quote that reason.
KdeWakeUp::KdeWakeUp(const Expected<QDBusConnection, Failure>& sessionBus, QObject* parent,
                     std::chrono::milliseconds answerWithin)
    : QObject(parent)
    , m_bus(sessionBus ? sessionBus.value() : QDBusConnection(QString()))
    , m_busProblem(sessionBus ? std::nullopt : std::optional<Failure>(sessionBus.error()))
    , m_answerWithin(answerWithin)
{
}

KdeWakeUp::~KdeWakeUp()
{
    disarm();
}

// Asks the power manager without waiting for it. The answer is a cookie, the only handle by which
// the wake-up can be taken back, so it is kept in m_cookie until disarm().
void KdeWakeUp::arm(Clock::time_point moment, Done done)
{
    disarm();
    if (!m_bus.isConnected()) {
        later(this, std::move(done), notConnected(m_busProblem));
        return;
    }
    // Remembered by the answer below. If this request is 2 and disarm() raises m_request to 3
    // before the answer comes, the two differ and the new wake-up is cleared instead of kept.
    const std::uint64_t request = ++m_request;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kdeService, kdePath, kdeService, QStringLiteral("scheduleWakeup"));
    // Whole seconds since the epoch; a fraction is dropped, so the moment asked for is never later
    // than the one given: 100.9 becomes 100.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
    // The callback is addressed to this connection's own unique bus name.
    call << m_bus.baseService() << QVariant::fromValue(QDBusObjectPath(kdeCallbackPath))
         << QVariant::fromValue(qulonglong(seconds));
    // The watcher is a child of this object, so it goes with it if the answer has not come by
    // then.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, int(m_answerWithin.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request, done = std::move(done)](QDBusPendingCallWatcher* answered) {
                answered->deleteLater();
                const QDBusPendingReply<uint> reply = *answered;
                if (reply.isError()) {
                    done(failed(QStringLiteral("起こす時刻を頼めません（%1）").arg(errorText(reply.error())),
                                kdeService));
                    return;
                }
                if (request != m_request) {
                    clear(reply.value()); // taken back while it was being made
                    done(failed(QStringLiteral("取り消されました"), kdeService));
                    return;
                }
                m_cookie = reply.value();
                done(std::nullopt);
            });
}

// Raising the number first disowns a request still under way; a wake-up already answered is
// cleared by its cookie. Exchanging the cookie for none makes a second call send nothing.
void KdeWakeUp::disarm()
{
    ++m_request;
    if (const std::optional<uint> cookie = std::exchange(m_cookie, std::nullopt)) {
        clear(*cookie);
    }
}

void KdeWakeUp::clear(uint cookie)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kdeService, kdePath, kdeService, QStringLiteral("clearWakeup"));
    call << int(cookie);
    // Not waited for: a power manager gone since has dropped its wake-ups with it.
    m_bus.send(call);
}

// Asks the bus itself whether the power manager's name has an owner. No wake-up is scheduled, so
// this shows that the service is running, not that it would accept a request.
std::optional<Failure> KdeWakeUp::whyUnusable()
{
    if (!m_bus.isConnected()) {
        return notConnected(m_busProblem);
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    call << kdeService;
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, int(m_answerWithin.count()));
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return failed(QStringLiteral("セッションバスが応えません（%1）").arg(errorText(QDBusError(reply))), kdeService);
    }
    if (reply.arguments().isEmpty() || !reply.arguments().first().toBool()) {
        return failed(QStringLiteral("%1 が動いていません").arg(kdeService), kdeService);
    }
    return std::nullopt;
}

SystemdTimerWakeUp::SystemdTimerWakeUp(const Expected<QDBusConnection, Failure>& userBus, const QString& rtcDirectory,
                                       QObject* parent, std::chrono::milliseconds answerWithin)
    : QObject(parent)
    , m_bus(userBus ? userBus.value() : QDBusConnection(QString()))
    , m_busProblem(userBus ? std::nullopt : std::optional<Failure>(userBus.error()))
    , m_rtcDirectory(rtcDirectory)
    , m_answerWithin(answerWithin)
{
    // Needed before start() puts these types into a message.
    registerUnitTypes();
}

SystemdTimerWakeUp::~SystemdTimerWakeUp()
{
    disarm();
}

// Takes the first run of digits as the release, skipping what stands before it: "v246" gives 246
// and "252.39-1~deb12u2" gives 252. So 253 is refused and 254 passes.
std::optional<Failure> SystemdTimerWakeUp::whyVersionCannot(const QString& version) const
{
    // "252.39-1~deb12u2", "254", "v246": the leading number is the release.
    QString digits;
    for (const QChar c : version) {
        if (c.isDigit()) {
            digits += c;
        } else if (!digits.isEmpty()) {
            break;
        }
    }
    bool ok = false;
    const int release = digits.toInt(&ok);
    // Fails when there were no digits, or more than fit an int. Only the first 40 characters are
    // quoted, which keeps an odd answer from flooding the line.
    if (!ok) {
        return failed(QStringLiteral("systemd の版 「%1」 がわかりません").arg(version.left(40)), systemdService);
    }
    if (release < 254) {
        return failed(
            QStringLiteral(
                "systemd %1 のユーザーマネージャーはスリープから起こすタイマーを作れません（254 以降が要ります）")
                .arg(release),
            systemdService);
    }
    return std::nullopt;
}

// Works in two calls, each answered later: the manager's version is asked here, and only if it
// will do does start() make the timer. The same request number goes through both, so a disarm()
// during either is noticed.
void SystemdTimerWakeUp::arm(Clock::time_point moment, Done done)
{
    disarm();
    // Looked at before the bus is used: without a clock that can wake the machine, no timer could.
    if (std::optional<Failure> noClock = whyNoWakingClock(m_rtcDirectory)) {
        later(this, std::move(done), std::move(noClock));
        return;
    }
    if (!m_bus.isConnected()) {
        later(this, std::move(done), notConnected(m_busProblem));
        return;
    }
    const std::uint64_t request = ++m_request;
    QDBusMessage call = QDBusMessage::createMethodCall(
        systemdService, systemdPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << systemdManager << QStringLiteral("Version");
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, int(m_answerWithin.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, moment, request, done = std::move(done)](QDBusPendingCallWatcher* answered) {
                answered->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *answered;
                if (reply.isError()) {
                    done(failed(QStringLiteral("ユーザーマネージャーが応えません: %1").arg(errorText(reply.error())),
                                systemdService));
                    return;
                }
                if (const std::optional<Failure> old = whyVersionCannot(reply.value().variant().toString())) {
                    done(old);
                    return;
                }
                // No timer has been made yet at this point, so there is nothing to stop, only the
                // cancellation to report.
                if (request != m_request) {
                    done(failed(QStringLiteral("取り消されました"), systemdService));
                    return;
                }
                start(moment, request, done);
            });
}

// Makes a timer and the service it triggers in one transient call. Precondition: `request` is
// still the current one and the version has been checked.
void SystemdTimerWakeUp::start(Clock::time_point moment, std::uint64_t request, Done done)
{
    // Process id and counter keep the name unique among running programs. fetch_add returns the
    // old value, so the first timer of process 1234 is kelbaru-wake-1234-1. Timer and service must
    // share this stem, as systemd pairs a timer with the service of the same name.
    const QString unit = QStringLiteral("kelbaru-wake-%1-%2").arg(::getpid()).arg(g_timerNumber.fetch_add(1) + 1);
    const QString timer = unit + QStringLiteral(".timer");
    // UTC here and in the calendar text, so that a time zone or daylight saving change cannot move
    // the wake-up. Fractions of a second are dropped.
    const QDateTime at = QDateTime::fromSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count(), Qt::UTC);
    // WakeSystem is what makes this an alarm that resumes the machine rather than a timer that
    // waits for it to be awake. With RemainAfterElapse off, systemd unloads the timer after it has
    // rung, so spent ones do not pile up.
    const QList<Property> timerProperties{
        unitProperty(QStringLiteral("Description"), QStringLiteral("ケルバRecorder の録音のための目覚まし")),
        unitProperty(
            QStringLiteral("TimersCalendar"),
            QList<CalendarTimer>{{QStringLiteral("OnCalendar"),
                                  at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" UTC")}}),
        unitProperty(QStringLiteral("WakeSystem"), true),
        unitProperty(QStringLiteral("RemainAfterElapse"), false),
        // The default minute of slack would eat half the lead.
        unitProperty(QStringLiteral("AccuracyUSec"), qulonglong(1000000)),
    };
    // What the timer starts does nothing: waking is all it is for.
    const QList<AuxiliaryUnit> auxiliary{
        {unit + QStringLiteral(".service"),
         {unitProperty(QStringLiteral("Description"), QStringLiteral("ケルバRecorder の録音のための目覚まし")),
          unitProperty(QStringLiteral("ExecStart"),
                       QList<ExecCommand>{{QStringLiteral("/bin/true"), {QStringLiteral("/bin/true")}, false}})}}};
    QDBusMessage call = QDBusMessage::createMethodCall(systemdService, systemdPath, systemdManager,
                                                       QStringLiteral("StartTransientUnit"));
    // In mode "fail" systemd refuses the call rather than displace a conflicting job that is
    // already queued.
    call << timer << QStringLiteral("fail") << QVariant::fromValue(timerProperties) << QVariant::fromValue(auxiliary);
    // Set before the answer comes, so that disarm() can already name the timer while it is being
    // made.
    m_timer = timer;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, int(m_answerWithin.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, timer, request, done = std::move(done)](QDBusPendingCallWatcher* answered) {
                answered->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *answered;
                if (reply.isError()) {
                    // A later arm() may have put its own timer's name here meanwhile; a late error
                    // must not wipe that, or disarm() could no longer stop the newer one.
                    if (m_timer == timer) {
                        m_timer.clear();
                    }
                    done(failed(QStringLiteral("タイマーを作れません: %1").arg(errorText(reply.error())),
                                systemdService));
                    return;
                }
                if (request != m_request) {
                    stop(timer); // taken back while it was being made
                    done(failed(QStringLiteral("取り消されました"), systemdService));
                    return;
                }
                done(std::nullopt);
            });
}

// Raises the number even when there is no timer name yet, since the version may still be being
// asked and its answer must not go on to start().
void SystemdTimerWakeUp::disarm()
{
    ++m_request;
    if (!m_timer.isEmpty()) {
        stop(std::exchange(m_timer, QString()));
    }
}

void SystemdTimerWakeUp::stop(const QString& unit)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(systemdService, systemdPath, systemdManager, QStringLiteral("StopUnit"));
    call << unit << QStringLiteral("replace");
    // Not waited for. Sent also for a timer whose making has not been answered: a stop that comes before it finds
    // nothing, so the answer to the making stops it again (see start).
    m_bus.send(call);
}

// The same three conditions as arm(), in the same order: a waking clock, the bus, the version. The
// last is asked with a blocking call, and no timer is made.
std::optional<Failure> SystemdTimerWakeUp::whyUnusable()
{
    if (std::optional<Failure> noClock = whyNoWakingClock(m_rtcDirectory)) {
        return noClock;
    }
    if (!m_bus.isConnected()) {
        return notConnected(m_busProblem);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        systemdService, systemdPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << systemdManager << QStringLiteral("Version");
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, int(m_answerWithin.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return failed(QStringLiteral("ユーザーマネージャーが応えません: %1").arg(errorText(QDBusError(reply))),
                      systemdService);
    }
    // Properties.Get wraps the value in a variant of its own, hence the two steps to reach the
    // string.
    return whyVersionCannot(reply.arguments().first().value<QDBusVariant>().variant().toString());
}

namespace {

// The helper started with its error output on a pipe of ours: a line and the pipe's end mean it refused; the end
// with no line before it, while it runs on, means armed (it closes its output once the alarm is set).
struct Started
{
    // Keeps the process in hand for kill() and waitFor(); whoever takes a Started must also close
    // `output`.
    std::unique_ptr<ChildProcess> child;
    int output = -1; // our end of the pipe
};

// Starts the helper with the moment, in whole seconds since the epoch, as its one argument. On
// success the caller owns the child and the reading end; on failure both ends are closed here.
Expected<Started, Failure> startHelper(ProcessLauncher& launcher, const QString& program, Clock::time_point moment)
{
    int ends[2];
    // Non-blocking, because drain() reads until nothing is left and would otherwise hang on a
    // helper that is still running. Close-on-exec keeps the ends from leaking into other programs
    // started meanwhile.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return Failure{withReason("パイプを作れません", systemReason(errno)), program.toStdString()};
    }
    const std::string seconds =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count());
    // The writing end is closed here straight after the start, whether it worked or not: while
    // this process held a copy, the pipe's end would never be seen.
    Expected<std::unique_ptr<ChildProcess>, std::string> child =
        launcher.start({QFile::encodeName(program).toStdString(), seconds}, ends[1]);
    ::close(ends[1]);
    if (!child) {
        ::close(ends[0]);
        return failed(QStringLiteral("%1 を起動できません（%2）").arg(program, QString::fromStdString(child.error())),
                      program);
    }
    return Started{std::move(child).value(), ends[0]};
}

// Makes the helper's output fit for a message: at most 400 bytes, trimmed and without its program
// name. Output of nothing but white space comes back empty and so counts as no complaint.
QString helperLine(const QByteArray& output)
{
    QString line = QString::fromUtf8(output.left(400)).trimmed();
    line.remove(QStringLiteral("kelbaru-wake-alarm: "));
    return line;
}

// Reads what is there; true at the pipe's end.
bool drain(int fd, QByteArray& output)
{
    char bytes[256];
    for (;;) {
        const ssize_t got = ::read(fd, bytes, sizeof bytes);
        if (got > 0) {
            // Past this size the bytes are still read but thrown away, so a talkative helper
            // cannot block on a full pipe or fill the memory. The check comes before the append,
            // so at most 4095 + 256 = 4351 bytes are kept.
            if (output.size() < 4096) {
                output.append(bytes, int(got));
            }
            continue;
        }
        if (got == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        // EAGAIN means nothing more for now while the other end is still open. Another error is
        // treated as the end, since reading again would not get further.
        return errno != EAGAIN;
    }
}

} // namespace

// All that belongs to one started helper, from the start until it is disarmed. It outlives the
// answer: after success it goes on holding the child whose alarm is set.
struct WakeAlarmHelper::Running
{
    std::unique_ptr<ChildProcess> child;
    int output = -1;
    // Children of the helper, deleted later: they may be what is signalling now.
    QSocketNotifier* readable = nullptr;
    // Runs only until the helper has answered; finish() stops it.
    QTimer* limit = nullptr;
    QByteArray said;
    WakeWay::Done done; // until it has answered

    Running() = default;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running()
    {
        // Disconnected first, because the slots use m_running, which is already empty by the time
        // this runs from disarm(). deleteLater lets an object finish the signal it may be
        // emitting.
        for (QObject* signalling : std::initializer_list<QObject*>{readable, limit}) {
            if (signalling) {
                signalling->disconnect();
                signalling->deleteLater();
            }
        }
        // Switched off before the descriptor is closed, as the number may be reused at once and
        // the notifier, which is deleted later, would then watch something else.
        if (readable) {
            readable->setEnabled(false);
        }
        if (output >= 0) {
            ::close(output);
        }
    }
};

WakeAlarmHelper::WakeAlarmHelper(const QString& program, QObject* parent, std::chrono::milliseconds answerWithin)
    : QObject(parent)
    , m_program(program)
    , m_answerWithin(answerWithin)
{
}

WakeAlarmHelper::~WakeAlarmHelper()
{
    disarm();
}

QString WakeAlarmHelper::installedProgram()
{
    const QDir here(QCoreApplication::applicationDirPath());
    const QString installed = here.filePath(QStringLiteral("../libexec/kelbaru-recorder/kelbaru-wake-alarm"));
    const QString built = here.filePath(QStringLiteral("../wake_alarm/kelbaru-wake-alarm"));
    // The build tree's copy is chosen only when it exists and the installed one does not. With
    // neither there, the installed path is returned, so the failure to start names the place where
    // the program belongs.
    return QDir::cleanPath(QFileInfo::exists(installed) || !QFileInfo::exists(built) ? installed : built);
}

// Starts the helper and returns; the verdict comes from whichever is first, the pipe's end or the
// time limit, and both go through finish().
void WakeAlarmHelper::arm(Clock::time_point moment, Done done)
{
    disarm();
    Expected<Started, Failure> started = startHelper(m_launcher, m_program, moment);
    if (!started) {
        later(this, std::move(done), started.error());
        return;
    }
    m_running = std::make_unique<Running>();
    m_running->child = std::move(started).value().child;
    m_running->output = started.value().output;
    m_running->done = std::move(done);
    m_running->readable = new QSocketNotifier(m_running->output, QSocketNotifier::Read, this);
    // May run several times before the pipe ends; `said` collects the pieces in between.
    connect(m_running->readable, &QSocketNotifier::activated, this, [this] {
        if (!drain(m_running->output, m_running->said)) {
            return;
        }
        // A pipe at its end stays readable for good, so the notifier would keep firing for as long
        // as the armed helper runs.
        m_running->readable->setEnabled(false);
        const QString line = helperLine(m_running->said);
        if (!line.isEmpty()) {
            finish(failed(line, m_program));
        } else if (const std::optional<ProcessExit> exit = m_running->child->waitFor(std::chrono::milliseconds(0))) {
            // The output ended without a word, but the process is gone as well, so there is no one
            // left to hold the alarm. The wait of 0 ms only asks and does not block.
            finish(failed(QStringLiteral("すぐに終わりました（終了コード %1）").arg(exit->code), m_program));
        } else {
            finish(std::nullopt);
        }
    });
    m_running->limit = new QTimer(this);
    m_running->limit->setSingleShot(true);
    connect(m_running->limit, &QTimer::timeout, this, [this] {
        // Divided by 1000.0 to keep the fraction: 2500 ms reads as 2.5.
        finish(failed(QStringLiteral("%1 秒以内に応答しません").arg(m_answerWithin.count() / 1000.0), m_program));
    });
    m_running->limit->start(m_answerWithin);
}

// The single way out for an answer, good or bad. On success the child and m_running stay, since
// they are the alarm; on a problem they are taken down before the caller hears of it.
void WakeAlarmHelper::finish(const std::optional<Failure>& problem)
{
    // Taken out first because disarm() destroys Running and `done` with it. It is called last,
    // since it may go straight on to arm something else, and nothing here touches m_running after
    // that.
    Done done = std::exchange(m_running->done, nullptr);
    m_running->limit->stop();
    if (problem) {
        disarm();
    }
    if (done) {
        done(problem);
    }
}

void WakeAlarmHelper::disarm()
{
    if (!m_running) {
        return;
    }
    // Moved to a local, so m_running is empty from here on and a further call returns at once.
    // Leaving the function destroys Running, which closes the pipe.
    const std::unique_ptr<Running> running = std::move(m_running);
    // SIGKILL: its alarm goes with it, and it is gone within moments.
    running->child->kill();
    running->child->waitFor(m_answerWithin);
}

// Does by blocking what arm() does through the event loop, with the same three refusals: a line of
// output, no answer in time, an early exit.
std::optional<Failure> WakeAlarmHelper::whyUnusable()
{
    // An alarm an hour ahead, given back at once: the helper's own checks and the kernel's answer as a recording
    // would meet them.
    Expected<Started, Failure> started =
        startHelper(m_launcher, m_program, std::chrono::system_clock::now() + std::chrono::hours(1));
    if (!started) {
        return started.error();
    }
    const std::unique_ptr<ChildProcess> child = std::move(started).value().child;
    const int output = started.value().output;
    const auto deadline = std::chrono::steady_clock::now() + m_answerWithin;
    QByteArray said;
    bool ended = false;
    while (!(ended = drain(output, said))) {
        // Rounded up, so that 0.3 ms left becomes a poll of 1 ms; rounded down it would be 0 and
        // end the wait before the deadline.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Leaves `ended` false, which is how the time-out is told from the pipe's end below.
        if (left <= 0) {
            break;
        }
        pollfd polled{output, POLLIN, 0};
        ::poll(&polled, 1, int(left));
    }
    ::close(output);
    // Asked before the kill, so that a value here means the helper ended by itself; afterwards its
    // end would say nothing.
    const std::optional<ProcessExit> exit = child->waitFor(std::chrono::milliseconds(0));
    // Done whatever the outcome, so that the trial alarm goes with the process that holds it.
    child->kill();
    child->waitFor(m_answerWithin);
    // The helper's own words come first, as they say more than a time-out or an exit code, both of
    // which may be true at the same time.
    if (const QString line = helperLine(said); !line.isEmpty()) {
        return failed(line, m_program);
    }
    if (!ended) {
        return failed(QStringLiteral("%1 秒以内に応答しません").arg(m_answerWithin.count() / 1000.0), m_program);
    }
    if (exit) {
        return failed(QStringLiteral("すぐに終わりました（終了コード %1）").arg(exit->code), m_program);
    }
    return std::nullopt;
}
