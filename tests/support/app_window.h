#pragma once

#include "app/main_window.h"
#include "app/recorder_app.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "support/silent_player.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <chrono>
#include <memory>
#include <mutex>

namespace testsupport {

// What a test builds the recorder with: the app's parts and the window's settle time.
struct WindowParts : AppParts
{
    std::chrono::milliseconds settleTime{5000};
};

// The recorder and its window as main makes them, the recorder started once its window is there, and every line its
// log was written, also those written after the window has gone (what a log file would get).
class AppWindow
{
public:
    AppWindow(RecorderSettings settings, WindowParts parts)
        : m_app(std::make_unique<RecorderApp>(std::move(settings), parts))
        , m_subscription(m_app->log().subscribe([this](const LogEntry& entry) {
            if (entry.isLine()) {
                std::lock_guard lock(m_guard);
                m_lines << QString::fromStdString(shownLine(entry));
            }
        }))
        , m_window(std::make_unique<Velto_rec>(*m_app, parts.settleTime))
    {
        m_app->start();
    }
    // On the test's clock, with a player that plays nothing unless the parts bring one.
    AppWindow(const IniFile& settings, const Clock& clock, WindowParts parts = {})
        : AppWindow(readRecorderSettings(settings), withDefaults(clock, std::move(parts)))
    {
    }
    ~AppWindow() { reset(); }
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    Velto_rec* get() const { return m_window.get(); }
    Velto_rec* operator->() const { return m_window.get(); }
    Velto_rec& operator*() const { return *m_window; }
    RecorderApp& app() const { return *m_app; }

    // Closes the program as main does: the window first, then the recorder, whose last lines are still collected.
    void reset()
    {
        m_window.reset();
        m_app.reset();
    }

    QStringList allLines() const
    {
        std::lock_guard lock(m_guard);
        return m_lines;
    }

private:
    static WindowParts withDefaults(const Clock& clock, WindowParts parts)
    {
        parts.clock = &clock;
        if (!parts.makePlayer) {
            parts.makePlayer = [] {
                return Expected<std::unique_ptr<MediaPlayer>, Failure>(std::make_unique<SilentPlayer>());
            };
        }
        return parts;
    }

    std::unique_ptr<RecorderApp> m_app;
    mutable std::mutex m_guard;
    QStringList m_lines;
    ActivityLog::Subscription m_subscription = 0; // lives as long as the log
    std::unique_ptr<Velto_rec> m_window;
};

// What the user's click on a programme's choice button does.
inline void clickChoice(Velto_rec& window, int slot)
{
    auto* button = window.findChild<QAbstractButton*>(QStringLiteral("btn%1").arg(10 + slot));
    QVERIFY(button);
    button->click();
}

// The reservation turned on by a click on its button, as the user does.
inline void turnReservationOn(QWidget& window)
{
    auto* button = window.findChild<QPushButton*>(QStringLiteral("btn6"));
    QVERIFY(button);
    if (!button->isChecked()) {
        QTest::mouseClick(button, Qt::LeftButton);
    }
}

} // namespace testsupport
