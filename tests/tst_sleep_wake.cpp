// Holding off sleep during recordings and waking the machine for the next one: logind, KDE's power manager and the
// user's systemd manager stood in for by python3-dbusmock on buses of the test's own, and the real wake-alarm helper.

#include "app/sleep_inhibitor.h"
#include "app/wake_up_planner.h"
#include "app/wake_ways.h"
#include "support/dbus_mock.h"
#include "support/fake_clock.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <optional>

using namespace std::chrono;
using testsupport::DBusMock;
using testsupport::Inhibitor;
using testsupport::inhibitors;
using testsupport::inhibitorWhys;
using testsupport::PrivateBus;

namespace {

// Adds a method to a dbusmock object: `code` is Python, with `args` and `ret` as dbusmock gives them.
bool addMethod(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
               const QString& name, const QString& in, const QString& out, const QString& code)
{
    // The call goes to the mock's own control interface on the object, not to the interface being
    // imitated, which travels as the first argument. It blocks until answered, and an error reply
    // gives false, so callers can wrap it in QVERIFY.
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                       QStringLiteral("AddMethod"));
    call << interface << name << in << out << code;
    return bus.call(call).type() == QDBusMessage::ReplyMessage;
}

// The standard Set method takes its third argument as a D-Bus variant, hence the wrapping in
// QDBusVariant. A bare string would go out with the signature "sss" instead of "ssv" and would not
// fit the method.
bool setMockProperty(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                     const QString& name, const QVariant& value)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Set"));
    call << interface << name << QVariant::fromValue(QDBusVariant(value));
    return bus.call(call).type() == QDBusMessage::ReplyMessage;
}

const QString kde = QStringLiteral("org.kde.Solid.PowerManagement");
const QString kdePath = QStringLiteral("/org/kde/Solid/PowerManagement");

// KDE's power manager as far as wake-ups go: cookies count from 41, so that a client that made up its own is caught.
std::unique_ptr<DBusMock> startPowerDevil(const PrivateBus& bus)
{
    // The three strings are dbusmock's bus name, object path and main interface. This service uses
    // the same text for its name and its interface, so kde stands there twice.
    auto mock = std::make_unique<DBusMock>(bus, false, QStringList{kde, kdePath, kde});
    if (!mock->waitForService(kde)) {
        return nullptr;
    }
    const QDBusConnection client = bus.connect();
    // The counter lives on the mock object itself: the first call finds no cookie, takes 40 and
    // returns 41, the next returns 42. Each newly started mock begins at 41 again. clearWakeup has
    // an empty body, so it answers with nothing and matters for its line in the call log.
    const bool added = addMethod(client, kde, kdePath, kde, QStringLiteral("scheduleWakeup"), QStringLiteral("sot"),
                                 QStringLiteral("u"),
                                 QStringLiteral("self.cookie = getattr(self, 'cookie', 40) + 1\n"
                                                "ret = dbus.UInt32(self.cookie)"))
        && addMethod(client, kde, kdePath, kde, QStringLiteral("clearWakeup"), QStringLiteral("i"), QString(),
                     QString());
    // If either method could not be added, the mock is destroyed here on the way out, and the
    // caller's QVERIFY on the null pointer stops the test.
    return added ? std::move(mock) : nullptr;
}

// The anchor and the blank after the name make the whole method name match, not just the start of
// a longer one. The name goes into the pattern unescaped, so it must hold no regular expression
// characters.
QStringList callsOf(const DBusMock& mock, const QString& method)
{
    return mock.calls().filter(QRegularExpression(QStringLiteral("^%1 ").arg(method)));
}

// The texts passed in end in Z, so they are read as UTC and the tests give the same seconds in any
// time zone. Without the Z, Qt would read them as local time.
Clock::time_point at(const char* text)
{
    return system_clock::from_time_t(QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toSecsSinceEpoch());
}

// Gives the number as it shows up in the mock's log and on the helper's command line. For example,
// 2027-01-04T06:43:00Z is day 20822 since 1970, so 20822 * 86400 + 24180 = 1799044980.
qint64 secondsOf(Clock::time_point moment)
{
    return duration_cast<seconds>(moment.time_since_epoch()).count();
}

// A way that refuses, and counts how often it was asked: put last, it shows when the planner has tried them all.
class RefusingWay final : public QObject, public WakeWay
{
public:
    QString name() const override { return QStringLiteral("test"); }
    void arm(Clock::time_point, Done done) override
    {
        ++arms;
        // The answer comes from a later turn of the event loop, after arm has returned, as a real
        // D-Bus or process answer would. With this as the timer's context, the callback is dropped
        // if the way is destroyed first. The count above has gone up by then, whether or not the
        // answer is still wanted.
        QTimer::singleShot(0, this, [done] { done(Failure{"refused", {}}); });
    }
    void disarm() override { }
    std::optional<Failure> whyUnusable() override { return Failure{"refused", {}}; }
    int arms = 0;
};

} // namespace

// Qt Test runs these private slots in the order declared, with initTestCase first; a slot ending
// in _data fills the table for the slot of the same name, which then runs once for each row. The
// slots that need D-Bus start buses of their own, so no mock state carries over from one test or
// row to the next.
class TestSleepWake : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void recordingHoldsOffSleep();
    void sleepNotHeldOff_data();
    void sleepNotHeldOff();
    void kdeWakesBeforeEachRecording();
    void systemdTimer_data();
    void systemdTimer();
    void noWayCanWakeThisMachine();
    void wayThatCannotWakeSaysWhereInItsOwnWords_data();
    void wayThatCannotWakeSaysWhereInItsOwnWords();
    void firstWayThatWorksIsKept();
    void helperRefuses_data();
    void helperRefuses();
    void helperHoldsAnAlarmTimer();
    void helperIsEndedWhenThePlanChanges();
    void checkerTellsWhatThisMachineCan_data();
    void checkerTellsWhatThisMachineCan();
};

// A failure here stops the whole run with a plain message; otherwise each test that starts a mock
// would have to wait in vain for its service. The path is where Debian's package puts the module.
void TestSleepWake::initTestCase()
{
    QVERIFY2(QFile::exists(QStringLiteral("/usr/lib/python3/dist-packages/dbusmock/__init__.py")),
             "python3-dbusmock is not installed");
}

void TestSleepWake::recordingHoldsOffSleep()
{
    // The order of declaration matters in these tests: locals are destroyed in reverse, so the bus
    // outlives the mock and the connections that use it.
    PrivateBus system;
    QVERIFY(system.isRunning());
    DBusMock logind(system, true, {QStringLiteral("--template"), QStringLiteral("logind")});
    QVERIFY2(logind.waitForService(QStringLiteral("org.freedesktop.login1")), qPrintable(logind.problem()));
    // The list of locks is read over a second connection, so the checks see what logind holds and
    // not what the inhibitor believes it holds.
    const QDBusConnection watcher = system.connect();
    const QDBusConnection ours = system.connect();

    SleepInhibitor inhibitor(ours);
    QSignalSpy problems(&inhibitor, &SleepInhibitor::problem);
    // Waiting for a recording holds no lock.
    inhibitor.setRecordings({});
    QCOMPARE(inhibitorWhys(watcher), QStringList());

    inhibitor.setRecordings({QStringLiteral("まいにち英会話")});
    // The request is answered through the event loop, so the count is polled. While the list
    // cannot be read, value_or stands in an empty one and the polling goes on; the dereference
    // below relies on this check having passed.
    QTRY_COMPARE(inhibitors(watcher).value_or(QList<Inhibitor>()).size(), 1);
    const Inhibitor held = inhibitors(watcher)->first();
    QCOMPARE(held.what, QStringLiteral("sleep:idle"));
    QCOMPARE(held.who, QStringLiteral("ケルバRecorder"));
    QCOMPARE(held.why, QStringLiteral("「まいにち英会話」を録音しています"));
    QCOMPARE(held.mode, QStringLiteral("block"));
    // The lock can show up in logind's list before the inhibitor has handled the reply to its own
    // request, so its own view is polled separately.
    QTRY_VERIFY(inhibitor.holdsLock());

    // A second recording beside it: the lock names both, and sleep is never let in between.
    inhibitor.setRecordings({QStringLiteral("まいにち英会話"), QStringLiteral("ラジオ英会話")});
    // The whole list is compared, so the lock that named one programme must be gone in the end.
    // Polling lets both locks exist side by side for a moment, which is what a change without a
    // gap looks like from outside.
    QTRY_COMPARE(inhibitorWhys(watcher),
                 QStringList{QStringLiteral("「まいにち英会話」と「ラジオ英会話」を録音しています")});

    // The first ends while the second is still being finished.
    inhibitor.setRecordings({QStringLiteral("ラジオ英会話")});
    QTRY_COMPARE(inhibitorWhys(watcher), QStringList{QStringLiteral("「ラジオ英会話」を録音しています")});

    inhibitor.setRecordings({});
    // The inhibitor's own answer must change at once, without the event loop. Logind learns of the
    // release a little later, so the list in the next line is polled.
    QVERIFY(!inhibitor.holdsLock());
    QTRY_COMPARE(inhibitorWhys(watcher), QStringList());
    QCOMPARE(problems.count(), 0);
}

// The first column picks how logind fails: empty gives the inhibitor no connection at all,
// "missing" gives a working bus where nobody owns the name, and "refusing" starts a mock whose
// Inhibit raises an error. The second is a fragment that both the problem signal and the checker's
// reason must contain.
void TestSleepWake::sleepNotHeldOff_data()
{
    QTest::addColumn<QString>("logind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no system bus") << ""
                                   << "システムバスがありません";
    QTest::newRow("no logind on the bus") << "missing"
                                          << "org.freedesktop.login1";
    QTest::newRow("logind refuses") << "refusing"
                                    << "Access denied by policy";
}

void TestSleepWake::sleepNotHeldOff()
{
    QFETCH(QString, logind);
    QFETCH(QString, reason);

    PrivateBus system;
    QVERIFY(system.isRunning());
    // Stays empty in two of the three rows, and the repeat checks further down use that to tell
    // whether there is a log to look at.
    std::optional<DBusMock> mock;
    if (logind == QLatin1String("refusing")) {
        mock.emplace(system, true,
                     QStringList{QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                 QStringLiteral("org.freedesktop.login1.Manager")});
        QVERIFY2(mock->waitForService(QStringLiteral("org.freedesktop.login1")), qPrintable(mock->problem()));
        // The method is declared with the real signature, four strings in and a file descriptor
        // out, but raises before it returns one. The client receives a D-Bus error whose message
        // is the text the row looks for.
        QVERIFY(addMethod(system.connect(), QStringLiteral("org.freedesktop.login1"),
                          QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                          QStringLiteral("Inhibit"), QStringLiteral("ssss"), QStringLiteral("h"),
                          QStringLiteral("raise dbus.exceptions.DBusException('Access denied by policy', "
                                         "name='org.freedesktop.DBus.Error.AccessDenied')")));
    }
    // The inhibitor accepts either a connection or the reason there is none, so a missing system
    // bus is passed in as a Failure and has to surface as a problem like any other.
    const Expected<QDBusConnection, Failure> bus = logind.isEmpty()
        ? Expected<QDBusConnection, Failure>(Failure{"システムバスがありません", {}})
        : Expected<QDBusConnection, Failure>(system.connect());

    SleepInhibitor inhibitor(bus);
    QSignalSpy problems(&inhibitor, &SleepInhibitor::problem);
    inhibitor.setRecordings({QStringLiteral("まいにち英会話")});
    QTRY_COMPARE(problems.count(), 1);
    const QString line = problems.first().first().toString();
    QVERIFY2(line.startsWith(QStringLiteral("録音中のスリープを止められません")), qPrintable(line));
    QVERIFY2(line.contains(reason), qPrintable(line));
    QVERIFY(!inhibitor.holdsLock());
    if (mock) {
        // The status ticks each second while recording: a refusal is not asked again for the same programmes,
        // only once they change.
        // The mock logs each call, and after it what the call raised.
        const auto asked = [&mock] {
            // The quotation mark is the start of the first string argument. Requiring it leaves
            // out the line about the raised error, so one refused request counts as one.
            return mock->calls().filter(QRegularExpression(QStringLiteral("^Inhibit \""))).size();
        };
        inhibitor.setRecordings({QStringLiteral("まいにち英会話")});
        inhibitor.setRecordings({QStringLiteral("まいにち英会話")});
        // A call on the inhibitor's own connection comes to the mock after any it sent before.
        const QDBusMessage after = bus.value().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")));
        QCOMPARE(after.type(), QDBusMessage::ReplyMessage);
        // No polling is needed: the reply just received shows that the mock has handled everything
        // sent earlier on this connection, so a repeated request would already be in the log.
        QCOMPARE(asked(), 1);
        // Another set of names is worth one more request, which takes the count from 1 to 2, while
        // the user is still expected to have been told once.
        inhibitor.setRecordings({QStringLiteral("まいにち英会話"), QStringLiteral("ラジオ英会話")});
        QTRY_COMPARE(asked(), 2);
        QCOMPARE(problems.count(), 1);
    }
    // Said for the checker alike.
    const std::optional<Failure> why = SleepInhibitor::whyCannotInhibit(bus, seconds(2));
    QVERIFY(why);
    const QString whyText = QString::fromStdString(why->text);
    QVERIFY2(whyText.contains(reason), qPrintable(whyText));
}

void TestSleepWake::kdeWakesBeforeEachRecording()
{
    PrivateBus session;
    QVERIFY(session.isRunning());
    const std::unique_ptr<DBusMock> powerDevil = startPowerDevil(session);
    QVERIFY(powerDevil);
    const QDBusConnection ours = session.connect();
    testsupport::FakeClock clock(at("2027-01-03T22:00:00Z"));

    std::vector<std::unique_ptr<WakeWay>> ways;
    // KDE is the single way in the list, so each armed signal in this test must stem from a
    // wake-up made by the mock power manager.
    ways.push_back(std::make_unique<KdeWakeUp>(ours));
    WakeUpPlanner planner(std::move(ways), clock, minutes(2));
    QSignalSpy armed(&planner, &WakeUpPlanner::armed);

    // Monday's programme at 06:45: woken at 06:43, told where the callback goes.
    planner.setNextRecording(at("2027-01-04T06:45:00Z"));
    QTRY_COMPARE(armed.count(), 1);
    // The expected line holds the connection's unique bus name, the object path for the callback
    // and the wake-up in Unix seconds. Comparing the full list also shows that one plan led to a
    // single request.
    QCOMPARE(callsOf(*powerDevil, QStringLiteral("scheduleWakeup")),
             QStringList{QStringLiteral("scheduleWakeup \"%1\" \"/jp/kelbaru/Recorder/WakeUp\" %2")
                             .arg(ours.baseService())
                             .arg(secondsOf(at("2027-01-04T06:43:00Z")))});
    // The planner reports the moment of the wake-up, not that of the recording: 06:45 less the
    // lead of two minutes.
    QCOMPARE(planner.armedFor(), std::optional(at("2027-01-04T06:43:00Z")));
    QCOMPARE(planner.armedWay(), QStringLiteral("KDE の電源管理"));

    // The same moment again changes nothing.
    planner.setNextRecording(at("2027-01-04T06:45:00Z"));
    // Another programme comes first: the old wake-up is cleared by its cookie, the new one made.
    planner.setNextRecording(at("2027-01-04T06:00:00Z"));
    // Three plans have been given by now, but two signals are expected, because the repeated 06:45
    // must neither arm nor announce anything. The new wake-up is 06:00 less two minutes, 05:58.
    QTRY_COMPARE(armed.count(), 2);
    QCOMPARE(callsOf(*powerDevil, QStringLiteral("clearWakeup")), QStringList{QStringLiteral("clearWakeup 41")});
    QCOMPARE(callsOf(*powerDevil, QStringLiteral("scheduleWakeup")).size(), 2);
    QVERIFY(callsOf(*powerDevil, QStringLiteral("scheduleWakeup"))
                .last()
                .endsWith(QString::number(secondsOf(at("2027-01-04T05:58:00Z")))));

    // The reservation is turned off: nothing to wake for.
    planner.setNextRecording(std::nullopt);
    // Cookie 42 belongs to the second wake-up, so both have been cleared, each once and in order.
    // The round brackets around the list keep the preprocessor from taking its comma for one
    // between macro arguments.
    QTRY_COMPARE(callsOf(*powerDevil, QStringLiteral("clearWakeup")),
                 (QStringList{QStringLiteral("clearWakeup 41"), QStringLiteral("clearWakeup 42")}));
    QCOMPARE(planner.armedFor(), std::nullopt);

    // A recording due within the lead, with the machine awake: nothing is armed.
    clock.set(at("2027-01-04T06:44:00Z"));
    // The wake-up would fall at 06:43, and the clock already says 06:44. The count of
    // scheduleWakeup calls staying at 2 shows that no moment in the past is sent to the power
    // manager.
    planner.setNextRecording(at("2027-01-04T06:45:00Z"));
    QCOMPARE(planner.armedFor(), std::nullopt);
    QCOMPARE(callsOf(*powerDevil, QStringLiteral("scheduleWakeup")).size(), 2);
}

// The versions come in different shapes, with a Debian suffix, with a minor number, and bare, and
// the number in front is what has to be judged. The 254 row expects the complaint about the clock,
// so that version must get past the version check.
void TestSleepWake::systemdTimer_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("rtc");
    QTest::addColumn<QString>("reason"); // empty: the timer is made

    QTest::newRow("Debian 12's 252") << "252.39-1~deb12u2" << true << "systemd 252 のユーザーマネージャー";
    QTest::newRow("254 without a waking clock") << "254.5-1" << false << "リアルタイムクロックがありません";
    QTest::newRow("255 with a waking clock") << "255" << true << "";
}

void TestSleepWake::systemdTimer()
{
    QFETCH(QString, version);
    QFETCH(bool, rtc);
    QFETCH(QString, reason);

    PrivateBus session;
    QVERIFY(session.isRunning());
    DBusMock systemd(session, false, {QStringLiteral("--template"), QStringLiteral("systemd")});
    QVERIFY2(systemd.waitForService(QStringLiteral("org.freedesktop.systemd1")), qPrintable(systemd.problem()));
    const QDBusConnection ours = session.connect();
    // Replaces the version the template reports. This happens before the way is built, so it finds
    // the row's version whenever it chooses to ask.
    QVERIFY(setMockProperty(ours, QStringLiteral("org.freedesktop.systemd1"),
                            QStringLiteral("/org/freedesktop/systemd1"),
                            QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("Version"), version));
    // The real-time clocks as sysfs lists them; this machine's own may have none that wakes it.
    QTemporaryDir clocks;
    // The rtc0 folder exists in each row; the wakealarm file inside makes the difference between a
    // clock that can wake the machine and one that merely tells the time.
    QVERIFY(QDir(clocks.path()).mkpath(QStringLiteral("rtc0")));
    if (rtc) {
        QFile wakealarm(clocks.filePath(QStringLiteral("rtc0/wakealarm")));
        // Opening for writing is enough to create the file. It stays empty and is closed at the
        // end of this block, before the way looks at the folder.
        QVERIFY(wakealarm.open(QIODevice::WriteOnly));
    }
    testsupport::FakeClock clock(at("2027-01-03T22:00:00Z"));
    std::vector<std::unique_ptr<WakeWay>> ways;
    // Ownership passes to the vector and then to the planner. The raw pointer is kept to question
    // the same way directly later, and is valid as long as the planner lives.
    auto* way = new SystemdTimerWakeUp(ours, clocks.path());
    ways.emplace_back(way);
    WakeUpPlanner planner(std::move(ways), clock, minutes(2));
    QSignalSpy armed(&planner, &WakeUpPlanner::armed);
    QSignalSpy problems(&planner, &WakeUpPlanner::problem);

    planner.setNextRecording(at("2027-01-04T06:45:00Z"));
    // With a single way in the list, its refusal is at once the planner's problem. The empty call
    // log shows that the refusal came before systemd was asked to make a unit.
    if (!reason.isEmpty()) {
        QTRY_COMPARE(problems.count(), 1);
        QVERIFY2(problems.first().first().toString().contains(reason), qPrintable(problems.first().first().toString()));
        QCOMPARE(callsOf(systemd, QStringLiteral("StartTransientUnit")), QStringList());
        const std::optional<Failure> unusable = way->whyUnusable();
        QVERIFY(unusable);
        QVERIFY2(QString::fromStdString(unusable->text).contains(reason), unusable->text.c_str());
        return;
    }
    QTRY_COMPARE(armed.count(), 1);
    QCOMPARE(way->whyUnusable(), std::nullopt);
    const QStringList made = callsOf(systemd, QStringLiteral("StartTransientUnit"));
    QCOMPARE(made.size(), 1);
    const QString call = made.first();
    // The name is captured with its .timer ending, because the later StopUnit must carry exactly
    // this name. "fail" is systemd's job mode that rejects the request if it conflicts with a job
    // already queued.
    const QRegularExpressionMatch name =
        QRegularExpression(QStringLiteral("^StartTransientUnit \"(kelbaru-wake-[0-9-]+\\.timer)\" \"fail\""))
            .match(call);
    QVERIFY2(name.hasMatch(), qPrintable(call));
    // The fragments are Python's way of printing the unit's properties in the mock's log; those
    // without a closing bracket leave room for what is printed after the value. The calendar time
    // names UTC, so the user's time zone cannot shift it. WakeSystem lets the timer rouse a
    // suspended machine, and RemainAfterElapse set to false lets the unit go once it has fired.
    for (const QString& part : {QStringLiteral("String('OnCalendar'), dbus.String('2027-01-04 06:43:00 UTC')"),
                                QStringLiteral("String('WakeSystem'), dbus.Boolean(True"),
                                QStringLiteral("String('RemainAfterElapse'), dbus.Boolean(False"),
                                QStringLiteral("String('kelbaru-wake-"), QStringLiteral("String('/bin/true')")}) {
        QVERIFY2(call.contains(part), qPrintable(call));
    }
    // A new plan stops the timer made for the old one.
    planner.setNextRecording(at("2027-01-05T06:45:00Z"));
    QTRY_COMPARE(armed.count(), 2);
    // One stop for two plans: the first timer is ended by name, and the second is left standing.
    QCOMPARE(callsOf(systemd, QStringLiteral("StopUnit")),
             QStringList{QStringLiteral("StopUnit \"%1\" \"replace\"").arg(name.captured(1))});
}

void TestSleepWake::noWayCanWakeThisMachine()
{
    // A session bus without KDE's power manager, a user manager too old, and the helper on this machine.
    PrivateBus session;
    QVERIFY(session.isRunning());
    DBusMock systemd(session, false, {QStringLiteral("--template"), QStringLiteral("systemd")});
    QVERIFY2(systemd.waitForService(QStringLiteral("org.freedesktop.systemd1")), qPrintable(systemd.problem()));
    const QDBusConnection ours = session.connect();
    QVERIFY(setMockProperty(ours, QStringLiteral("org.freedesktop.systemd1"),
                            QStringLiteral("/org/freedesktop/systemd1"),
                            QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("Version"),
                            QStringLiteral("252.39-1~deb12u2")));
    QTemporaryDir clocks;
    QFile wakealarm(clocks.filePath(QStringLiteral("wakealarm")));
    QVERIFY(QDir(clocks.path()).mkpath(QStringLiteral("rtc0")));
    // The temporary QFile creates the empty wakealarm file and closes it again. With a waking
    // clock in place, the old version is what the systemd way has left to complain about.
    QVERIFY(QFile(clocks.filePath(QStringLiteral("rtc0/wakealarm"))).open(QIODevice::WriteOnly));

    // The real helper compares the moment with the machine's real time and refuses moments that
    // have passed or lie more than 8 days ahead. The fake clock therefore starts at the real time,
    // and the plans lie 10 to 12 hours ahead.
    testsupport::FakeClock clock(system_clock::now());
    std::vector<std::unique_ptr<WakeWay>> ways;
    ways.push_back(std::make_unique<KdeWakeUp>(ours));
    ways.push_back(std::make_unique<SystemdTimerWakeUp>(ours, clocks.path()));
    auto* helper = new WakeAlarmHelper(QStringLiteral(KELBARU_WAKE_ALARM_EXE));
    ways.emplace_back(helper);
    // Stands behind all the real ways, so its count goes up by one each time a plan has been
    // turned down by the others.
    auto* last = new RefusingWay;
    ways.emplace_back(last);
    // Without a folder argument the question is about this machine's own clocks, and the answer
    // decides below which outcomes are possible.
    const bool machineCanWake = !whyNoWakingClock();
    WakeUpPlanner planner(std::move(ways), clock, minutes(2));
    QSignalSpy armed(&planner, &WakeUpPlanner::armed);
    QSignalSpy problems(&planner, &WakeUpPlanner::problem);

    planner.setNextRecording(clock.now() + hours(10));
    if (machineCanWake) {
        // Where the helper holds the alarm (it has cap_wake_alarm, or runs as root), it is the way.
        QTRY_VERIFY(armed.count() + problems.count() == 1);
        // A clock alone does not settle it, as the helper may still lack the right to set an
        // alarm. If it did arm, the rest of the test has nothing to show and is skipped.
        if (armed.count() == 1) {
            QCOMPARE(planner.armedWay(), QStringLiteral("kelbaru-wake-alarm"));
            QSKIP("この機械は kelbaru-wake-alarm で起こせるため、どの方法も使えない場合は試せません");
        }
    }
    QTRY_COMPARE(problems.count(), 1);
    const QString line = problems.first().first().toString();
    QVERIFY2(line.startsWith(QStringLiteral("この機械は録音のためにスリープから起こせません（")), qPrintable(line));
    // The single line gathers each way's name with its own reason, and closes with what the user
    // can do instead. Only fragments are checked, because the wording in between depends on the
    // bus and the machine.
    for (const QString& part : {QStringLiteral("KDE の電源管理: "), QStringLiteral("org.kde.Solid.PowerManagement"),
                                QStringLiteral("systemd のユーザータイマー: systemd 252"),
                                QStringLiteral("kelbaru-wake-alarm: "), QStringLiteral("スリープしない設定にするか")}) {
        QVERIFY2(line.contains(part), qPrintable(line));
    }
    // Without a clock the helper's reason is known word for word. With one, it would fail for
    // another reason, so the text is left unchecked.
    if (!machineCanWake) {
        QVERIFY2(line.contains(QStringLiteral(
                     "kelbaru-wake-alarm: この機械にはスリープから起こせるリアルタイムクロックがありません")),
                 qPrintable(line));
    }
    QCOMPARE(armed.count(), 0);

    // Said once: the next plan that cannot be armed either says nothing more. A plan replaced before its ways have
    // answered is given up.
    planner.setNextRecording(clock.now() + hours(11));
    planner.setNextRecording(clock.now() + hours(12));
    // Three plans make two, not three: the first went through every way, the second was replaced
    // before the event loop could bring its answers, and the third went through again. Waiting for
    // this count also ensures that the third plan has been tried in full before the problems are
    // counted.
    QTRY_COMPARE(last->arms, 2);
    QCOMPARE(problems.count(), 1);
}

void TestSleepWake::wayThatCannotWakeSaysWhereInItsOwnWords_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("begins"); // how the reason the way gives begins
    QTest::addColumn<QString>("where"); // $CLOCKS stands for the real-time clocks' folder

    // Without KDE on the bus, Qt answers in English alone: it goes in parentheses after what failed.
    QTest::newRow("KDE without its power manager")
        << "kde" << "起こす時刻を頼めません（" << "org.kde.Solid.PowerManagement";
    QTest::newRow("systemd too old") << "systemd 252" << "systemd 252 のユーザーマネージャー"
                                     << "org.freedesktop.systemd1";
    // The mock reports version 252 for this row as well, yet the clock is the expected reason. A
    // systemd way that fails on both counts must therefore name the clock first.
    QTest::newRow("no waking clock") << "systemd without clock"
                                     << "この機械にはスリープから起こせるリアルタイムクロックがありません（"
                                     << "$CLOCKS";
    QTest::newRow("helper missing") << "missing helper" << "/nonexistent/kelbaru-wake-alarm を起動できません（"
                                    << "/nonexistent/kelbaru-wake-alarm";
}

void TestSleepWake::wayThatCannotWakeSaysWhereInItsOwnWords()
{
    QFETCH(QString, way);
    QFETCH(QString, begins);
    QFETCH(QString, where);

    PrivateBus session;
    QVERIFY(session.isRunning());
    std::optional<DBusMock> systemd;
    // Both systemd rows share this prefix, which decides here whether a user manager is started
    // and further down which way is built. The other rows run on a bus with no service on it.
    if (way.startsWith(QLatin1String("systemd"))) {
        systemd.emplace(session, false, QStringList{QStringLiteral("--template"), QStringLiteral("systemd")});
        QVERIFY2(systemd->waitForService(QStringLiteral("org.freedesktop.systemd1")), qPrintable(systemd->problem()));
    }
    const QDBusConnection ours = session.connect();
    if (systemd) {
        QVERIFY(setMockProperty(ours, QStringLiteral("org.freedesktop.systemd1"),
                                QStringLiteral("/org/freedesktop/systemd1"),
                                QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("Version"),
                                QStringLiteral("252.39-1~deb12u2")));
    }
    QTemporaryDir clocks;
    QVERIFY(QDir(clocks.path()).mkpath(QStringLiteral("rtc0")));
    // One row leaves out the wakealarm file. The others get it, so that a missing clock cannot
    // hide the reason they are after.
    if (way != QLatin1String("systemd without clock")) {
        QVERIFY(QFile(clocks.filePath(QStringLiteral("rtc0/wakealarm"))).open(QIODevice::WriteOnly));
    }
    where.replace(QStringLiteral("$CLOCKS"), clocks.path());

    std::unique_ptr<WakeWay> tried;
    if (way == QLatin1String("kde")) {
        tried = std::make_unique<KdeWakeUp>(ours);
    } else if (way.startsWith(QLatin1String("systemd"))) {
        tried = std::make_unique<SystemdTimerWakeUp>(ours, clocks.path());
    } else {
        tried = std::make_unique<WakeAlarmHelper>(QStringLiteral("/nonexistent/kelbaru-wake-alarm"));
    }
    // A flag of its own is needed because an empty optional is an answer too, the one that means
    // armed. Waiting on problem alone could not tell success from silence.
    bool answered = false;
    std::optional<Failure> problem;
    tried->arm(system_clock::now() + hours(10), [&](const std::optional<Failure>& said) {
        answered = true;
        problem = said;
    });
    QTRY_VERIFY(answered);
    QVERIFY(problem);
    const QString text = QString::fromStdString(problem->text);
    QVERIFY2(text.startsWith(begins), qPrintable(text));
    // The place is a field of its own and is compared in full, whereas the text is checked by its
    // beginning, since what follows may be worded by Qt or the system.
    QCOMPARE(QString::fromStdString(problem->where), where);
    // The checker asks the same way, and is told the same place.
    const std::optional<Failure> unusable = tried->whyUnusable();
    QVERIFY(unusable);
    QCOMPARE(QString::fromStdString(unusable->where), where);
}

void TestSleepWake::firstWayThatWorksIsKept()
{
    PrivateBus session;
    QVERIFY(session.isRunning());
    const std::unique_ptr<DBusMock> powerDevil = startPowerDevil(session);
    QVERIFY(powerDevil);
    const QDBusConnection ours = session.connect();
    testsupport::FakeClock clock(at("2027-01-03T22:00:00Z"));
    std::vector<std::unique_ptr<WakeWay>> ways;
    ways.push_back(std::make_unique<KdeWakeUp>(ours));
    auto* later = new RefusingWay;
    ways.emplace_back(later);
    WakeUpPlanner planner(std::move(ways), clock, minutes(5));
    QSignalSpy armed(&planner, &WakeUpPlanner::armed);

    planner.setNextRecording(at("2027-01-04T06:00:00Z"));
    QTRY_COMPARE(armed.count(), 1);
    // The signal's first argument is the name of the way that took the plan.
    QCOMPARE(armed.first().at(0).toString(), QStringLiteral("KDE の電源管理"));
    // The lead is the planner's: five minutes here.
    QVERIFY(callsOf(*powerDevil, QStringLiteral("scheduleWakeup"))
                .first()
                .endsWith(QString::number(secondsOf(at("2027-01-04T05:55:00Z")))));
    // The refusing way counts at the moment it is asked, not when it answers, so zero shows that
    // the planner had not turned to it by the time KDE's success was announced.
    QCOMPARE(later->arms, 0);
}

// The times are worked out when the table is filled, so each keeps a margin against the seconds
// that pass before its row runs: an hour ahead, a minute back, and 8 * 86400 + 3600 = 694800
// seconds for the row beyond the limit.
void TestSleepWake::helperRefuses_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line");

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString digitsOnly = QStringLiteral("時刻は Unix 秒の数字で一つだけ渡してください");
    QTest::newRow("no argument") << QStringList() << digitsOnly;
    QTest::newRow("empty") << QStringList{QString()} << digitsOnly;
    QTest::newRow("letters") << QStringList{QStringLiteral("tomorrow")} << digitsOnly;
    // A sign, a leading blank and a 0x prefix are forms that C's number functions can accept, so
    // these rows check that the helper looks at the digits itself.
    QTest::newRow("plus sign") << QStringList{QStringLiteral("+%1").arg(now + 3600)} << digitsOnly;
    QTest::newRow("minus sign") << QStringList{QStringLiteral("-%1").arg(now + 3600)} << digitsOnly;
    QTest::newRow("space before") << QStringList{QStringLiteral(" %1").arg(now + 3600)} << digitsOnly;
    QTest::newRow("hexadecimal") << QStringList{QStringLiteral("0x7fffffff")} << digitsOnly;
    QTest::newRow("two arguments") << QStringList{QString::number(now + 3600), QString::number(now + 7200)}
                                   << digitsOnly;
    QTest::newRow("past") << QStringList{QString::number(now - 60)} << QStringLiteral("その時刻は過ぎています");
    QTest::newRow("zero") << QStringList{QStringLiteral("0")} << QStringLiteral("その時刻は過ぎています");
    QTest::newRow("more than 8 days ahead")
        << QStringList{QString::number(now + 8 * 86400 + 3600)} << QStringLiteral("その時刻は 8 日より先です");
    QTest::newRow("huge number") << QStringList{QStringLiteral("99999999999999999999999")}
                                 << QStringLiteral("その時刻は 8 日より先です");
    // This is 2^64 + 1. Arithmetic that wrapped at 64 bits would turn it into 1 and call the
    // moment past, so the expected line shows that overflow must count as too far ahead.
    QTest::newRow("past 64 bits") << QStringList{QStringLiteral("18446744073709551617")}
                                  << QStringLiteral("その時刻は 8 日より先です");
}

void TestSleepWake::helperRefuses()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);

    QProcess helper;
    helper.start(QStringLiteral(KELBARU_WAKE_ALARM_EXE), arguments);
    QVERIFY(helper.waitForFinished(30000));
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    // Exit code 2 stands for arguments the helper rejects. A machine without a waking clock gives
    // 3 in the next test, so the two cases can be told apart.
    QCOMPARE(helper.exitCode(), 2);
    QCOMPARE(helper.readAllStandardOutput(), QByteArray());
    QCOMPARE(QString::fromUtf8(helper.readAllStandardError()), QStringLiteral("kelbaru-wake-alarm: %1\n").arg(line));
}

void TestSleepWake::helperHoldsAnAlarmTimer()
{
    const qint64 moment = QDateTime::currentSecsSinceEpoch() + 3600;
    QProcess helper;
    // With both output streams merged, the read channel ends when the helper has closed the two of
    // them, and a complaint on either one would turn up in readAll.
    helper.setProcessChannelMode(QProcess::MergedChannels);
    // The spy is in place before the start, so the end of the output cannot slip by unnoticed
    // however fast the helper is.
    QSignalSpy ended(&helper, &QProcess::readChannelFinished);
    helper.start(QStringLiteral(KELBARU_WAKE_ALARM_EXE), {QString::number(moment)});
    QVERIFY(helper.waitForStarted());
    if (const std::optional<Failure> noClock = whyNoWakingClock()) {
        // This machine cannot be woken this way: the helper says so and holds nothing.
        QVERIFY(helper.waitForFinished(30000));
        QCOMPARE(helper.exitCode(), 3);
        QCOMPARE(
            QString::fromUtf8(helper.readAll()),
            QStringLiteral("kelbaru-wake-alarm: この機械にはスリープから起こせるリアルタイムクロックがありません\n"));
        QSKIP(noClock->text.c_str());
    }
    // Armed: its output ends while it runs on, holding the timer and nothing else.
    QTRY_COMPARE(ended.count(), 1);
    QCOMPARE(helper.readAll(), QByteArray());
    // The end of the output alone would also fit a helper that has exited. Still running and
    // having said nothing is what marks the alarm as held.
    QCOMPARE(helper.state(), QProcess::Running);
    const QString fds = QStringLiteral("/proc/%1/fd").arg(helper.processId());
    // The System filter is needed because the links in this folder can point to things that are
    // not files, such as a timer, and Qt leaves out links with no existing target otherwise.
    const QStringList open = QDir(fds).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    // A single entry means that standard input, output and error are closed as well, so the helper
    // keeps no pipe or terminal of its parent's open.
    QCOMPARE(open.size(), 1);
    QCOMPARE(QFile::symLinkTarget(fds + QLatin1Char('/') + open.first()).section(QLatin1Char('/'), -1),
             QStringLiteral("[timerfd]"));
    QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(helper.processId()).arg(open.first()));
    QVERIFY(info.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(info.readAll());
    // Taken after the kernel's figures were read, so the time left worked out from it can be
    // slightly smaller than the time they show.
    const qint64 asked = QDateTime::currentSecsSinceEpoch();
    QVERIFY2(text.contains(QStringLiteral("clockid: 8\n")), qPrintable(text)); // CLOCK_REALTIME_ALARM
    QVERIFY2(text.contains(QStringLiteral("settime flags: 01\n")), qPrintable(text)); // TFD_TIMER_ABSTIME
    // The kernel shows what is left until the moment.
    const QRegularExpressionMatch left = QRegularExpression(QStringLiteral("it_value: \\((\\d+), ")).match(text);
    QVERIFY2(left.hasMatch(), qPrintable(text));
    // The margins allow for the delay between the two readings. If asked comes 2 seconds after
    // moment was worked out, 3598 seconds remain, and values from 3538 to 3599 pass.
    QVERIFY2(left.captured(1).toLongLong() <= moment - asked + 1
                 && left.captured(1).toLongLong() >= moment - asked - 60,
             qPrintable(text));
    // The helper would otherwise wait on for the rest of the hour. Waiting for its end also reaps
    // the process.
    helper.kill();
    helper.waitForFinished();
}

// This machine has no clock that wakes it, so the helper refuses here: a stand-in that does what the helper does once
// armed (ends its output, then waits) shows what the recorder does with a helper that holds an alarm.
void TestSleepWake::helperIsEndedWhenThePlanChanges()
{
    QTemporaryDir dir;
    const QString standIn = dir.filePath(QStringLiteral("wake-alarm"));
    const QString started = dir.filePath(QStringLiteral("started"));
    QFile script(standIn);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // It notes its process id and what it was given.
    script.write("#!/bin/sh\necho $$ \"$@\" >> \"" + QFile::encodeName(started)
                 + "\"\n"
                   "exec 0<&- 1>&- 2>&-\nexec /bin/sleep 1000\n");
    // Closing writes out what is still buffered, and Linux can refuse to run a file that is open
    // for writing. The owner's read permission below is needed too, since the shell has to read
    // the script.
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    // Reads the file afresh at each call and gives one entry per start. Before the first start
    // there is no file, which counts as an empty list.
    const auto starts = [&started] {
        QFile file(started);
        return file.open(QIODevice::ReadOnly)
            ? QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
            : QStringList();
    };
    // The first word of the line is the process id. A process that has ended but was not waited
    // for still has its folder in /proc, so this turns false only once it has been reaped.
    const auto alive = [](const QString& start) {
        return QFile::exists(QStringLiteral("/proc/") + start.section(QLatin1Char(' '), 0, 0));
    };

    testsupport::FakeClock clock(system_clock::now());
    const Clock::time_point first = clock.now() + hours(8);
    const Clock::time_point second = clock.now() + hours(9);
    std::vector<std::unique_ptr<WakeWay>> ways;
    ways.push_back(std::make_unique<WakeAlarmHelper>(standIn));
    // Held by pointer so that the test can destroy the planner midway and look at what becomes of
    // the helper.
    auto planner = std::make_unique<WakeUpPlanner>(std::move(ways), clock, minutes(2));
    QSignalSpy armed(planner.get(), &WakeUpPlanner::armed);

    planner->setNextRecording(first);
    QTRY_COMPARE(armed.count(), 1);
    QCOMPARE(planner->armedWay(), QStringLiteral("kelbaru-wake-alarm"));
    // Given the wake-up's moment alone: two minutes before the recording, in Unix seconds.
    QCOMPARE(starts().size(), 1);
    // Everything after the process id is compared, so an additional argument would make this fail.
    QCOMPARE(starts().first().section(QLatin1Char(' '), 1), QString::number(secondsOf(first - minutes(2))));
    QVERIFY(alive(starts().first()));

    planner->setNextRecording(second);
    QTRY_COMPARE(armed.count(), 2);
    QCOMPARE(starts().size(), 2);
    QCOMPARE(starts().last().section(QLatin1Char(' '), 1), QString::number(secondsOf(second - minutes(2))));
    QVERIFY(alive(starts().last()));
    // The first is gone, and reaped: no alarm is held for the old plan.
    QVERIFY(!alive(starts().first()));

    // The recorder goes: so does the helper.
    planner.reset();
    // Checked without polling: by the time the planner's destructor returns, the helper must have
    // been ended and waited for.
    QVERIFY(!alive(starts().last()));
}

// The expected texts are beginnings of lines, with the two blanks of their indent. Those of the
// second row stop where the reason starts, as it depends on how the connection failed.
void TestSleepWake::checkerTellsWhatThisMachineCan_data()
{
    QTest::addColumn<bool>("logind");
    QTest::addColumn<bool>("powerDevil");
    QTest::addColumn<QStringList>("said");

    QTest::newRow("logind and KDE") << true << true
                                    << QStringList{"  録音中はスリープを止めます（logind）",
                                                   "  次の録音の少し前に、KDE の電源管理 でスリープから起こします"};
    QTest::newRow("neither") << false << false
                             << QStringList{"  録音中のスリープを止められません（logind に届きません: ",
                                            "  この機械は録音のためにスリープから起こせません（KDE の電源管理: "};
}

void TestSleepWake::checkerTellsWhatThisMachineCan()
{
    QFETCH(bool, logind);
    QFETCH(bool, powerDevil);
    QFETCH(QStringList, said);

    PrivateBus system;
    PrivateBus session;
    QVERIFY(system.isRunning() && session.isRunning());
    std::optional<DBusMock> login1;
    if (logind) {
        login1.emplace(system, true, QStringList{QStringLiteral("--template"), QStringLiteral("logind")});
        QVERIFY2(login1->waitForService(QStringLiteral("org.freedesktop.login1")), qPrintable(login1->problem()));
    }
    std::unique_ptr<DBusMock> kdeMock;
    if (powerDevil) {
        kdeMock = startPowerDevil(session);
        QVERIFY(kdeMock);
    }
    QTemporaryDir home;
    // The checker runs with this folder as its working directory and finds the settings there
    // under the name given here.
    QVERIFY(QFile::copy(QStringLiteral(KELBARU_TEST_DATA_DIR "/window_clean.ini"),
                        home.filePath(QStringLiteral("settings_kelbaru.ini"))));
    QProcess check;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without logind the address points to a socket that does not exist. Leaving the variable out
    // would not do, because the checker would then fall back on the machine's real system bus.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               logind ? system.address() : QStringLiteral("unix:path=%1/none").arg(home.path()));
    // The session bus is a working one in both rows. In the second it simply has no power manager
    // on it, so KDE's way fails for want of the service and not of the bus.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session.address());
    check.setProcessEnvironment(env);
    check.setWorkingDirectory(home.path());
    check.start(QStringLiteral(KELBARU_CHECK_EXE), QStringList());
    QVERIFY(check.waitForFinished(60000));
    const QString output = QString::fromUtf8(check.readAllStandardOutput());
    QVERIFY2(output.contains(QStringLiteral("\nスリープと録音:\n")), qPrintable(output));
    for (const QString& part : said) {
        // The line break in front ties each text to the start of a line, so a match in the middle
        // of some other sentence does not count.
        QVERIFY2(output.contains(QLatin1Char('\n') + part), qPrintable(output));
    }
    // What the machine cannot do is no fault of the settings.
    QCOMPARE(check.exitCode(), 0);
    if (logind) {
        // The checker's own lock is given back as it goes.
        const QDBusConnection watcher = system.connect();
        // Logind lets go of a lock once its descriptor is closed, which it may notice shortly
        // after the checker has exited, hence the polling.
        QTRY_COMPARE(inhibitorWhys(watcher), QStringList());
    }
}

// Gives the tests a QCoreApplication without a display; its event loop carries the D-Bus replies,
// timers and process signals they wait for. The class with Q_OBJECT is defined in a .cpp file, so
// its generated code has to be included after it.
QTEST_GUILESS_MAIN(TestSleepWake)
#include "tst_sleep_wake.moc"
