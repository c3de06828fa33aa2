/*
 * Runs closures on background threads and bounds how long an owner waits for them to end. One
 * class feeds a single thread from a queue; the other gives each task its own thread and a done
 * flag. The state a thread reports to sits behind a shared_ptr that the thread also holds, so one
 * detached after the bound can still end without its owner. Both finish() methods wait on a
 * condition variable, then join what has ended and detach the rest.
 */
#include "player/player_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace {

// A command or task that throws must not take the program with it; the player has nobody to tell.
void runGuarded(const std::function<void()>& work) noexcept
{
    try {
        work();
    } catch (...) {
    }
}

} // namespace

struct CommandThread::Queue
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> commands;
    bool closing = false;
    bool ended = false;

    void serve()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return closing || !commands.empty(); });
            // Closing alone does not end the loop: with two commands still queued, both run first,
            // and only the empty queue breaks out.
            if (commands.empty())
                break;
            std::function<void()> command = std::move(commands.front());
            commands.pop_front();
            // Unlocked while the command runs, so post() need not wait for it and a command may
            // itself post.
            lock.unlock();
            runGuarded(command);
            command = nullptr; // what it holds goes here, on this thread
            lock.lock();
        }
        ended = true;
        changed.notify_all();
    }
};

CommandThread::CommandThread()
    : m_queue(std::make_shared<Queue>())
    , m_thread([queue = m_queue] { queue->serve(); })
{
}

CommandThread::~CommandThread()
{
    finish(defaultFinishBound);
}

void CommandThread::post(std::function<void()> command)
{
    std::lock_guard lock(m_queue->mutex);
    if (m_queue->closing)
        return;
    m_queue->commands.push_back(std::move(command));
    m_queue->changed.notify_all();
}

bool CommandThread::finish(std::chrono::milliseconds bound)
{
    bool ended = false;
    {
        std::unique_lock lock(m_queue->mutex);
        m_queue->closing = true;
        m_queue->changed.notify_all();
        if (!m_thread.joinable())
            return m_queue->ended; // finished before: joined, or let go
        ended = m_queue->changed.wait_for(lock, bound, [this] { return m_queue->ended; });
    }
    // Setting ended is the thread's last step, so this join waits only for it to return.
    if (ended)
        m_thread.join();
    else
        m_thread.detach(); // it holds its own share of the queue
    return ended;
}

struct DisposalThreads::Tracker
{
    mutable std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
};

DisposalThreads::DisposalThreads()
    : m_tracker(std::make_shared<Tracker>())
{
}

DisposalThreads::~DisposalThreads()
{
    finish(CommandThread::defaultFinishBound);
}

void DisposalThreads::run(std::function<void()> task)
{
    joinFinished();
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard lock(m_tracker->mutex);
        // Counted before the thread exists, so its decrement can never come first.
        ++m_tracker->running;
    }
    std::thread thread([tracker = m_tracker, done, task = std::move(task)]() mutable {
        runGuarded(task);
        // Frees what the task captured before done is set, and outside the lock.
        task = nullptr;
        std::lock_guard lock(tracker->mutex);
        *done = true;
        --tracker->running;
        tracker->changed.notify_all();
    });
    m_tasks.push_back({std::move(thread), std::move(done)});
}

int DisposalThreads::running() const
{
    std::lock_guard lock(m_tracker->mutex);
    return m_tracker->running;
}

bool DisposalThreads::finish(std::chrono::milliseconds bound)
{
    // Only the tasks still held are waited for; those let go earlier are not waited for again.
    {
        std::unique_lock lock(m_tracker->mutex);
        // One bound covers all tasks together: three stuck tasks and 2000 ms make a wait of 2000
        // ms, not 6000.
        m_tracker->changed.wait_for(lock, bound, [this] {
            for (const Task& task : m_tasks) {
                if (!*task.done)
                    return false;
            }
            return true;
        });
    }
    bool all = true;
    for (Task& task : m_tasks) {
        bool done = false;
        {
            std::lock_guard lock(m_tracker->mutex);
            // Read per task, because after a time-out some may have ended and others not.
            done = *task.done;
        }
        if (done) {
            task.thread.join();
        } else {
            all = false;
            task.thread.detach(); // it holds its own share of the tracker
        }
    }
    m_tasks.clear();
    return all;
}

void DisposalThreads::joinFinished()
{
    for (auto task = m_tasks.begin(); task != m_tasks.end();) {
        bool done = false;
        {
            std::lock_guard lock(m_tracker->mutex);
            done = *task->done;
        }
        if (done) {
            task->thread.join();
            task = m_tasks.erase(task);
        } else {
            ++task;
        }
    }
}
