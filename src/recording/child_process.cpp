#include "recording/child_process.h"

#include "settings/failure.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
int openPidFd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

ProcessExit exitFromStatus(int status)
{
    if (WIFSIGNALED(status)) {
        return {true, WTERMSIG(status)};
    }
    return {false, WEXITSTATUS(status)};
}

class PosixChildProcess final : public ChildProcess
{
public:
    explicit PosixChildProcess(pid_t pid)
        : m_pid(pid)
        , m_pidFd(openPidFd(pid))
    {
    }

    ~PosixChildProcess() override
    {
        if (m_pidFd >= 0) {
            ::close(m_pidFd);
        }
    }

    PosixChildProcess(const PosixChildProcess&) = delete;
    PosixChildProcess& operator=(const PosixChildProcess&) = delete;

    std::optional<ProcessExit> waitFor(std::optional<std::chrono::milliseconds> timeout) override
    {
        if (m_exit) {
            return m_exit;
        }
        if (!timeout) {
            return reap(0);
        }
        const auto deadline = std::chrono::steady_clock::now() + *timeout;
        for (;;) {
            if (const auto exit = reap(WNOHANG)) {
                return exit;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero()) {
                return std::nullopt;
            }
            waitForChange(left);
        }
    }

    void interrupt() override { sendSignal(SIGINT); }
    void kill() override { sendSignal(SIGKILL); }

private:
    std::optional<ProcessExit> reap(int options)
    {
        int status = 0;
        pid_t result = 0;
        do {
            result = ::waitpid(m_pid, &status, options);
        } while (result < 0 && errno == EINTR);
        if (result == 0) {
            return std::nullopt;
        }
        // ECHILD: someone else reaped it (SIGCHLD ignored process-wide); it has ended, how is unknown.
        m_exit = result == m_pid ? exitFromStatus(status) : ProcessExit{false, -1};
        return m_exit;
    }

    // Returns when the child may have ended or the time has passed.
    void waitForChange(std::chrono::milliseconds left)
    {
        if (m_pidFd < 0) {
            // Kernels without pidfd: look again shortly.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
            return;
        }
        pollfd fd{m_pidFd, POLLIN, 0};
        const auto capped = std::min<std::chrono::milliseconds::rep>(left.count(), 60'000);
        ::poll(&fd, 1, static_cast<int>(capped));
    }

    void sendSignal(int signal)
    {
        if (!m_exit) {
            ::kill(m_pid, signal);
        }
    }

    pid_t m_pid;
    int m_pidFd;
    std::optional<ProcessExit> m_exit;
};

// Owns the spawn attributes and file actions for the duration of one start.
class SpawnSetup
{
public:
    SpawnSetup()
    {
        posix_spawnattr_init(&m_attributes);
        posix_spawn_file_actions_init(&m_actions);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0 or an errno value.
    int prepare(int errorOutput)
    {
        // A parent started in the background ignores SIGINT, and a shell child could then never
        // trap it again; give the child default dispositions and an empty mask.
        sigset_t defaults;
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        sigset_t noneBlocked;
        sigemptyset(&noneBlocked);
        int error = posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        if (error == 0) {
            error = posix_spawnattr_setsigmask(&m_attributes, &noneBlocked);
        }
        // A process group of its own: a hang-up or Ctrl+C that a terminal sends to the recorder's group
        // must not end a recording, which outlives the recorder by design.
        if (error == 0) {
            error = posix_spawnattr_setpgroup(&m_attributes, 0);
        }
        if (error == 0) {
            error = posix_spawnattr_setflags(&m_attributes,
                                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        }
        if (error == 0) {
            error = posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        if (error == 0 && errorOutput >= 0 && errorOutput != STDERR_FILENO) {
            error = posix_spawn_file_actions_adddup2(&m_actions, errorOutput, STDERR_FILENO);
        }
        // Sockets and files of the window and the player are none of FFmpeg's business.
        if (error == 0) {
            error = posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
        }
        return error;
    }

    const posix_spawnattr_t* attributes() const { return &m_attributes; }
    const posix_spawn_file_actions_t* actions() const { return &m_actions; }

private:
    posix_spawnattr_t m_attributes;
    posix_spawn_file_actions_t m_actions;
};

} // namespace

Expected<std::unique_ptr<ChildProcess>, std::string>
PosixProcessLauncher::start(const std::vector<std::string>& arguments)
{
    return start(arguments, -1);
}

Expected<std::unique_ptr<ChildProcess>, std::string>
PosixProcessLauncher::start(const std::vector<std::string>& arguments, int errorOutput)
{
    if (arguments.empty() || arguments.front().empty()) {
        return systemReason(ENOENT);
    }
    // exec would see such an argument cut short at its NUL, and run something other than what was asked.
    if (std::any_of(arguments.begin(), arguments.end(),
                    [](const std::string& argument) { return argument.find('\0') != std::string::npos; })) {
        return systemReason(EINVAL);
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (const int error = setup.prepare(errorOutput); error != 0) {
        return systemReason(error);
    }
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv.front(), setup.actions(), setup.attributes(), argv.data(), environ);
    if (error != 0) {
        return systemReason(error);
    }
    return std::unique_ptr<ChildProcess>(std::make_unique<PosixChildProcess>(pid));
}
