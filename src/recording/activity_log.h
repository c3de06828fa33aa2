#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// One thing the recorder did or found, stamped when it happened.
struct LogEntry
{
    enum class Kind
    {
        Note, // a line: what the recorder did, or a finding
        Comment, // a programme's description as the settings give it; the window renders its markup
        // Sums up lines already written, for whoever tells a user away from the window: a recording that went
        // wrong or never started, and what a crash left that was saved at this start. The window and the log file
        // show the lines themselves.
        RecordingFault, // recorded, with faults: shorter than asked, or with holes
        RecordingFailed, // missed, refused, not started, or nothing of it kept
        Recovered,
        // A look at the station minutes before a reserved recording found it unreachable, while there is time to
        // act: the line says where and why.
        StationWarning,
    };

    std::chrono::system_clock::time_point moment;
    Kind kind = Kind::Note;
    std::string text; // one Japanese line; for a summary, its heading
    std::string detail; // for a summary: what happened and what was saved where, in a sentence
    std::string file; // for a summary: the recording saved, if one was
    // The programme whose recording wrote the line, by its title; empty for the recorder's own lines. Two
    // recordings at once say the same words, and only this tells their lines apart.
    std::string programme;

    // Shown in the window and kept in the log file.
    bool isLine() const { return kind == Kind::Note || kind == Kind::Comment; }
};

// The text as one line: each line break in it (also a Unicode one, or a CR LF) becomes "⏎". An entry is one line
// wherever it is shown, so that a value from the settings file with a line break in it cannot make a line of its
// own that reads like one the recorder wrote.
std::string singleLine(std::string_view text);

// 「【まいにち英会話】」 for a line a recording wrote, on one line; empty for the recorder's own lines.
std::string programmeTag(const LogEntry& entry);

// The entry as the window and the log file show it, on one line: a recording's line begins with its programme's
// tag, 「【まいにち英会話】録音中です 900 秒」. Both take it from here, so that the two never differ.
std::string shownLine(const LogEntry& entry);

// The recorder's activity log: what it did and what went wrong, one Japanese line at a time. The core, the
// recording jobs and the listen controller write to it from their threads; the window, the log file and the
// notifier subscribe.
//
// Entries reach every subscriber in the order they were written. A writer never waits for a subscriber: the
// first writer that finds nobody delivering delivers its own entry and any written meanwhile, on its own
// thread, without holding a lock, so a subscriber may write an entry itself. Subscribers must be quick and
// must take care of their own thread (the window posts to the GUI thread).
//
// The most recent entries are kept, so that a view made after the program has started (the window, made once the
// settings are read and the lock is taken) still shows what was said before it.
class ActivityLog
{
public:
    using Subscriber = std::function<void(const LogEntry&)>;
    using Subscription = std::uint64_t;

    // Where a new subscriber starts.
    enum class From
    {
        Now, // the entries written after it subscribed
        Recent, // the kept recent entries first, then those written after, each once and in order
    };
    // How many recent entries are kept for a subscriber that starts from them.
    static constexpr std::size_t recentLimit = 200;

    ActivityLog() = default;
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    // Stamps the entry with the system clock now: when it happened, not when a subscriber got to it.
    void append(std::string text, LogEntry::Kind kind = LogEntry::Kind::Note, std::string detail = {},
                std::string file = {});
    void append(LogEntry entry);

    // From::Recent hands the kept entries to the subscriber before any later one, on whichever thread delivers
    // next: this one, unless another thread is delivering just then.
    Subscription subscribe(Subscriber subscriber, From from = From::Now);
    // Once this returns, the subscriber is not running on another thread and is never called again.
    void unsubscribe(Subscription subscription);

private:
    struct Entry
    {
        Subscription id;
        Subscriber subscriber;
    };
    struct Replay
    {
        Entry to;
        std::vector<LogEntry> entries;
    };

    // Called with the lock held and m_delivering set; returns with the lock held.
    void deliverLocked(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::condition_variable m_delivered;
    std::deque<LogEntry> m_queue;
    std::deque<LogEntry> m_recent; // delivered, or being delivered: a new subscriber has missed each
    std::vector<Replay> m_replays; // new subscribers' recent entries, delivered before the next in the queue
    std::vector<Entry> m_subscribers;
    Subscription m_lastId = 0;
    bool m_delivering = false;
    std::thread::id m_deliverer;
};
