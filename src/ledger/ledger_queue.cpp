#include "ledger/ledger_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace ledger {

// Shared by the queue and its thread: a thread left behind keeps it alive after the queue has gone.
struct LedgerQueue::State
{
    std::string path;
    std::string settingsFile;
    Ledger::LogSink log;
    std::mutex guard;
    std::condition_variable changed;
    std::deque<Job> jobs;
    bool finishing = false;
    bool done = false; // every job has run and the file is closed
};

LedgerQueue::LedgerQueue(std::string path, std::string settingsFile, Ledger::LogSink log)
    : m_path(path)
    , m_state(std::make_shared<State>())
{
    m_state->path = std::move(path);
    m_state->settingsFile = std::move(settingsFile);
    m_state->log = std::move(log);
    m_thread = std::thread([state = m_state] { run(state); });
}

LedgerQueue::~LedgerQueue()
{
    if (!m_finished) {
        finish(finishWait);
    }
}

void LedgerQueue::post(Job job)
{
    std::lock_guard lock(m_state->guard);
    if (m_state->finishing) {
        return;
    }
    m_state->jobs.push_back(std::move(job));
    m_state->changed.notify_all();
}

bool LedgerQueue::finish(std::chrono::milliseconds wait)
{
    if (std::exchange(m_finished, true)) {
        return !m_thread.joinable();
    }
    bool done = false;
    {
        std::unique_lock lock(m_state->guard);
        m_state->finishing = true;
        m_state->changed.notify_all();
        done = m_state->changed.wait_for(lock, wait, [this] { return m_state->done; });
    }
    if (done) {
        m_thread.join();
    } else {
        m_thread.detach();
    }
    return done;
}

void LedgerQueue::run(const std::shared_ptr<State>& state)
{
    {
        // Opened here: making its folders, the quick check of a large file and the schema hold up no one else.
        Ledger ledger(state->path, state->settingsFile, state->log);
        std::unique_lock lock(state->guard);
        for (;;) {
            state->changed.wait(lock, [&] { return !state->jobs.empty() || state->finishing; });
            if (state->jobs.empty()) {
                break;
            }
            Job job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            job(ledger);
            // What it holds goes before the next job, outside the lock.
            job = nullptr;
            lock.lock();
        }
    }
    std::lock_guard lock(state->guard);
    state->done = true;
    state->changed.notify_all();
}

} // namespace ledger
