#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The recorder's activity log: what it did and what went wrong, one Japanese line at a time. The core, the
// recording job and the listen controller write to it from their threads; the window, and whoever else wants
// the lines, subscribe.
//
// Lines reach every subscriber in the order they were written. A writer never waits for a subscriber: the
// first writer that finds nobody delivering delivers its own line and any written meanwhile, on its own
// thread, without holding a lock, so a subscriber may write a line itself. Subscribers must be quick and
// must take care of their own thread (the window posts to the GUI thread).
class ActivityLog
{
public:
    using Subscriber = std::function<void(const std::string&)>;
    using Subscription = std::uint64_t;

    ActivityLog() = default;
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    void append(std::string line);

    Subscription subscribe(Subscriber subscriber);
    // Once this returns, the subscriber is not running on another thread and is never called again.
    void unsubscribe(Subscription subscription);

private:
    struct Entry
    {
        Subscription id;
        Subscriber subscriber;
    };

    std::mutex m_mutex;
    std::condition_variable m_delivered;
    std::deque<std::string> m_queue;
    std::vector<Entry> m_subscribers;
    Subscription m_lastId = 0;
    bool m_delivering = false;
    std::thread::id m_deliverer;
};
