#include "recording/recovery.h"

#include "recording/finish_recording.h"
#include "recording/working_files.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool startsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

bool allDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At most `limit` bytes of a regular file, without following a link or waiting on a FIFO; its mtime too.
std::optional<std::string> readBounded(const std::string& path, std::size_t limit, timespec* modified = nullptr)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status = {};
    std::string text;
    if (::fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || startsWith(path, "/proc/"))) {
        if (modified) {
            *modified = status.st_mtim;
        }
        text.resize(limit);
        std::size_t got = 0;
        while (got < limit) {
            const ssize_t n = ::read(fd, text.data() + got, limit - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += std::size_t(n);
        }
        text.resize(got);
    } else {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return text;
}

std::vector<std::string> splitAtNul(const std::string& text)
{
    std::vector<std::string> fields;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\0', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        fields.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return fields;
}

double seconds(const timespec& moment)
{
    return double(moment.tv_sec) + double(moment.tv_nsec) / 1e9;
}

double nowSeconds()
{
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return seconds(now);
}

// When a process started, in seconds of the real-time clock; its /proc/<pid>/stat read once.
std::optional<double> startedAt(pid_t pid)
{
    static const double bootTime = [] {
        const std::optional<std::string> stat = readBounded("/proc/stat", 64 * 1024);
        const std::size_t at = stat ? stat->find("\nbtime ") : std::string::npos;
        return at == std::string::npos ? 0.0 : std::strtod(stat->c_str() + at + 7, nullptr);
    }();
    const std::optional<std::string> stat = readBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
    // The name in parentheses may hold anything; the fields after its last ')' are plain numbers.
    const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos || bootTime == 0.0) {
        return std::nullopt;
    }
    std::size_t at = close + 1;
    // starttime is field 22; the text after ')' begins with field 3.
    for (int field = 3; field < 22 && at != std::string::npos; ++field) {
        at = stat->find(' ', at + 1);
    }
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const double ticks = std::strtod(stat->c_str() + at + 1, nullptr);
    return bootTime + ticks / double(::sysconf(_SC_CLK_TCK));
}

// The file name of the program a process runs ("kelbaru-recorder"), from its executable.
std::string programName(pid_t pid)
{
    char target[4096];
    const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return {};
    }
    std::string path(target, std::size_t(length));
    const std::string deleted = " (deleted)"; // replaced by an update while it runs: still the recorder
    if (endsWith(path, deleted)) {
        path.resize(path.size() - deleted.size());
    }
    return path.substr(path.rfind('/') + 1);
}

// Process start times are worked out from the boot time, which moves when the clock is stepped (a machine
// whose clock is set right some time after boot): a start within this of the file's time may be its writer.
constexpr double kClockSlack = 60.0;

enum class Owner
{
    Gone,
    Us, // a recording of this process
    Running, // another recorder that wrote the file
};

Owner ownerOf(const std::string& pidText, const timespec& written, const std::function<bool()>& ownRecordingRuns,
              pid_t& pid)
{
    if (!allDigits(pidText) || pidText.size() > 9) {
        return Owner::Gone;
    }
    pid = static_cast<pid_t>(std::stol(pidText));
    if (pid <= 0) {
        return Owner::Gone;
    }
    // Asked after the file was read: a recording of ours that wrote it is still under way. Without one, a file
    // naming us is what an earlier process of our id left, before a restart.
    if (pid == ::getpid()) {
        return !ownRecordingRuns || ownRecordingRuns() ? Owner::Us : Owner::Gone;
    }
    const std::optional<double> started = startedAt(pid);
    // A process that started after the file was written cannot have written it: a reused id.
    if (!started || *started > seconds(written) + kClockSlack) {
        return Owner::Gone;
    }
    static const std::string ours = programName(::getpid());
    const std::string name = programName(pid);
    return !name.empty() && (name == ours || name == "kelbaru-recorder") ? Owner::Running : Owner::Gone;
}

struct FileId
{
    dev_t device;
    ino_t inode;
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

struct FileIdHash
{
    std::size_t operator()(const FileId& id) const
    {
        return std::hash<unsigned long long>()((static_cast<unsigned long long>(id.device) << 32) ^ id.inode);
    }
};

// Who has which file open, and which recordings' parts processes name in their arguments: one pass over
// /proc, made only when some leftover has no living owner.
class Writers
{
public:
    void scan()
    {
        DIR* proc = ::opendir("/proc");
        if (!proc) {
            return;
        }
        while (const dirent* entry = ::readdir(proc)) {
            const std::string name = entry->d_name;
            if (!allDigits(name) || name == std::to_string(::getpid())) {
                continue;
            }
            const auto pid = static_cast<pid_t>(std::stol(name));
            const std::string base = "/proc/" + name;
            scanOpenFiles(pid, base);
            scanArguments(pid, base);
        }
        ::closedir(proc);
    }

    // The processes that have one of the parts open, or name a part of this recording in this folder.
    std::vector<pid_t> of(const std::vector<std::string>& parts, const FileId& folder,
                          const std::string& finalName) const
    {
        std::set<pid_t> found;
        for (const std::string& part : parts) {
            struct stat status = {};
            if (::stat(part.c_str(), &status) == 0) {
                const auto open = m_open.equal_range(FileId{status.st_dev, status.st_ino});
                for (auto it = open.first; it != open.second; ++it) {
                    found.insert(it->second);
                }
            }
        }
        const auto named = m_named.find(key(folder, finalName));
        if (named != m_named.end()) {
            found.insert(named->second.begin(), named->second.end());
        }
        return {found.begin(), found.end()};
    }

private:
    static std::string key(const FileId& folder, const std::string& finalName)
    {
        return std::to_string(folder.device) + ':' + std::to_string(folder.inode) + '/' + finalName;
    }

    void scanOpenFiles(pid_t pid, const std::string& base)
    {
        const std::string fds = base + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (!dir) {
            return; // gone, or not ours to look at: such a process cannot write our files either
        }
        while (const dirent* entry = ::readdir(dir)) {
            struct stat status = {};
            if (entry->d_name[0] != '.' && ::stat((fds + '/' + entry->d_name).c_str(), &status) == 0
                && S_ISREG(status.st_mode)) {
                m_open.emplace(FileId{status.st_dev, status.st_ino}, pid);
            }
        }
        ::closedir(dir);
    }

    // An FFmpeg still connecting has not opened its part yet, but names it; the folder is compared by identity,
    // so "…/./rec/" and "…/rec/" are one.
    void scanArguments(pid_t pid, const std::string& base)
    {
        const std::optional<std::string> cmdline = readBounded(base + "/cmdline", 256 * 1024);
        if (!cmdline) {
            return;
        }
        for (const std::string& argument : splitAtNul(*cmdline)) {
            const std::size_t slash = argument.rfind('/');
            const std::string file = slash == std::string::npos ? argument : argument.substr(slash + 1);
            const std::optional<WorkingFileName> part = parseWorkingFileName(file);
            if (!part || part->kind != WorkingFileName::Kind::Part) {
                continue;
            }
            std::string folder = slash == std::string::npos ? std::string() : argument.substr(0, slash + 1);
            if (folder.empty() || folder.front() != '/') {
                folder = base + "/cwd/" + folder;
            }
            struct stat status = {};
            if (::stat(folder.c_str(), &status) == 0) {
                m_named[key(FileId{status.st_dev, status.st_ino}, part->finalName)].push_back(pid);
            }
        }
    }

    std::unordered_multimap<FileId, pid_t, FileIdHash> m_open;
    std::unordered_map<std::string, std::vector<pid_t>> m_named;
};

// A joining file left by a process that no longer runs as a recorder goes. One of ours, or of a recorder that runs
// and may be joining it now, stays.
void removeJoiningLeftover(pid_t process, const std::string& path, RecoveryRound& round)
{
    struct stat status = {};
    if (process == ::getpid() || ::lstat(path.c_str(), &status) != 0) {
        return;
    }
    pid_t pid = 0;
    if (ownerOf(std::to_string(process), status.st_mtim, {}, pid) != Owner::Gone) {
        return;
    }
    if (::unlink(path.c_str()) == 0) {
        round.lines.push_back("仕上げの途中で残ったファイルを削除しました: " + path);
    }
}

std::string joinedPids(const std::vector<pid_t>& pids)
{
    std::string text;
    for (const pid_t pid : pids) {
        text += (text.empty() ? "" : ", ") + std::to_string(pid);
    }
    return text;
}

} // namespace

RecoveryRound recoverOnce(const std::string& data4, const std::function<bool()>& stopRequested,
                          const std::function<bool()>& ownRecordingRuns)
{
    RecoveryRound round;
    const auto log = [&round](const std::string& line) { round.lines.push_back(line); };
    std::string folder = data4.substr(0, data4.rfind('/') == std::string::npos ? 0 : data4.rfind('/') + 1);
    if (folder.empty()) {
        folder = "./";
    }
    struct stat folderStatus = {};
    if (::stat(folder.c_str(), &folderStatus) != 0) {
        return round;
    }
    const FileId folderId{folderStatus.st_dev, folderStatus.st_ino};

    // One pass over the folder; the parts are found by their recording's name, not by a listing per recording.
    const std::map<std::string, FoundWorkingFiles> leftovers = findWorkingFiles(folder);

    std::optional<Writers> writers;
    for (const auto& [finalName, leftover] : leftovers) {
        if (stopRequested && stopRequested()) {
            break;
        }
        for (const auto& [process, path] : leftover.joining) {
            // A join that a crash or a power cut broke off: the finished file was never named, and the next join
            // writes one of its own, so this one would take room in the folder for good.
            removeJoiningLeftover(process, path, round);
        }
        if (leftover.owner.empty()) {
            continue; // parts without an owner file are not a recording's leftovers
        }
        // Far more than an owner file holds: the rest is not read, however many fields it would make.
        timespec written = {};
        const std::optional<std::string> text = readBounded(leftover.owner, 64 * 1024, &written);
        if (!text) {
            continue;
        }
        if (text->empty() && nowSeconds() - seconds(written) < kClockSlack) {
            // Made a moment ago and not written yet: a recording is claiming its name right now.
            continue;
        }
        const OwnerRecord record = parseOwnerFile(*text);
        // The final path follows from the owner file's own name, never from what the file says.
        const std::string named = folder + finalName;
        pid_t pid = 0;
        switch (ownerOf(record.process, written, ownRecordingRuns, pid)) {
        case Owner::Us:
            continue;
        case Owner::Running:
            round.waiting.push_back({named, RecoveryRound::Waiting::Reason::RecorderRuns, {pid}});
            continue;
        case Owner::Gone:
            break;
        }
        // A recording that ended while its owner file was read has taken its working files with it; an owner
        // file written anew since belongs to a recording that has just begun. Either way, not a leftover.
        struct stat ownerNow = {};
        if (::stat(leftover.owner.c_str(), &ownerNow) != 0 || ownerNow.st_mtim.tv_sec != written.tv_sec
            || ownerNow.st_mtim.tv_nsec != written.tv_nsec) {
            continue;
        }
        if (!writers) {
            writers.emplace();
            writers->scan();
        }
        if (const std::vector<pid_t> writing = writers->of(leftover.parts, folderId, finalName); !writing.empty()) {
            round.waiting.push_back({named, RecoveryRound::Waiting::Reason::PartsWritten, writing});
            continue;
        }
        std::vector<std::string> parts;
        for (const std::string& path : leftover.parts) {
            struct stat status = {};
            if (::stat(path.c_str(), &status) == 0 && status.st_size > 0) {
                parts.push_back(path);
            } else {
                ::unlink(path.c_str());
            }
        }
        if (parts.empty()) {
            ::unlink(leftover.owner.c_str());
            log("音声のない録音途中のファイルを削除しました: " + named);
            continue;
        }
        std::vector<std::string> finishing;
        // The join takes a free name itself, _2, _3 … when the usual one is taken meanwhile.
        const FinishedRecording finished = finishRecording(
            parts, named, record.tags, [&finishing](const std::string& line) { finishing.push_back(line); });
        // The finish removed the owner file unless something stays to be saved by a later look.
        for (const FinishedRecording::File& file : finished.files) {
            log("前回中断された録音を保存しました: " + file.path + "（"
                + std::to_string(static_cast<long long>(file.seconds)) + " 秒）");
            round.saved.push_back(file.path);
        }
        if (finished.partsKept) {
            // Writing failed (a full disk, say): the next look tries again, and the log has said why once.
            round.unfinished.push_back({named, finishing});
            continue;
        }
        round.lines.insert(round.lines.end(), finishing.begin(), finishing.end());
    }
    return round;
}

std::string waitingReason(const RecoveryRound::Waiting& waiting)
{
    switch (waiting.reason) {
    case RecoveryRound::Waiting::Reason::RecorderRuns:
        return "ケルバRecorder（プロセス " + joinedPids(waiting.processes) + "）が録音中です";
    case RecoveryRound::Waiting::Reason::PartsWritten:
        return "プロセス " + joinedPids(waiting.processes) + " がまだ書き込んでいます";
    }
    return {};
}

// Everything the thread touches, so that a thread left to finish a run never touches what the core destroys.
struct BackgroundRecovery::Shared
{
    std::string data4;
    std::chrono::milliseconds lookAgainAfter;
    int stopFd = -1; // readable once a stop is requested

    std::mutex guard;
    std::condition_variable ended;
    bool done = false;
    Report report; // emptied when the owner goes
    std::function<bool()> ownRecordingRuns; // likewise

    // Once the owner has gone, whatever names us is taken for its: nothing is taken over on the way out.
    bool ownRecordingRunsNow()
    {
        std::lock_guard held(guard);
        return !ownRecordingRuns || ownRecordingRuns();
    }

    ~Shared()
    {
        if (stopFd >= 0) {
            ::close(stopFd);
        }
    }

    bool stopRequested() const
    {
        pollfd fd{stopFd, POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    }

    // Until a stop, the end of one of the processes, or the time to look again.
    void waitFor(const std::vector<pid_t>& processes) const
    {
        std::vector<pollfd> fds{{stopFd, POLLIN, 0}};
        for (const pid_t pid : processes) {
            const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
            }
            if (fds.size() > 256) {
                break; // the rest are looked at again with the hour
            }
        }
        const auto until = std::chrono::steady_clock::now() + lookAgainAfter;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            const int ready =
                ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (ready > 0 || (ready < 0 && errno != EINTR)) {
                break;
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            ::close(fds[i].fd);
        }
    }

    void run()
    {
        std::set<std::string> said; // recordings whose wait the log has told of
        std::map<std::string, std::vector<std::string>> failing; // leftovers that could not be written, and why
        while (!stopRequested()) {
            RecoveryRound round;
            try {
                round = recoverOnce(
                    data4, [this] { return stopRequested(); }, [this] { return ownRecordingRunsNow(); });
            } catch (const std::exception& e) {
                round.lines.push_back(std::string("前回中断された録音の処理で思わぬ問題が起きました: ") + e.what());
            } catch (...) {
                round.lines.push_back("前回中断された録音の処理で思わぬ問題が起きました");
            }
            std::vector<std::string> lines = round.lines;
            // A leftover that could not be written is tried again at each look, and told of once until it is
            // saved or its reason changes.
            std::map<std::string, std::vector<std::string>> failingNow;
            for (const RecoveryRound::Unfinished& unfinished : round.unfinished) {
                if (failing[unfinished.finalPath] != unfinished.lines) {
                    lines.insert(lines.end(), unfinished.lines.begin(), unfinished.lines.end());
                }
                failingNow[unfinished.finalPath] = unfinished.lines;
            }
            failing = std::move(failingNow);
            std::vector<pid_t> processes;
            std::set<std::string> waitingNow;
            for (const RecoveryRound::Waiting& waiting : round.waiting) {
                waitingNow.insert(waiting.finalPath);
                if (said.insert(waiting.finalPath).second) {
                    lines.push_back("前回中断された録音はまだ保存しません（" + waitingReason(waiting)
                                    + "。終わりしだい保存します）: " + waiting.finalPath);
                }
                processes.insert(processes.end(), waiting.processes.begin(), waiting.processes.end());
            }
            // A recording that waits again after it was saved or went is told of again.
            for (auto it = said.begin(); it != said.end();) {
                it = waitingNow.count(*it) ? std::next(it) : said.erase(it);
            }
            {
                std::lock_guard held(guard);
                if (report && !lines.empty()) {
                    report(round.saved, lines);
                }
            }
            waitFor(processes);
        }
    }
};

BackgroundRecovery::BackgroundRecovery(std::string data4, Report report, std::function<bool()> ownRecordingRuns,
                                       std::chrono::milliseconds lookAgainAfter)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->ownRecordingRuns = std::move(ownRecordingRuns);
    m_shared->data4 = std::move(data4);
    m_shared->lookAgainAfter = lookAgainAfter;
    m_shared->report = std::move(report);
    m_shared->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread([shared = m_shared] {
        shared->run();
        std::lock_guard held(shared->guard);
        shared->done = true;
        shared->ended.notify_all();
    }).detach();
}

BackgroundRecovery::~BackgroundRecovery()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_shared->stopFd, &one, sizeof one);
    std::unique_lock held(m_shared->guard);
    // Nothing is reported from now on, whether the thread ends in time or not.
    m_shared->ended.wait_for(held, std::chrono::seconds(1), [this] { return m_shared->done; });
    m_shared->report = nullptr;
    m_shared->ownRecordingRuns = nullptr;
}
