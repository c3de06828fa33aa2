// kelbaru-wake-alarm MOMENT
//
// Holds a wake alarm for the recorder: arms a timer on CLOCK_REALTIME_ALARM for MOMENT (Unix seconds, not in
// the past and at most eight days ahead), so that a machine asleep then is woken, and waits until it is killed.
// It closes its standard input, output and error once the alarm is armed; that is all the recorder hears of
// success. A refusal is one short line on standard error and a non-zero status.
//
// The package gives this file cap_wake_alarm. So it trusts nothing it is handed: one argument of digits only, no
// environment, no inherited descriptor; it opens nothing but the timer and reads nothing but the list of the
// machine's real-time clocks, and it dies with the process that started it.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

enum Status
{
    BadArgument = 2,
    NoWakingClock = 3,
    TimerRefused = 4,
};

constexpr std::int64_t longestLead = 8 * 24 * 60 * 60;
// Enough digits for any moment within the lead for centuries; more are refused before any arithmetic.
constexpr std::size_t mostDigits = 12;

[[noreturn]] void refuse(Status status, const char* what, int error = 0)
{
    if (error != 0) {
        std::fprintf(stderr, "kelbaru-wake-alarm: %s（%s）\n", what, std::strerror(error));
    } else {
        std::fprintf(stderr, "kelbaru-wake-alarm: %s\n", what);
    }
    std::exit(status);
}

// Whatever the starter left open (a pipe, a socket, a file of its own) is nothing this program may hold.
void closeInheritedDescriptors()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
#endif
    rlimit limit{};
    long last = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1048576) {
        last = static_cast<long>(limit.rlim_cur);
    }
    for (long fd = 3; fd < last; ++fd) {
        close(static_cast<int>(fd));
    }
}

// Only a real-time clock that can be set to wake the machine makes an alarm timer worth holding: without one the
// kernel still arms it (for root) and it never wakes anything.
bool machineHasWakingClock()
{
    DIR* clocks = opendir("/sys/class/rtc");
    if (!clocks) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(clocks)) {
        if (std::strncmp(entry->d_name, "rtc", 3) != 0) {
            continue;
        }
        char path[sizeof entry->d_name + sizeof "/wakealarm"];
        std::snprintf(path, sizeof path, "%s/wakealarm", entry->d_name);
        if (faccessat(dirfd(clocks), path, F_OK, 0) == 0) {
            found = true;
            break;
        }
    }
    closedir(clocks);
    return found;
}

std::int64_t momentOf(const char* text)
{
    const std::size_t length = std::strlen(text);
    if (length == 0 || std::strspn(text, "0123456789") != length) {
        refuse(BadArgument, "時刻は Unix 秒の数字で一つだけ渡してください");
    }
    if (length > mostDigits) {
        refuse(BadArgument, "その時刻は 8 日より先です");
    }
    std::int64_t moment = 0;
    for (std::size_t i = 0; i < length; ++i) {
        moment = moment * 10 + (text[i] - '0');
    }
    return moment;
}

} // namespace

int main(int argc, char** argv)
{
    closeInheritedDescriptors();
    clearenv();
    // Dies with its starter, so that no alarm outlives the recorder that wanted it; a starter already gone by now
    // (the parent is then another process) wants none either.
    const pid_t starter = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != starter) {
        refuse(TimerRefused, "起動したプログラムがもうありません");
    }
    if (argc != 2) {
        refuse(BadArgument, "時刻は Unix 秒の数字で一つだけ渡してください");
    }
    const std::int64_t moment = momentOf(argv[1]);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (moment <= now.tv_sec) {
        refuse(BadArgument, "その時刻は過ぎています");
    }
    if (moment - now.tv_sec > longestLead) {
        refuse(BadArgument, "その時刻は 8 日より先です");
    }
    if (!machineHasWakingClock()) {
        refuse(NoWakingClock, "この機械にはスリープから起こせるリアルタイムクロックがありません");
    }
    int timer = timerfd_create(CLOCK_REALTIME_ALARM, TFD_CLOEXEC);
    if (timer < 0) {
        refuse(TimerRefused, "スリープから起こすタイマーを作れません", errno);
    }
    // Started with a standard descriptor closed, the timer may have taken its number; it must not be closed below.
    if (timer <= STDERR_FILENO) {
        const int moved = fcntl(timer, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            refuse(TimerRefused, "スリープから起こすタイマーを作れません", errno);
        }
        timer = moved;
    }
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<std::time_t>(moment);
    if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
        refuse(TimerRefused, "スリープから起こすタイマーを設定できません", errno);
    }
    // The recorder takes the end of our error output, with no line before it, for "armed". Nothing is written
    // after this.
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    for (;;) {
        // After the alarm has rung there is nothing more to wait for but the end.
        std::uint64_t expirations = 0;
        if (read(timer, &expirations, sizeof expirations) < 0 && errno != EINTR) {
            pause();
        }
    }
}
