#pragma once

#include <chrono>
#include <mutex>
#include <optional>

// Whether a running recording hears its station: the recording sets it when the stream drops and clears it when the
// stream is back, the window reads it for its status line. Any thread may call any method.
class ReconnectState
{
public:
    using Moment = std::chrono::steady_clock::time_point; // on the recording's clock (Clock::steadyNow)

    void setAwaySince(std::optional<Moment> since)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_awaySince = since;
    }

    std::optional<Moment> awaySince() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_awaySince;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<Moment> m_awaySince;
};
