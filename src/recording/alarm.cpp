#include "recording/alarm.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

using namespace std::chrono;

class SteadyAlarm final : public Alarm
{
public:
    explicit SteadyAlarm(const Clock& clock)
        : m_clock(clock)
    {
    }

    void sleep(std::optional<Clock::time_point> moment, std::optional<steady_clock::time_point> limit) override
    {
        std::unique_lock lock(m_mutex);
        const steady_clock::time_point steadyNow = steady_clock::now();
        std::optional<steady_clock::time_point> until = limit;
        if (moment) {
            const Clock::time_point now = m_clock.now();
            if (*moment <= now) {
                m_rung = false;
                return;
            }
            // The clock is only read now; a test that moves it rings to have it read again.
            const auto untilDue = ceil<steady_clock::duration>(*moment - now);
            const auto horizon = (until ? *until : steady_clock::time_point::max()) - steadyNow;
            if (untilDue < horizon) {
                until = steadyNow + untilDue;
            }
        }
        const auto rung = [this] { return m_rung; };
        if (until) {
            m_ringing.wait_until(lock, *until, rung);
        } else {
            m_ringing.wait(lock, rung);
        }
        m_rung = false;
    }

    void ring() override
    {
        std::lock_guard lock(m_mutex);
        m_rung = true;
        m_ringing.notify_all();
    }

private:
    const Clock& m_clock;
    std::mutex m_mutex;
    std::condition_variable m_ringing;
    bool m_rung = false;
};

void drain(int fd)
{
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) { }
}

// Rounded up, so that a sleep for a limit never ends just before it and the caller does not spin.
int pollTimeout(std::optional<steady_clock::time_point> limit)
{
    if (!limit) {
        return -1;
    }
    const milliseconds left = ceil<milliseconds>(*limit - steady_clock::now());
    return static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, INT_MAX));
}

class RealTimeAlarm final : public Alarm
{
public:
    RealTimeAlarm()
        : m_timer(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK))
        , m_bell(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    RealTimeAlarm(const RealTimeAlarm&) = delete;
    RealTimeAlarm& operator=(const RealTimeAlarm&) = delete;

    ~RealTimeAlarm() override
    {
        if (m_timer >= 0) {
            close(m_timer);
        }
        if (m_bell >= 0) {
            close(m_bell);
        }
    }

    bool usable() const { return m_timer >= 0 && m_bell >= 0; }

    void sleep(std::optional<Clock::time_point> moment, std::optional<steady_clock::time_point> limit) override
    {
        // A moment the timer refuses is taken as due: the caller then finds it due and does not sleep again.
        if (arm(moment)) {
            std::array<pollfd, 2> fds{{{m_timer, POLLIN, 0}, {m_bell, POLLIN, 0}}};
            poll(fds.data(), fds.size(), pollTimeout(limit));
        }
        // Whatever ended the sleep, an expiry, a clock set and a ring are used up by this return.
        drain(m_timer);
        drain(m_bell);
    }

    void ring() override
    {
        const std::uint64_t one = 1;
        // A full counter (EAGAIN) is a ring already kept.
        while (write(m_bell, &one, sizeof one) < 0 && errno == EINTR) { }
    }

private:
    // Cancel-on-set makes a step of the clock (by hand, by NTP, on resume from suspend) end the sleep with
    // ECANCELED, so a moment is never waited for on a reading the clock has left.
    bool arm(std::optional<Clock::time_point> moment)
    {
        itimerspec setting{};
        int flags = 0;
        if (moment) {
            const nanoseconds sinceEpoch = duration_cast<nanoseconds>(moment->time_since_epoch());
            // Zero would disarm the timer; before 1970 the kernel refuses it.
            if (sinceEpoch <= nanoseconds::zero()) {
                return false;
            }
            const seconds whole = floor<seconds>(sinceEpoch);
            setting.it_value.tv_sec = static_cast<std::time_t>(whole.count());
            setting.it_value.tv_nsec = static_cast<long>((sinceEpoch - whole).count());
            flags = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
        }
        // ECANCELED here reports a clock set since the last arm; the caller looks at the clock again.
        return timerfd_settime(m_timer, flags, &setting, nullptr) == 0;
    }

    const int m_timer;
    const int m_bell;
};

} // namespace

std::unique_ptr<Alarm> makeRealTimeAlarm()
{
    auto alarm = std::make_unique<RealTimeAlarm>();
    if (!alarm->usable()) {
        return nullptr;
    }
    return alarm;
}

std::unique_ptr<Alarm> makeSteadyAlarm(const Clock& clock)
{
    return std::make_unique<SteadyAlarm>(clock);
}
