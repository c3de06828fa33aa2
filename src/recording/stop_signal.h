#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Tells a recording on the monitor thread that the program is closing. Closing must not wait for a
// programme's length: the recording lets go of its FFmpeg, which records on to its end by itself, and the
// next start finishes the working files. A request cannot be taken back. Any thread may call any method.
class StopSignal
{
public:
    void request()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_requested = true;
        }
        m_changed.notify_all();
    }

    bool requested() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_requested;
    }

    // True when it slept the whole time; false, as soon as it is asked, when a stop has been requested.
    bool sleepFor(std::chrono::milliseconds wait) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_changed.wait_for(lock, wait, [this] { return m_requested; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_requested = false;
};
