#pragma once

#include "ledger/ledger.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ledger {

// The one owner of a ledger: opens it on a thread of its own and runs the jobs posted to it there, one at a time in
// the order they were posted. A ledger file on a hung NFS server, behind another recorder's lock or on a disk that
// takes seconds holds up that thread alone, never the one that posts: the window, a recording that is due.
//
// The log sink is called on the queue's thread, also after finish() has given up waiting: it must outlive whatever
// it writes to, or find out that it has gone.
class LedgerQueue
{
public:
    using Job = std::function<void(Ledger&)>;

    // How long the program's end waits for the jobs still to run: the last rows and heartbeat.
    static constexpr std::chrono::seconds finishWait{5};

    LedgerQueue(std::string path, std::string settingsFile, Ledger::LogSink log);
    // Finishes as finish(finishWait) does, unless finish() has been called.
    ~LedgerQueue();
    LedgerQueue(const LedgerQueue&) = delete;
    LedgerQueue& operator=(const LedgerQueue&) = delete;

    const std::string& path() const { return m_path; }

    // From any thread, also from a job. Once finishing, no job is taken any more.
    void post(Job job);
    // Takes no more jobs and waits at most `wait` for those posted to have run and the file to be closed. False when
    // they have not: the thread is then left behind with its ledger and the jobs still to run, which own everything
    // they touch, so that the program can end rather than wait for a file that may never answer.
    bool finish(std::chrono::milliseconds wait);

private:
    struct State;

    static void run(const std::shared_ptr<State>& state);

    std::string m_path;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    bool m_finished = false;
};

} // namespace ledger
