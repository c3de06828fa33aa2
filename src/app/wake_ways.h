#pragma once

#include "app/wake_up_planner.h"
#include "recording/child_process.h"
#include "settings/expected.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

// The ways the machine can be woken for a recording, in the order the recorder tries them.

// Why this machine has no real-time clock that can wake it (none under `rtcDirectory` offers a wakealarm), or
// nullopt when it has one. The kernel's alarm timers wake nothing without one.
std::optional<Failure> whyNoWakingClock(const QString& rtcDirectory = QStringLiteral("/sys/class/rtc"));

// KDE's power manager on the session bus, which holds the alarm timer itself and tells the client at `ourPath`
// when it rang.
class KdeWakeUp final : public QObject, public WakeWay
{
    Q_OBJECT

public:
    KdeWakeUp(const Expected<QDBusConnection, Failure>& sessionBus, QObject* parent = nullptr,
              std::chrono::milliseconds answerWithin = std::chrono::seconds(2));
    ~KdeWakeUp() override;

    QString name() const override { return QStringLiteral("KDE の電源管理"); }
    void arm(Clock::time_point moment, Done done) override;
    void disarm() override;
    std::optional<Failure> whyUnusable() override;

private:
    void clear(uint cookie);

    QDBusConnection m_bus;
    std::optional<Failure> m_busProblem; // why there is no bus, when it was never there
    std::chrono::milliseconds m_answerWithin;
    std::optional<uint> m_cookie;
    std::uint64_t m_request = 0;
};

// A transient timer of the user's systemd manager with WakeSystem=true, made and stopped over its D-Bus API. The
// user manager may wake the machine from systemd 254 on.
class SystemdTimerWakeUp final : public QObject, public WakeWay
{
    Q_OBJECT

public:
    SystemdTimerWakeUp(const Expected<QDBusConnection, Failure>& userBus,
                       const QString& rtcDirectory = QStringLiteral("/sys/class/rtc"), QObject* parent = nullptr,
                       std::chrono::milliseconds answerWithin = std::chrono::seconds(2));
    ~SystemdTimerWakeUp() override;

    QString name() const override { return QStringLiteral("systemd のユーザータイマー"); }
    void arm(Clock::time_point moment, Done done) override;
    void disarm() override;
    std::optional<Failure> whyUnusable() override;

private:
    void start(Clock::time_point moment, std::uint64_t request, Done done);
    void stop(const QString& unit);
    std::optional<Failure> whyVersionCannot(const QString& version) const;

    QDBusConnection m_bus;
    std::optional<Failure> m_busProblem; // why there is no bus, when it was never there
    QString m_rtcDirectory;
    std::chrono::milliseconds m_answerWithin;
    QString m_timer; // the transient timer made last, while it may stand
    std::uint64_t m_request = 0;
};

// The kelbaru-wake-alarm helper, which holds a CLOCK_REALTIME_ALARM timer for as long as it runs. It is ended and
// started anew for each new moment, and ended when this goes.
class WakeAlarmHelper final : public QObject, public WakeWay
{
    Q_OBJECT

public:
    explicit WakeAlarmHelper(const QString& program, QObject* parent = nullptr,
                             std::chrono::milliseconds answerWithin = std::chrono::seconds(2));
    ~WakeAlarmHelper() override;

    // Where the helper is: beside an installed recorder, or in the build tree it was built in.
    static QString installedProgram();

    QString name() const override { return QStringLiteral("kelbaru-wake-alarm"); }
    void arm(Clock::time_point moment, Done done) override;
    void disarm() override;
    std::optional<Failure> whyUnusable() override;

private:
    struct Running;
    void finish(const std::optional<Failure>& problem);

    QString m_program;
    std::chrono::milliseconds m_answerWithin;
    PosixProcessLauncher m_launcher;
    std::unique_ptr<Running> m_running;
};
