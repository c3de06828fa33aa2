#pragma once

#include <QWidget>

class IniFile;

// The recorder's one window. Being written.
class Velto_rec : public QWidget
{
    Q_OBJECT

public:
    explicit Velto_rec(const IniFile& settings, QWidget* parent = nullptr);

private:
    const IniFile& m_settings;
};
