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
#include <QTimer>
#include <atomic>
#include <unistd.h>

namespace systemd_unit {

// What StartTransientUnit takes: properties a(sv), a calendar a(ss), a command a(sasb), auxiliary units a(sa(sv)).
struct Property
{
    QString name;
    QDBusVariant value;
};
struct CalendarTimer
{
    QString base;
    QString spec;
};
struct ExecCommand
{
    QString path;
    QStringList argv;
    bool ignoreFailure = false;
};
struct AuxiliaryUnit
{
    QString name;
    QList<Property> properties;
};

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
QDBusArgument& operator<<(QDBusArgument& out, const CalendarTimer& timer)
{
    out.beginStructure();
    out << timer.base << timer.spec;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, CalendarTimer& timer)
{
    in.beginStructure();
    in >> timer.base >> timer.spec;
    in.endStructure();
    return in;
}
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

Q_DECLARE_METATYPE(systemd_unit::Property)
Q_DECLARE_METATYPE(systemd_unit::CalendarTimer)
Q_DECLARE_METATYPE(systemd_unit::ExecCommand)
Q_DECLARE_METATYPE(systemd_unit::AuxiliaryUnit)

namespace {

using namespace systemd_unit;

void registerUnitTypes()
{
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

QString errorText(const QDBusError& error)
{
    return error.message().isEmpty() ? error.name() : error.message();
}

QString notConnected(const QString& busProblem)
{
    return QStringLiteral("セッションバスに届きません: %1")
        .arg(busProblem.isEmpty() ? QStringLiteral("接続が切れました") : busProblem);
}

// `done` is never called from inside arm().
void later(QObject* context, WakeWay::Done done, std::optional<QString> problem)
{
    QTimer::singleShot(0, context, [done = std::move(done), problem] { done(problem); });
}

std::atomic<int> g_timerNumber{0};

} // namespace

std::optional<QString> whyNoWakingClock(const QString& rtcDirectory)
{
    const QDir clocks(rtcDirectory);
    for (const QString& clock : clocks.entryList({QStringLiteral("rtc*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo::exists(clocks.filePath(clock + QStringLiteral("/wakealarm")))) {
            return std::nullopt;
        }
    }
    return QStringLiteral(
               "この機械にはスリープから起こせるリアルタイムクロックがありません（%1/rtc*/wakealarm がありません）")
        .arg(rtcDirectory);
}

KdeWakeUp::KdeWakeUp(const Expected<QDBusConnection, QString>& sessionBus, QObject* parent,
                     std::chrono::milliseconds answerWithin)
    : QObject(parent)
    , m_bus(sessionBus ? sessionBus.value() : QDBusConnection(QString()))
    , m_busProblem(sessionBus ? QString() : sessionBus.error())
    , m_answerWithin(answerWithin)
{
}

KdeWakeUp::~KdeWakeUp()
{
    disarm();
}

void KdeWakeUp::arm(Clock::time_point moment, Done done)
{
    disarm();
    if (!m_bus.isConnected()) {
        later(this, std::move(done), notConnected(m_busProblem));
        return;
    }
    const std::uint64_t request = ++m_request;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kdeService, kdePath, kdeService, QStringLiteral("scheduleWakeup"));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
    call << m_bus.baseService() << QVariant::fromValue(QDBusObjectPath(kdeCallbackPath))
         << QVariant::fromValue(qulonglong(seconds));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, int(m_answerWithin.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request, done = std::move(done)](QDBusPendingCallWatcher* answered) {
                answered->deleteLater();
                const QDBusPendingReply<uint> reply = *answered;
                if (reply.isError()) {
                    done(errorText(reply.error()));
                    return;
                }
                if (request != m_request) {
                    clear(reply.value()); // taken back while it was being made
                    done(QStringLiteral("取り消されました"));
                    return;
                }
                m_cookie = reply.value();
                done(std::nullopt);
            });
}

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

std::optional<QString> KdeWakeUp::whyUnusable()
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
        return errorText(QDBusError(reply));
    }
    if (reply.arguments().isEmpty() || !reply.arguments().first().toBool()) {
        return QStringLiteral("%1 が動いていません").arg(kdeService);
    }
    return std::nullopt;
}

SystemdTimerWakeUp::SystemdTimerWakeUp(const Expected<QDBusConnection, QString>& userBus, const QString& rtcDirectory,
                                       QObject* parent, std::chrono::milliseconds answerWithin)
    : QObject(parent)
    , m_bus(userBus ? userBus.value() : QDBusConnection(QString()))
    , m_busProblem(userBus ? QString() : userBus.error())
    , m_rtcDirectory(rtcDirectory)
    , m_answerWithin(answerWithin)
{
    registerUnitTypes();
}

SystemdTimerWakeUp::~SystemdTimerWakeUp()
{
    disarm();
}

std::optional<QString> SystemdTimerWakeUp::whyVersionCannot(const QString& version) const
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
    if (!ok) {
        return QStringLiteral("systemd の版 「%1」 がわかりません").arg(version.left(40));
    }
    if (release < 254) {
        return QStringLiteral(
                   "systemd %1 のユーザーマネージャーはスリープから起こすタイマーを作れません（254 以降が要ります）")
            .arg(release);
    }
    return std::nullopt;
}

void SystemdTimerWakeUp::arm(Clock::time_point moment, Done done)
{
    disarm();
    if (const std::optional<QString> noClock = whyNoWakingClock(m_rtcDirectory)) {
        later(this, std::move(done), noClock);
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
                    done(QStringLiteral("ユーザーマネージャーが応えません: %1").arg(errorText(reply.error())));
                    return;
                }
                if (const std::optional<QString> old = whyVersionCannot(reply.value().variant().toString())) {
                    done(old);
                    return;
                }
                if (request != m_request) {
                    done(QStringLiteral("取り消されました"));
                    return;
                }
                start(moment, request, done);
            });
}

void SystemdTimerWakeUp::start(Clock::time_point moment, std::uint64_t request, Done done)
{
    const QString unit = QStringLiteral("kelbaru-wake-%1-%2").arg(::getpid()).arg(g_timerNumber.fetch_add(1) + 1);
    const QString timer = unit + QStringLiteral(".timer");
    const QDateTime at = QDateTime::fromSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count(), Qt::UTC);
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
    call << timer << QStringLiteral("fail") << QVariant::fromValue(timerProperties) << QVariant::fromValue(auxiliary);
    m_timer = timer;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, int(m_answerWithin.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, timer, request, done = std::move(done)](QDBusPendingCallWatcher* answered) {
                answered->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *answered;
                if (reply.isError()) {
                    if (m_timer == timer) {
                        m_timer.clear();
                    }
                    done(QStringLiteral("タイマーを作れません: %1").arg(errorText(reply.error())));
                    return;
                }
                if (request != m_request) {
                    stop(timer); // taken back while it was being made
                    done(QStringLiteral("取り消されました"));
                    return;
                }
                done(std::nullopt);
            });
}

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

std::optional<QString> SystemdTimerWakeUp::whyUnusable()
{
    if (const std::optional<QString> noClock = whyNoWakingClock(m_rtcDirectory)) {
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
        return QStringLiteral("ユーザーマネージャーが応えません: %1").arg(errorText(QDBusError(reply)));
    }
    return whyVersionCannot(reply.arguments().first().value<QDBusVariant>().variant().toString());
}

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
    return QDir::cleanPath(QFileInfo::exists(installed) || !QFileInfo::exists(built) ? installed : built);
}

qint64 WakeAlarmHelper::processId() const
{
    return m_process ? m_process->processId() : 0;
}

namespace {

std::unique_ptr<QProcess> helperProcess(const QString& program, Clock::time_point moment)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(
        {QString::number(std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count())});
    // Its error line and the end of its output come through one pipe, in order: an end with no line before it
    // means armed.
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessEnvironment(QProcessEnvironment());
    return process;
}

QString helperLine(QProcess& process)
{
    QString line = QString::fromUtf8(process.readAll().left(400)).trimmed();
    line.remove(QStringLiteral("kelbaru-wake-alarm: "));
    return line;
}

} // namespace

void WakeAlarmHelper::arm(Clock::time_point moment, Done done)
{
    disarm();
    m_process = helperProcess(m_program, moment);
    QProcess* process = m_process.get();
    auto answered = std::make_shared<bool>(false);
    auto answer = [this, process, answered, done = std::move(done)](const std::optional<QString>& problem) {
        if (std::exchange(*answered, true)) {
            return;
        }
        if (problem && m_process.get() == process) {
            // Deleted later: this may be inside one of its own signals.
            m_process.release()->deleteLater();
            process->kill();
        }
        done(problem);
    };
    connect(process, &QProcess::errorOccurred, this, [this, process, answer](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            answer(QStringLiteral("%1 を起動できません（%2）").arg(m_program, process->errorString()));
        }
    });
    connect(process, &QProcess::readChannelFinished, this, [process, answer] {
        const QString line = helperLine(*process);
        answer(line.isEmpty() && process->state() == QProcess::Running ? std::nullopt : std::optional(line));
    });
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, [process, answer] {
        const QString line = helperLine(*process);
        answer(line.isEmpty() ? QStringLiteral("すぐに終わりました（終了コード %1）").arg(process->exitCode()) : line);
    });
    QTimer::singleShot(m_answerWithin, process, [this, answer] {
        answer(QStringLiteral("%1 秒以内に応答しません").arg(m_answerWithin.count() / 1000.0));
    });
    process->start();
}

void WakeAlarmHelper::disarm()
{
    if (!m_process) {
        return;
    }
    const std::unique_ptr<QProcess> process = std::move(m_process);
    process->disconnect(this);
    // SIGKILL: its alarm goes with it, and it is gone within moments.
    process->kill();
    process->waitForFinished(int(m_answerWithin.count()));
}

std::optional<QString> WakeAlarmHelper::whyUnusable()
{
    // An alarm an hour ahead, given back at once: the helper's own checks and the kernel's answer as a recording
    // would meet them.
    const std::unique_ptr<QProcess> probe =
        helperProcess(m_program, std::chrono::system_clock::now() + std::chrono::hours(1));
    probe->start();
    if (!probe->waitForStarted(int(m_answerWithin.count()))) {
        return QStringLiteral("%1 を起動できません（%2）").arg(m_program, probe->errorString());
    }
    QElapsedTimer waited;
    waited.start();
    QByteArray output;
    // Reads until the end of its output (armed, or a line and its exit) or the limit.
    while (waited.elapsed() < m_answerWithin.count()
           && probe->waitForReadyRead(int(m_answerWithin.count() - waited.elapsed()))) {
        output += probe->readAll();
    }
    output += probe->readAll();
    const bool ended = probe->state() != QProcess::Running || probe->waitForFinished(0);
    const bool timedOut = waited.elapsed() >= m_answerWithin.count();
    probe->kill();
    probe->waitForFinished(int(m_answerWithin.count()));
    QString line = QString::fromUtf8(output.left(400)).trimmed();
    line.remove(QStringLiteral("kelbaru-wake-alarm: "));
    if (!line.isEmpty()) {
        return line;
    }
    if (timedOut) {
        return QStringLiteral("%1 秒以内に応答しません").arg(m_answerWithin.count() / 1000.0);
    }
    if (ended) {
        return QStringLiteral("すぐに終わりました（終了コード %1）").arg(probe->exitCode());
    }
    return std::nullopt;
}
