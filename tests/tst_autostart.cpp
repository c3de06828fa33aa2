// The entry that starts the recorder at login: read back by the desktop's own launcher (GLib's, through `gio
// launch`) and its validator, and kept by the recorder as the programmes change.
#include "app/autostart.h"
#include "app/main_window.h"
#include "app/recorder_app.h"
#include "support/app_window.h"
#include "support/fake_clock.h"
#include "support/settings_fixture.h"
#include "support/test_support.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// An unopenable file reads as an empty string, so a missing entry makes a contains() check fail.
// Absence itself has to be tested with QFile::exists.
QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// Qt Test runs initTestCase first, then the other slots in order of declaration. They share one
// temporary folder, so each test either takes a subfolder of its own or leaves the shared
// "autostart" one without an entry.
class TestAutostart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void desktopStartsTheRecorderAsWritten_data();
    void desktopStartsTheRecorderAsWritten();
    void lineBreakInAPathIsRefused();
    void entryFollowsTheProgrammesUntilTurnedOff();
    void unwritableFolderIsSaidAndLeavesTheOptionOff();

private:
    testsupport::FakeClock m_clock{testsupport::localMoment(2026, 12, 14, 5, 0)};
    // Deleted with all it holds when the test object is destroyed.
    QTemporaryDir m_folder;
    QString m_program; // writes each argument it gets on a line of its own
};

void TestAutostart::initTestCase()
{
    QVERIFY(m_folder.isValid());
    // In a folder whose name needs quoting too.
    QVERIFY(QDir(m_folder.path()).mkpath(QStringLiteral("bin dir")));
    m_program = m_folder.filePath(QStringLiteral("bin dir/recorder"));
    QFile script(m_program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The arguments go to a temporary name that mv then renames, so once the .args file exists it
    // is complete. As $0 is the script's own path, the file lands at m_program + ".args".
    script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                 "mv \"$0.args.tmp\" \"$0.args\"\n");
    // Closing flushes the script to disk before anything runs it.
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
}

void TestAutostart::desktopStartsTheRecorderAsWritten_data()
{
    QTest::addColumn<QString>("settingsName");

    QTest::newRow("plain") << QStringLiteral("settings_kelbaru.ini");
    QTest::newRow("spaces") << QStringLiteral("my settings/settings kelbaru.ini");
    // Once the C++ escapes are undone, the name holds a"b'c, a slash, then $HOME, `id` and a
    // single backslash. The recorder must get it literally, with nothing expanded or run.
    QTest::newRow("quotes, dollar, backquote, backslash") << QStringLiteral("a\"b'c/$HOME `id` back\\slash.ini");
    // In an Exec line a percent sign starts a field code, so an unescaped %f or %u would be
    // replaced or dropped by the launcher.
    QTest::newRow("percent, a field code's look") << QStringLiteral("100% %f %u.ini");
    QTest::newRow("shell's characters and Japanese") << QStringLiteral("番組;&|<>*?#()~.ini");
}

void TestAutostart::desktopStartsTheRecorderAsWritten()
{
    QFETCH(QString, settingsName);
    const QString settingsFile = m_folder.filePath(settingsName);
    const Autostart autostart(m_folder.filePath(QStringLiteral("autostart")), m_program, settingsFile);
    // Every row uses the same entry path, so this holds only because the row before ended with
    // remove().
    QVERIFY(!autostart.isOn());
    // Out of numeric order on purpose: the launched program must receive "3,1,5", not "1,3,5".
    const Expected<void, Failure> written = autostart.write({3, 1, 5});
    // The error is read only on failure, since the message argument may be evaluated on success
    // too.
    QVERIFY2(written, written ? "" : written.error().text.c_str());
    QVERIFY(autostart.isOn());

    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {autostart.entryPath()});
    // Also fails when the tool can't be started, so both desktop-file-validate and gio must be
    // installed.
    QVERIFY(validate.waitForFinished(30000));
    QVERIFY2(validate.exitCode() == 0, validate.readAllStandardOutput().constData());

    // A file left by the previous row would satisfy the wait below at once and be compared in
    // place of this row's.
    QFile::remove(m_program + QStringLiteral(".args"));
    QProcess launch;
    launch.start(QStringLiteral("gio"), {QStringLiteral("launch"), autostart.entryPath()});
    QVERIFY(launch.waitForFinished(30000));
    QCOMPARE(launch.exitCode(), 0);
    // gio may exit before the script has written its arguments, so the file is polled for.
    QTRY_VERIFY(QFile::exists(m_program + QStringLiteral(".args")));
    // Each argument ends with a newline, and skipping empty parts drops the empty piece after the
    // last one.
    QCOMPARE(readAll(m_program + QStringLiteral(".args")).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             (QStringList{QStringLiteral("--settings"), settingsFile, QStringLiteral("--programme"),
                          QStringLiteral("3,1,5"), QStringLiteral("--reserve"), QStringLiteral("--hidden")}));

    const Expected<void, Failure> removed = autostart.remove();
    QVERIFY2(removed, removed ? "" : removed.error().text.c_str());
    QVERIFY(!autostart.isOn());
}

void TestAutostart::lineBreakInAPathIsRefused()
{
    const Autostart autostart(m_folder.filePath(QStringLiteral("autostart")), m_program,
                              m_folder.filePath(QStringLiteral("two\nlines.ini")));
    const Expected<void, Failure> refused = autostart.write({1});
    QVERIFY(!refused);
    const QString why = QString::fromStdString(refused.error().text);
    // Only the start is compared, which leaves the rest of the reason free to change.
    QVERIFY2(why.startsWith(QStringLiteral("ログイン時の起動を設定できません")), qPrintable(why));
    QVERIFY(!autostart.isOn());
}

void TestAutostart::entryFollowsTheProgrammesUntilTurnedOff()
{
    const QString folder = m_folder.filePath(QStringLiteral("following"));
    testsupport::WindowParts parts;
    parts.autostart = Autostart(folder, m_program, m_folder.filePath(QStringLiteral("settings_kelbaru.ini")));
    // Taken now because parts is moved into the window below.
    const QString entry = parts.autostart->entryPath();
    testsupport::AppWindow recorder(testsupport::fixtureWith(QStringLiteral("window_clean.ini")), m_clock,
                                    std::move(parts));
    RecorderApp& app = recorder.app();
    app.start();
    auto* option = recorder->findChild<QCheckBox*>(QStringLiteral("startAtLogin"));
    QVERIFY(option);
    QVERIFY(!option->isChecked());
    QVERIFY(!QFile::exists(entry));

    // Turned on in the window, as a user does.
    QTest::mouseClick(option, Qt::LeftButton);
    QVERIFY(option->isChecked());
    // Programme 1 is what the fixture starts with; each argument is quoted separately in the
    // entry.
    QVERIFY(readAll(entry).contains(QStringLiteral("\"--programme\" \"1\" \"--reserve\" \"--hidden\"")));
    // It follows the programmes chosen and marked.
    QVERIFY(app.choose(3));
    QVERIFY(app.mark(4, true));
    // The chosen programme 3 has replaced 1, and the marked 4 is joined to it in a single
    // argument.
    QVERIFY(readAll(entry).contains(QStringLiteral("\"--programme\" \"3,4\" \"--reserve\"")));
    QVERIFY(app.mark(4, false));
    QVERIFY(readAll(entry).contains(QStringLiteral("\"--programme\" \"3\" \"--reserve\"")));

    QTest::mouseClick(option, Qt::LeftButton);
    QVERIFY(!option->isChecked());
    QVERIFY(!QFile::exists(entry));
    // Off, nothing is written again.
    QVERIFY(app.choose(2));
    QVERIFY(!QFile::exists(entry));
}

void TestAutostart::unwritableFolderIsSaidAndLeavesTheOptionOff()
{
    // Where the folder should be, a file.
    const QString folder = m_folder.filePath(QStringLiteral("a file"));
    // A plain file in the folder's place makes creating it fail even for root, whom a read-only
    // parent folder would not stop.
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    testsupport::WindowParts parts;
    parts.autostart = Autostart(folder, m_program, m_folder.filePath(QStringLiteral("settings_kelbaru.ini")));
    testsupport::AppWindow recorder(testsupport::fixtureWith(QStringLiteral("window_clean.ini")), m_clock,
                                    std::move(parts));
    recorder.app().start();
    auto* option = recorder->findChild<QCheckBox*>(QStringLiteral("startAtLogin"));
    QTest::mouseClick(option, Qt::LeftButton);
    // The click would have ticked the box, so it has to be unticked again after the failed write,
    // in step with the app's own state.
    QVERIFY(!option->isChecked());
    QVERIFY(!recorder.app().startsAtLogin());
    // Polled, so the message may also arrive through the event loop after the click returns.
    QTRY_VERIFY(recorder.allLines().contains(
        QStringLiteral("ログイン時の起動を設定できません: フォルダ %1 を作れません").arg(folder)));
}

// The moc output is included after this because the Q_OBJECT class is defined in a source file,
// not a header.
QTEST_MAIN(TestAutostart)
#include "tst_autostart.moc"
