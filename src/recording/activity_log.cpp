#include "recording/activity_log.h"

#include <algorithm>

std::string singleLine(std::string_view text)
{
    static constexpr std::string_view mark = "\u23CE";
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue; // the LF that follows makes the one mark
        }
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            line += mark;
            continue;
        }
        // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR in UTF-8: the window's text box breaks lines at them.
        const std::string_view rest = text.substr(i);
        if (rest.substr(0, 2) == "\xC2\x85") {
            line += mark;
            ++i;
            continue;
        }
        if (rest.substr(0, 3) == "\xE2\x80\xA8" || rest.substr(0, 3) == "\xE2\x80\xA9") {
            line += mark;
            i += 2;
            continue;
        }
        line += c;
    }
    return line;
}

std::string programmeTag(const LogEntry& entry)
{
    // Brackets of their own: 「」 already quote titles inside the recorder's sentences.
    return entry.programme.empty() ? std::string() : "【" + singleLine(entry.programme) + "】";
}

std::string shownLine(const LogEntry& entry)
{
    return programmeTag(entry) + singleLine(entry.text);
}

void ActivityLog::append(std::string text, LogEntry::Kind kind, std::string detail, std::string file)
{
    append(LogEntry{std::chrono::system_clock::now(), kind, std::move(text), std::move(detail), std::move(file), {}});
}

void ActivityLog::append(LogEntry entry)
{
    std::unique_lock lock(m_mutex);
    m_queue.push_back(std::move(entry));
    if (m_delivering) {
        return; // the deliverer, maybe this very thread further up, takes it in turn
    }
    deliverLocked(lock);
}

void ActivityLog::deliverLocked(std::unique_lock<std::mutex>& lock)
{
    m_delivering = true;
    m_deliverer = std::this_thread::get_id();
    while (!m_replays.empty() || !m_queue.empty()) {
        // A new subscriber's recent entries come before anything it has not missed.
        if (!m_replays.empty()) {
            const Replay replay = std::move(m_replays.front());
            m_replays.erase(m_replays.begin());
            lock.unlock();
            for (const LogEntry& entry : replay.entries) {
                replay.to.subscriber(entry);
            }
            lock.lock();
            continue;
        }
        const LogEntry next = std::move(m_queue.front());
        m_queue.pop_front();
        m_recent.push_back(next);
        if (m_recent.size() > recentLimit) {
            m_recent.pop_front();
        }
        // A copy, so that subscribing or unsubscribing meanwhile never changes the list being walked.
        const std::vector<Entry> subscribers = m_subscribers;
        lock.unlock();
        for (const Entry& entry : subscribers) {
            entry.subscriber(next);
        }
        lock.lock();
    }
    m_delivering = false;
    m_deliverer = {};
    lock.unlock();
    m_delivered.notify_all();
    lock.lock();
}

ActivityLog::Subscription ActivityLog::subscribe(Subscriber subscriber, From from)
{
    std::unique_lock lock(m_mutex);
    const Subscription id = ++m_lastId;
    m_subscribers.push_back({id, subscriber});
    if (from == From::Recent && !m_recent.empty()) {
        m_replays.push_back({{id, std::move(subscriber)}, {m_recent.begin(), m_recent.end()}});
        if (!m_delivering) {
            deliverLocked(lock);
        }
    }
    return id;
}

void ActivityLog::unsubscribe(Subscription subscription)
{
    std::unique_lock lock(m_mutex);
    std::erase_if(m_subscribers, [subscription](const Entry& entry) { return entry.id == subscription; });
    std::erase_if(m_replays, [subscription](const Replay& replay) { return replay.to.id == subscription; });
    // A delivery on another thread may hold a copy that still calls it; a delivery on this thread is the
    // caller itself, further up.
    if (m_deliverer != std::this_thread::get_id()) {
        m_delivered.wait(lock, [this] { return !m_delivering; });
    }
}
