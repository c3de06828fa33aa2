#include "app/ico_path.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "settings/ini_file.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// Shown as a dialog where someone can see it, and always on stderr.
int refuseToStart(const QString& message)
{
    std::cerr << message.toStdString() << std::endl;
    // Offscreen and minimal platforms have no screen: a dialog there would wait for a click forever.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        QMessageBox::critical(nullptr, QStringLiteral("ケルバRecorder"), message);
    }
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // By its full name, so that every message about it says which file is meant.
    const QString absolutePath = QDir::current().absoluteFilePath(QString::fromUtf8(startup::settingsFileName));
    const Expected<IniFile, LoadError> loaded = IniFile::load(QFile::encodeName(absolutePath).toStdString());

    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(ico_path(QStringLiteral("tavrin.ico"))));

    if (!loaded) {
        return refuseToStart(startup::loadErrorMessage(loaded.error()));
    }
    const IniFile& settings = loaded.value();
    if (!settings.fileFound()) {
        return refuseToStart(startup::missingFileMessage(absolutePath));
    }
    if (const std::optional<FetchError> missing = startup::missingWindowValue(settings)) {
        return refuseToStart(startup::missingValueMessage(absolutePath, *missing));
    }

    // The window lives until the process ends; it is never destroyed.
    auto* window = new Velto_rec(settings);
    window->show();
    const int status = app.exec();
    // End at once: the monitor thread may be waiting for FFmpeg, which keeps recording on its own.
    // Destructors of the window, libVLC or Qt must not run under that thread's feet.
    std::fflush(nullptr);
    std::_Exit(status);
}
