#pragma once

#include "settings/expected.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// How a child process ended: its exit code, or the signal that ended it.
struct ProcessExit
{
    bool signalled = false;
    int code = 0; // exit code, or the signal number when signalled

    bool clean() const { return !signalled && code == 0; }
};

// A started child process. Whoever holds it is the only one who waits for it, so the pid it
// signals cannot have been reaped and reused meanwhile. Dropping it neither stops nor waits for
// the child.
class ChildProcess
{
public:
    virtual ~ChildProcess() = default;

    // Waits until the child ends or the timeout passes; no timeout waits as long as it takes.
    // Once it has returned an exit, later calls return the same exit at once.
    virtual std::optional<ProcessExit> waitFor(std::optional<std::chrono::milliseconds> timeout) = 0;
    // Asks the child to finish what it is doing and end (SIGINT).
    virtual void interrupt() = 0;
    // Ends the child without asking (SIGKILL).
    virtual void kill() = 0;
};

class ProcessLauncher
{
public:
    virtual ~ProcessLauncher() = default;

    // Starts arguments[0] with the given arguments, no shell in between. A name without '/' is
    // looked up in PATH. The child reads /dev/null and writes to our stdout and stderr, with every
    // signal at its default disposition and none blocked, whatever the caller's thread has set, in a
    // process group of its own (what a terminal sends to ours does not reach it).
    // The error is the system's reason why it could not be started (EINVAL's for an argument that
    // holds a NUL, which exec could not pass whole).
    virtual Expected<std::unique_ptr<ChildProcess>, std::string> start(const std::vector<std::string>& arguments) = 0;
    // The same, with the child's stderr going to errorOutput, a descriptor of ours, so that its reasons can be
    // read. A launcher that cannot do that starts the child as above.
    virtual Expected<std::unique_ptr<ChildProcess>, std::string> start(const std::vector<std::string>& arguments,
                                                                       int errorOutput)
    {
        static_cast<void>(errorOutput);
        return start(arguments);
    }
};

class PosixProcessLauncher final : public ProcessLauncher
{
public:
    Expected<std::unique_ptr<ChildProcess>, std::string> start(const std::vector<std::string>& arguments) override;
    Expected<std::unique_ptr<ChildProcess>, std::string> start(const std::vector<std::string>& arguments,
                                                               int errorOutput) override;
};
