// What finishing a recording costs: joining an hour of audio from its working parts into the final .m4a
// (reading the parts, the repeated and damaged packets looked for, the index in front, tags, the written file
// read back) against a bare stream copy of the same hour by the ffmpeg executable; and the look for digital
// silence in an hour of 96 kb/s AAC against the ffmpeg executable decoding the same file to nothing. Needs
// ffmpeg in PATH. Run by hand, on one core:
//   taskset -c 0 bench_finish_recording --benchmark_counters_tabular=true

#include "recording/audio_parts.h"
#include "recording/child_process.h"
#include "recording/ffmpeg_command.h"
#include "recording/finish_recording.h"
#include "recording/working_files.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kParts = 4;
constexpr int kSeconds = 3600;

void run(std::vector<std::string> arguments)
{
    PosixProcessLauncher launcher;
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto child = launcher.start(arguments, quiet);
    ::close(quiet);
    if (!child || !child.value()->waitFor(std::nullopt)->clean()) {
        std::fprintf(stderr, "failed: %s\n", arguments.front().c_str());
        std::abort();
    }
}

// An hour of AAC made once, faster than real time, cut into working parts as a recording would leave them,
// and as one whole working file for the bare copy.
struct Hour
{
    Hour()
    {
        char pattern[] = "/tmp/bench_finish_XXXXXX";
        directory = ::mkdtemp(pattern);
        const std::string adts = directory + "/hour.aac";
        run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(kSeconds),
             "-c:a", "aac", "-b:a", "128k", "-f", "adts", adts});
        const int each = kSeconds / kParts;
        for (int i = 0; i < kParts; ++i) {
            const RecordingCommand part{{"ffmpeg", "-ss", std::to_string(i * each)}, adts, {}, {}};
            run(partArguments(part, each, AudioFilter::AdtsToMp4,
                              directory + "/kept.part" + std::to_string(i + 1) + ".mp4"));
        }
        run(partArguments(RecordingCommand{{"ffmpeg"}, adts, {}, {}}, kSeconds, AudioFilter::AdtsToMp4,
                          directory + "/whole.mp4"));
    }
    ~Hour() { fs::remove_all(directory); }

    std::string directory;
};

Hour& hour()
{
    static Hour made;
    return made;
}

// state.range(0): into how many parts the hour was cut; one is a programme without drops.
void BM_Finish(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::string dir = hour().directory;
    const std::string final = dir + "/lesson_20240506_0645.m4a";
    const WorkingFiles files(final);
    const std::vector<Tag> tags{
        {"title", "Programme A 20240506"}, {"artist", "NHK"}, {"album", "NHK"}, {"track", "06"}};
    for (auto _ : state) {
        state.PauseTiming();
        // Finishing removes the parts, so each round gets fresh links to the kept ones.
        std::vector<std::string> parts;
        for (int i = 1; i <= count; ++i) {
            parts.push_back(files.part(i));
            fs::remove(parts.back());
            fs::create_hard_link(count == 1 ? dir + "/whole.mp4" : dir + "/kept.part" + std::to_string(i) + ".mp4",
                                 parts.back());
        }
        fs::remove(final);
        state.ResumeTiming();
        const FinishedRecording finished =
            finishRecording(parts, final, tags, [](const std::string& line) { std::puts(line.c_str()); });
        if (!finished.made || !finished.seconds || *finished.seconds < kSeconds - 1) {
            state.SkipWithError("the final file is not the whole hour");
            break;
        }
    }
}
BENCHMARK(BM_Finish)->Arg(1)->Arg(kParts)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_BareCopy(benchmark::State& state)
{
    const std::string dir = hour().directory;
    for (auto _ : state) {
        run({"ffmpeg", "-v", "error", "-i", dir + "/whole.mp4", "-c", "copy", "-y", dir + "/copy.m4a"});
    }
}
BENCHMARK(BM_BareCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// An hour of a station's stereo AAC at 96 kb/s, as a final file: a tone with ten minutes of digital silence.
struct SilentHour
{
    SilentHour()
    {
        char pattern[] = "/tmp/bench_silence_XXXXXX";
        directory = ::mkdtemp(pattern);
        path = directory + "/hour.m4a";
        run({"ffmpeg",
             "-v",
             "error",
             "-f",
             "lavfi",
             "-i",
             "sine=frequency=440:sample_rate=48000:duration=1500",
             "-f",
             "lavfi",
             "-i",
             "anullsrc=r=48000:cl=stereo:d=600",
             "-f",
             "lavfi",
             "-i",
             "sine=frequency=660:sample_rate=48000:duration=1500",
             "-filter_complex",
             "[0]aformat=channel_layouts=stereo[a];[2]aformat=channel_layouts=stereo[c];[a][1][c]concat=n=3:v=0:a=1",
             "-c:a",
             "aac",
             "-b:a",
             "96k",
             "-movflags",
             "+faststart",
             path});
    }
    ~SilentHour() { fs::remove_all(directory); }

    std::string directory;
    std::string path;
};

SilentHour& silentHour()
{
    static SilentHour made;
    return made;
}

void BM_FindSilence(benchmark::State& state)
{
    const std::string path = silentHour().path;
    for (auto _ : state) {
        const Expected<SilenceScan, Failure> scan = findSilence(path);
        if (!scan || scan.value().stretches.size() != 1 || scan.value().seconds < kSeconds - 1) {
            state.SkipWithError("the ten minutes of silence were not found in the hour");
            break;
        }
    }
}
BENCHMARK(BM_FindSilence)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FfmpegDecodes(benchmark::State& state)
{
    const std::string path = silentHour().path;
    for (auto _ : state) {
        run({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
    }
}
BENCHMARK(BM_FfmpegDecodes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
