#include "app/bus_link.h"
#include "app/command_options.h"
#include "app/desktop_notifier.h"
#include "app/first_run.h"
#include "app/ico_path.h"
#include "app/instance_handover.h"
#include "app/log_file.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/recorder_app.h"
#include "app/session_bus.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "app/termination_signals.h"
#include "app/tray_icon.h"
#include "app/window_place.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>

namespace {

// Shown as a dialog where someone can see it, and always on stderr.
int refuseToStart(const QString& message, int status = 1)
{
    std::cerr << message.toStdString() << std::endl;
    MessageBox::critical(message);
    return status;
}

QStringList argumentsOf(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return arguments;
}

// From the settings file to the end of the event loop; everything it made is gone when it returns.
int runRecorder(const command_options::Options& options, const QString& busAddress)
{
    // With no settings file anywhere, it offers to make one.
    first_run::FirstRun firstRun;
    const Expected<QString, Failure> found = firstRun.settingsFile(options.settingsFile);
    if (!found) {
        return refuseToStart(QString::fromStdString(found.error().text));
    }
    const QString& absolutePath = found.value();
    const Expected<IniFile, Failure> loaded = IniFile::load(QFile::encodeName(absolutePath).toStdString());
    if (!loaded) {
        return refuseToStart(startup::loadErrorMessage(loaded.error()));
    }
    const IniFile& settings = loaded.value();
    if (!settings.fileFound()) {
        return refuseToStart(startup::missingFileMessage(absolutePath));
    }
    RecorderSettings values = readRecorderSettings(settings);
    if (const std::optional<Failure> missing = startup::missingWindowValue(values)) {
        return refuseToStart(startup::missingValueMessage(absolutePath, *missing));
    }
    Expected<single_instance::Held, Failure> lock =
        single_instance::acquire(absolutePath, single_instance::defaultLockDirectory());
    if (!lock) {
        const Expected<void, Failure> handedOver = instance_handover::passOn(absolutePath, options);
        if (handedOver) {
            std::cout << "すでに動いている ケルバRecorder に渡しました" << std::endl;
            return 0;
        }
        // One that was closing takes nothing over and lets go of its lock last, once its recordings are let go:
        // then this start is the recorder.
        const QString refusal = QString::fromStdString(lock.error().text + '\n' + handedOver.error().text);
        lock = single_instance::acquire(absolutePath, single_instance::defaultLockDirectory());
        if (!lock) {
            return refuseToStart(refusal);
        }
    }

    // The programmes it starts with, as the command line asks: the file's first line tells what this run is.
    QString programmes;
    for (const int slot : options.programmes.isEmpty() ? QList<int>{1} : options.programmes) {
        programmes += QStringLiteral("「%1」").arg(QString::fromStdString(values.slot(slot).title.shown()));
    }
    AppParts parts;
    parts.logFilePath = defaultLogFilePath();
    parts.autostart = Autostart(Autostart::defaultFolder(), QCoreApplication::applicationFilePath(), absolutePath);
    parts.ledgerPath = defaultLedgerPath();
    parts.settingsFile = QFile::encodeName(absolutePath).toStdString();
    RecorderApp app(std::move(values), std::move(parts));
    if (app.hasLogFile()) {
        // In the file only: the window shows at start-up what it always has.
        app.noteInLogFile(QStringLiteral("ケルバRecorder %1 を起動しました（設定ファイル %2、番組%3%4）")
                              .arg(QStringLiteral(KELBARU_VERSION), absolutePath, programmes,
                                   options.reserve ? QStringLiteral("、予約あり") : QString()));
    } else {
        app.appendLog(
            QStringLiteral("ログファイルを置く場所がありません（環境変数 XDG_STATE_HOME も HOME もありません）。"
                           "ログはこの画面にだけ残ります"));
    }
    if (const std::optional<Failure>& warning = lock.value().warning) {
        app.appendLog(QString::fromStdString(warning->text));
    }
    firstRun.tell(app);
    // Closing it ends the program through ordinary destruction, also during a recording: each recording's FFmpeg
    // records on to the programme's end, and the next start saves its file. With a tray, closing it hides it.
    Velto_rec window(app);
    const std::optional<QString> place = window_place::defaultPath();
    if (place) {
        window_place::restore(window, *place);
    }
    // Before the notifier hands the session bus to Qt: see TrayIcon.
    const std::unique_ptr<TrayIcon> tray = TrayIcon::attach(app, window);
    app.startNotifications(busAddress);
    app.startSleepControl(bus_link::systemBusAddress(), busAddress);
    app.start();
    app.apply(options.programmes, options.reserve);
    // Later starts on the same settings file bring this window forward instead.
    const std::unique_ptr<instance_handover::Server> handover = instance_handover::serve(lock.value(), app);
    TrayIcon::showWindowAtStart(app, window, tray.get(), options.hidden);
    // Asked once the recorder runs, so that a question nobody answers (an autostart before the disk that holds the
    // folder is mounted) holds up neither a recording nor a later start.
    QTimer::singleShot(0, &app, [&app, &settings] {
        RecorderSettings values = app.settings();
        first_run::FirstRun folderQuestion;
        folderQuestion.offerRecordingFolder(values, settings);
        folderQuestion.tell(app);
    });
    const int status = QApplication::exec();
    if (place) {
        window_place::save(window, *place);
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // Asking for help or the version needs no screen and no settings.
    if (command_options::asksForInfo(argumentsOf(argc, argv))) {
        const QCoreApplication core(argc, argv);
        std::cout << command_options::infoText(QCoreApplication::arguments()).toStdString() << std::flush;
        return 0;
    }

    // Without a screen Qt would end the program before the options are read, and no dialog could be shown.
    if (command_options::withoutScreen(argumentsOf(argc, argv))) {
        const QCoreApplication core(argc, argv);
        const Expected<command_options::Options, Failure> options =
            command_options::parse(QCoreApplication::arguments());
        if (!options) {
            std::cerr << options.error().text << std::endl;
            return 2;
        }
    }

    // Qt's own parts (the accessibility bridge under X11, the tray) ask the session bus on the GUI thread with no time
    // limit: a bus whose daemon is stopped would hold up the window for ever. One greeting with a limit decides whether
    // Qt may use it; a silent one is replaced, for Qt alone, by an address that refuses at once. The notifier keeps the
    // real one and reports on it itself.
    // Without any bus, libdbus would start one of its own on the X display (dbus-launch --autolaunch), which outlives
    // the recorder by far: the same address keeps Qt, and every program the recorder starts, from doing so.
    const QString busAddress = session_bus::address();
    if (busAddress.isEmpty() || session_bus::whySilent(busAddress, std::chrono::seconds(3))) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null");
    }

    // Qt takes its own options (-platform, -style, ...) out of argv; the rest are ours.
    QApplication app(argc, argv);
    // The end of a session ends the recorder as closing its window does.
    const TerminationSignals terminationSignals;
    QApplication::setWindowIcon(QIcon(ico_path(QStringLiteral("tavrin.ico"))));
    const Expected<command_options::Options, Failure> options = command_options::parse(QApplication::arguments());
    if (!options) {
        return refuseToStart(QString::fromStdString(options.error().text), 2);
    }

    const int status = runRecorder(options.value(), busAddress);
    // A bus that answered our greeting and then fell silent holds Qt's D-Bus thread, and Qt's clean-up would
    // wait for it without end. Everything of ours is closed by now: the lock given back, the log written.
    if (DesktopNotifier::connectionHangs() || bus_link::connectionHangs()) {
        std::_Exit(status);
    }
    return status;
}
