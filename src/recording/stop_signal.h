#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// What a running recording is asked from outside. Any thread may call any method; a request cannot be taken back.
//
// - request(): the program is closing. Closing must not wait for a programme's length: the recording lets go of its
//   FFmpeg, which records on to its end by itself, and the next start finishes the working files.
// - requestEnd(): the user stopped the recording. It ends its FFmpeg now and saves what it recorded.
class StopSignal
{
public:
    void request() { set(m_requested); }
    void requestEnd() { set(m_endRequested); }

    bool requested() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_requested;
    }

    bool endRequested() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_endRequested;
    }

    // True when it slept the whole time; false, as soon as it is asked, when either request has been made.
    bool sleepFor(std::chrono::milliseconds wait) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_changed.wait_for(lock, wait, [this] { return m_requested || m_endRequested; });
    }

private:
    void set(bool& flag)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            flag = true;
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_requested = false;
    bool m_endRequested = false;
};
