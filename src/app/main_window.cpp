#include "app/main_window.h"

#include "settings/ini_file.h"

Velto_rec::Velto_rec(const IniFile& settings, QWidget* parent) : QWidget(parent), m_settings(settings) {}
