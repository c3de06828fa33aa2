/*
 * Keeps the state of all children behind one mutex in the launcher, so that starting, waiting and
 * ending may happen on different threads. start() notes the last argument as the output and hands
 * out a child that refers back to the launcher, so no child may be used once its launcher is gone.
 * A waiting child sleeps on the launcher's condition until end() gives it an exit.
 */
#pragma once

#include "recording/child_process.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>

namespace testsupport {

// Stands in for FFmpeg's process: it runs until it is interrupted or killed, or, for a launcher made to end them at
// once, has ended cleanly by the time anyone asks. The launcher knows what was started and how many run at once.
class HeldLauncher final : public ProcessLauncher
{
public:
    enum class Ends
    {
        WhenStopped,
        AtOnce,
    };

    explicit HeldLauncher(Ends ends = Ends::WhenStopped)
        : m_ends(ends)
    {
    }

    // The argument list must not be empty, since its last entry is read without a check.
    Expected<std::unique_ptr<ChildProcess>, std::string> start(const std::vector<std::string>& arguments) override
    {
        std::lock_guard lock(m_guard);
        m_outputs << QString::fromStdString(arguments.back());
        auto held = std::make_unique<Held>(*this);
        if (m_ends == Ends::AtOnce) {
            held->m_exit = ProcessExit{};
        } else {
            // A child that has ended at once enters neither count, so mostAtOnce() stays 0 for
            // such a launcher.
            ++m_running;
            m_mostAtOnce = std::max(m_mostAtOnce, m_running);
        }
        return std::unique_ptr<ChildProcess>(std::move(held));
    }

    QStringList outputs() const
    {
        std::lock_guard lock(m_guard);
        return m_outputs;
    }
    int mostAtOnce() const
    {
        std::lock_guard lock(m_guard);
        return m_mostAtOnce;
    }

private:
    class Held final : public ChildProcess
    {
    public:
        explicit Held(HeldLauncher& launcher)
            : m_launcher(launcher)
        {
        }
        std::optional<ProcessExit> waitFor(std::optional<std::chrono::milliseconds> timeout) override
        {
            std::unique_lock lock(m_launcher.m_guard);
            const auto ended = [this] { return m_exit.has_value(); };
            if (timeout) {
                m_launcher.m_changed.wait_for(lock, *timeout, ended);
            } else {
                m_launcher.m_changed.wait(lock, ended);
            }
            // Empty after a timeout, which means that the child still runs.
            return m_exit;
        }
        void interrupt() override { end(ProcessExit{false, 255}); }
        void kill() override { end(ProcessExit{true, SIGKILL}); }

    private:
        friend class HeldLauncher;

        void end(ProcessExit exit)
        {
            std::lock_guard lock(m_launcher.m_guard);
            // Only the first end counts: a kill() after interrupt() keeps exit code 255 and does
            // not lower m_running twice.
            if (!m_exit) {
                m_exit = exit;
                --m_launcher.m_running;
            }
            // The children share one condition, so all waiters wake and each looks at its own
            // m_exit.
            m_launcher.m_changed.notify_all();
        }

        HeldLauncher& m_launcher;
        std::optional<ProcessExit> m_exit;
    };

    const Ends m_ends;
    mutable std::mutex m_guard;
    std::condition_variable m_changed;
    QStringList m_outputs;
    int m_running = 0;
    int m_mostAtOnce = 0;
};

} // namespace testsupport
