// How late the monitor loop starts a due entry: from the due moment to the start of the action, with the
// real clock and the loop exactly as the window runs it. Run by hand:
//   bench_due_latency --benchmark_counters_tabular=true

#include "recording/child_process.h"
#include "recording/recording_job.h"
#include "recording/timetable.h"
#include "settings/ini_file.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

// What a measurement times: given the run, return the moment the interesting thing started. The default is
// the action's own start; a caller can start something heavier first (a child process, say) and return when
// that has begun.
using StartProbe = std::function<Clock::time_point(const DueRun&)>;

// The window's monitor thread around one timetable.
class MonitorHarness
{
public:
    MonitorHarness()
        : m_thread([this] { loop(); })
    {
    }
    ~MonitorHarness() { stop(); }
    MonitorHarness(const MonitorHarness&) = delete;
    MonitorHarness& operator=(const MonitorHarness&) = delete;

    const Clock& clock() const { return m_clock; }
    Timetable& timetable() { return m_timetable; }

    void stop()
    {
        if (m_thread.joinable()) {
            m_running = false;
            m_timetable.wake();
            m_thread.join();
        }
    }

    // Arms one entry, waits until its action has started and returns how late that was.
    nanoseconds measureOnce(const EntrySpec& recurrence, const StartProbe& probe)
    {
        struct Shared
        {
            std::promise<nanoseconds> delay;
            std::atomic<bool> taken = false;
        };
        // Shared, not on this stack: an every-N entry may come due again before clear() below.
        auto shared = std::make_shared<Shared>();
        std::future<nanoseconds> result = shared->delay.get_future();
        m_timetable.replaceAll({recurrence}, [shared, probe](const DueRun& run) {
            const Clock::time_point started = probe(run);
            if (!shared->taken.exchange(true)) {
                shared->delay.set_value(duration_cast<nanoseconds>(started - run.due));
            }
        });
        const nanoseconds delay = result.get();
        m_timetable.clear();
        return delay;
    }

    // CPU time of the monitor thread; final once stop() has returned.
    double monitorCpuSeconds() const { return m_cpuSeconds.load(); }

private:
    void loop()
    {
        while (m_running) {
            m_timetable.runDue();
            m_timetable.waitForDue(milliseconds(200));
        }
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        m_cpuSeconds = double(cpu.tv_sec) + double(cpu.tv_nsec) / 1e9;
    }

    SystemClock m_clock;
    Timetable m_timetable{m_clock};
    std::atomic<bool> m_running = true;
    std::atomic<double> m_cpuSeconds = 0;
    std::thread m_thread;
};

void reportDelays(benchmark::State& state, std::vector<nanoseconds> delays)
{
    if (delays.empty()) {
        return;
    }
    std::sort(delays.begin(), delays.end());
    auto micros = [](nanoseconds d) { return double(d.count()) / 1e3; };
    state.counters["median_us"] = micros(delays[delays.size() / 2]);
    state.counters["p90_us"] = micros(delays[delays.size() * 9 / 10]);
    state.counters["worst_us"] = micros(delays.back());
}

void runLatency(benchmark::State& state, const std::function<EntrySpec(const Clock&)>& makeSpec,
                const StartProbe& probe)
{
    MonitorHarness harness;
    std::vector<nanoseconds> delays;
    for (auto _ : state) {
        const nanoseconds delay = harness.measureOnce(makeSpec(harness.clock()), probe);
        delays.push_back(delay);
        state.SetIterationTime(duration<double>(delay).count());
    }
    reportDelays(state, std::move(delays));
}

Clock::time_point actionStart(const DueRun&)
{
    return std::chrono::system_clock::now();
}

// Every-N entries give a sample every few tens of milliseconds; 450 ms lies beyond one 200 ms wait of the loop.
void BM_EveryEntryToActionStart(benchmark::State& state)
{
    const milliseconds ahead(state.range(0));
    auto everyAhead = [ahead](const Clock&) { return EntrySpec::every(ahead); };
    runLatency(state, everyAhead, actionStart);
}
BENCHMARK(BM_EveryEntryToActionStart)
    ->Arg(30)
    ->Arg(450)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A daily entry at the next whole second but one: the local-time path, as recordings use it.
void BM_DailyEntryToActionStart(benchmark::State& state)
{
    auto nextSecondButOne = [](const Clock& clock) {
        const std::time_t t = system_clock::to_time_t(clock.now()) + 2;
        std::tm local{};
        localtime_r(&t, &local);
        return EntrySpec::daily({local.tm_hour, local.tm_min, local.tm_sec});
    };
    runLatency(state, nextSecondButOne, actionStart);
}
BENCHMARK(BM_DailyEntryToActionStart)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Starts real child processes and notes when the start has returned, that is when the child runs.
class TimingLauncher final : public ProcessLauncher
{
public:
    Expected<std::unique_ptr<ChildProcess>, std::string> start(const std::vector<std::string>& arguments) override
    {
        Expected<std::unique_ptr<ChildProcess>, std::string> child = m_real.start(arguments);
        started = system_clock::now();
        return child;
    }

    Clock::time_point started;

private:
    PosixProcessLauncher m_real;
};

// From the due moment to a running FFmpeg: the recording job as the window runs it, with `true` standing in
// for FFmpeg so that only starting it is measured.
void BM_EveryEntryToFfmpegStart(benchmark::State& state)
{
    const Expected<IniFile, LoadError> settings = IniFile::parse(
        "[SECTION1]\nffmpegdir = true\ndata4 = /tmp/\nstreamurl = http://127.0.0.1:9/live\n", "bench.ini");
    SystemClock clock;
    TimingLauncher launcher;
    const RecordingJob job(
        settings.value(), clock, launcher, [](const std::string&) {},
        [] {
            ProgrammeFields programme;
            programme.durationMinutes = "1";
            programme.fileBase = "kelbaru-bench";
            programme.title = "bench";
            return programme;
        });
    auto everyAhead = [](const Clock&) { return EntrySpec::every(milliseconds(30)); };
    runLatency(state, everyAhead, [&](const DueRun& run) {
        job.run(run.due);
        return launcher.started;
    });
}
BENCHMARK(BM_EveryEntryToFfmpegStart)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

// CPU the monitor thread spends per second of wall time while the next entry is hours away.
void BM_IdleMonitorCpu(benchmark::State& state)
{
    double cpuSeconds = 0;
    double wallSeconds = 0;
    for (auto _ : state) {
        MonitorHarness harness;
        harness.timetable().addEvery(hours(5), [](const DueRun&) {});
        const auto start = steady_clock::now();
        std::this_thread::sleep_for(seconds(2));
        harness.stop();
        const double wall = duration<double>(steady_clock::now() - start).count();
        cpuSeconds += harness.monitorCpuSeconds();
        wallSeconds += wall;
        state.SetIterationTime(wall);
    }
    state.counters["monitor_cpu_us_per_s"] = cpuSeconds / wallSeconds * 1e6;
}
BENCHMARK(BM_IdleMonitorCpu)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
