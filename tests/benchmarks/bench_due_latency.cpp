// How punctual and how quiet the recorder core's monitor thread is, with the real clock and the core exactly as
// the window runs it. Run by hand:
//   bench_due_latency --benchmark_counters_tabular=true

#include "recording/activity_log.h"
#include "recording/child_process.h"
#include "recording/recorder_core.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono;

namespace {

// Starts real child processes and notes when the first start has returned, that is when the child runs.
class TimingLauncher final : public ProcessLauncher
{
public:
    Expected<std::unique_ptr<ChildProcess>, std::string> start(const std::vector<std::string>& arguments) override
    {
        Expected<std::unique_ptr<ChildProcess>, std::string> child = m_real.start(arguments);
        const system_clock::time_point now = system_clock::now();
        std::lock_guard lock(m_guard);
        m_started.push_back(now);
        m_changed.notify_all();
        return child;
    }

    system_clock::time_point waitForFirstStart() { return waitForStart(1); }

    // When the n-th FFmpeg (from 1) was started.
    system_clock::time_point waitForStart(std::size_t n)
    {
        std::unique_lock lock(m_guard);
        m_changed.wait(lock, [this, n] { return m_started.size() >= n; });
        return m_started[n - 1];
    }

private:
    PosixProcessLauncher m_real;
    std::mutex m_guard;
    std::condition_variable m_changed;
    std::vector<system_clock::time_point> m_started;
};

// A station whose FFmpeg is `true`, so that only starting it is measured, and `programmes` slots alike.
RecorderSettings benchSettings(const std::string& weekTable, const std::string& stime, int programmes = 1)
{
    static const std::string folder = [] {
        const std::string path = std::filesystem::temp_directory_path() / ("kelbaru-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path + "/";
    }();
    std::string text = "[SECTION1]\nffmpegdir = true\ndata4 = " + folder + "\nstreamurl = http://127.0.0.1:9/live\n";
    for (int slot = 1; slot <= programmes; ++slot) {
        const std::string n = std::to_string(slot);
        text += "[CH" + n + "]\nchannel = bench" + n + "\nback_color = x\nstime = " + stime
            + "\ndulation = 1\nfile_name = bench" + n + "\nweek_table = " + weekTable + "\nweek_comment = x\n";
    }
    return readRecorderSettings(IniFile::parse(text, "bench.ini").value());
}

// The local time of day at the whole second at least `ahead` from now, as a settings file would give it.
std::string timeOfDayIn(milliseconds ahead, system_clock::time_point* moment)
{
    const std::time_t t = system_clock::to_time_t(ceil<seconds>(system_clock::now() + ahead));
    *moment = system_clock::from_time_t(t);
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                ids.insert(entry->d_name);
            }
        }
        closedir(tasks);
    }
    return ids;
}

// How often the thread has given up its core of its own accord: each sleep that ended is one.
long voluntarySwitches(const std::string& tid)
{
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// From a daily start due at a whole second to a running FFmpeg: timetable, monitor thread, gate, recording job.
void BM_DueMomentToFfmpegRunning(benchmark::State& state)
{
    std::vector<double> delaysUs;
    std::vector<double> jobUs;
    for (auto _ : state) {
        ActivityLog log;
        // The job's "録音中です" line comes just before FFmpeg is started: what the timetable and the job take.
        std::atomic<system_clock::rep> recordingLine = 0;
        log.subscribe([&recordingLine](const LogEntry& entry) {
            const std::string& line = entry.text;
            if (line.rfind("録音中です", 0) == 0 && recordingLine == 0) {
                recordingLine = system_clock::now().time_since_epoch().count();
            }
        });
        TimingLauncher launcher;
        RecorderCore::Parts parts;
        parts.launcher = &launcher;
        system_clock::time_point due;
        RecorderCore core(benchSettings("0", timeOfDayIn(milliseconds(300), &due)), log, std::move(parts));
        core.openGate();
        core.start();
        const system_clock::time_point started = launcher.waitForFirstStart();
        const double us = duration<double, std::micro>(started - due).count();
        delaysUs.push_back(us);
        const system_clock::time_point lined{system_clock::duration(recordingLine.load())};
        jobUs.push_back(duration<double, std::micro>(lined - due).count());
        state.SetIterationTime(us / 1e6);
    }
    state.counters["median_us"] = percentile(delaysUs, 0.5);
    state.counters["p90_us"] = percentile(delaysUs, 0.9);
    state.counters["p99_us"] = percentile(delaysUs, 0.99);
    state.counters["worst_us"] = percentile(delaysUs, 1.0);
    state.counters["to_job_p99_us"] = percentile(jobUs, 0.99);
}
BENCHMARK(BM_DueMomentToFfmpegRunning)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Two reserved programmes due at the same whole second: from that second to the later of their two FFmpegs running.
// Neither start waits for the other's recording.
void BM_TwoDueAtOnceToBothFfmpegsRunning(benchmark::State& state)
{
    std::vector<double> delaysUs;
    for (auto _ : state) {
        ActivityLog log;
        TimingLauncher launcher;
        RecorderCore::Parts parts;
        parts.launcher = &launcher;
        system_clock::time_point due;
        RecorderCore core(benchSettings("0", timeOfDayIn(milliseconds(300), &due), 2), log, std::move(parts));
        core.mark(2, true);
        core.openGate();
        core.start();
        const system_clock::time_point second = launcher.waitForStart(2);
        const double us = duration<double, std::micro>(second - due).count();
        delaysUs.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    state.counters["median_us"] = percentile(delaysUs, 0.5);
    state.counters["p90_us"] = percentile(delaysUs, 0.9);
    state.counters["p99_us"] = percentile(delaysUs, 0.99);
    state.counters["worst_us"] = percentile(delaysUs, 1.0);
}
BENCHMARK(BM_TwoDueAtOnceToBothFfmpegsRunning)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Wake-ups of the monitor thread per second while the next recording is hours away: with the reservation off
// (argument 0) and on (1).
void BM_IdleMonitorWakeups(benchmark::State& state)
{
    const bool gateOpen = state.range(0) != 0;
    const seconds listen(10);
    double wakeups = 0;
    double wallSeconds = 0;
    for (auto _ : state) {
        ActivityLog log;
        system_clock::time_point due;
        const std::set<std::string> before = threadIds();
        RecorderCore core(benchSettings("0", timeOfDayIn(hours(3), &due)), log, {});
        if (gateOpen) {
            core.openGate();
        }
        core.start();
        std::this_thread::sleep_for(milliseconds(200)); // past start-up and its recovery scan
        std::string monitor;
        for (const std::string& id : threadIds()) {
            if (!before.count(id)) {
                monitor = id;
            }
        }
        const long first = voluntarySwitches(monitor);
        const auto start = steady_clock::now();
        std::this_thread::sleep_for(listen);
        const long last = voluntarySwitches(monitor);
        const double wall = duration<double>(steady_clock::now() - start).count();
        wakeups += double(last - first);
        wallSeconds += wall;
        state.SetIterationTime(wall);
    }
    state.counters["wakeups_per_s"] = wakeups / wallSeconds;
}
BENCHMARK(BM_IdleMonitorWakeups)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
