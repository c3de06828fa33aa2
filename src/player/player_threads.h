#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// The threads that keep libVLC's blocking calls away from the window and the recording job.
// Plain std::thread, mutex and condition variable, so that ThreadSanitizer sees every hand-over.

// Runs the commands given to it one after another, in the order given, on a thread of its own.
//
// post() may be called from any thread and never waits for a command to run. The owner ends the
// thread with finish() (the destructor does it with a short bound).
class CommandThread
{
public:
    static constexpr std::chrono::milliseconds defaultFinishBound{2000};

    CommandThread();
    ~CommandThread();
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    // Ignored once finish() was called.
    void post(std::function<void()> command);

    // Lets the thread run what is queued, then end. True when it has ended within `bound`; otherwise
    // it is let go to end on its own once its command returns, and is never waited for again: a
    // second call answers at once.
    bool finish(std::chrono::milliseconds bound);

private:
    struct Queue;
    std::shared_ptr<Queue> m_queue; // shared with the thread, which may outlive this object
    std::thread m_thread;
};

// Runs each task on a thread of its own, so that one stuck in a call that does not return holds up
// none of the others.
//
// Meant for one owner thread (except running()); finished threads are joined as new tasks arrive.
class DisposalThreads
{
public:
    DisposalThreads();
    // Waits for the running tasks for at most defaultFinishBound, then lets the rest go.
    ~DisposalThreads();
    DisposalThreads(const DisposalThreads&) = delete;
    DisposalThreads& operator=(const DisposalThreads&) = delete;

    void run(std::function<void()> task);

    // How many tasks have not returned yet; callable from any thread.
    int running() const;

    // True when every task not let go before has returned within `bound`. Those still running
    // afterwards are let go to end on their own; later run() calls start afresh.
    bool finish(std::chrono::milliseconds bound);

private:
    struct Tracker;
    struct Task
    {
        std::thread thread;
        std::shared_ptr<bool> done; // guarded by the tracker's mutex
    };

    void joinFinished();

    std::shared_ptr<Tracker> m_tracker;
    std::vector<Task> m_tasks;
};
