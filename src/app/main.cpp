#include "app/main_window.h"
#include "settings/ini_file.h"

#include <QApplication>

int main(int argc, char** argv)
{
    const Expected<IniFile, LoadError> settings = IniFile::load("settings_kelbaru.ini");
    QApplication app(argc, argv);
    if (!settings) {
        return 1;
    }
    Velto_rec window(settings.value());
    window.show();
    return app.exec();
}
