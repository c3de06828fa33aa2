// How the settings reader grows with the file: loading, fetching every value (what --dump-json does) and the
// checks the checker and the window run at start-up, on generated files of 10,000 and 100,000 keys. Run by hand:
//   bench_settings_reader --benchmark_counters_tabular=true

#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "settings/settings_check.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <unistd.h>

namespace {

// keys: how many extra keys; spread: 0 puts them all into CH1, otherwise into sections of that many keys;
// references: whether CH1's comment refers to nearly every one of them, as a value built by %(…)s would.
struct Layout
{
    int keys = 0;
    int spread = 0;
    bool references = false;

    auto tied() const { return std::tie(keys, spread, references); }
    bool operator<(const Layout& other) const { return tied() < other.tied(); }
};

Layout layoutOf(const benchmark::State& state)
{
    return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0};
}

std::string generate(const Layout& layout)
{
    std::string text = "[SECTION1]\nffmpegdir = true\ndata4 = " + std::filesystem::temp_directory_path().string()
        + "/\nstreamurl = http://127.0.0.1:9/live\n";
    for (int slot = 1; slot <= settings_check::slotCount; ++slot) {
        const std::string n = std::to_string(slot);
        text += "[CH" + n + "]\nchannel = 番組" + n + "\nback_color = background-color: #fff\nstime = 06:45\n"
            + "dulation = 15\nfile_name = f" + n + "\nweek_table = 1\n";
        if (slot != 1) {
            text += "week_comment = 説明\n";
            continue;
        }
        text += "week_comment = ";
        // Every reference is one step of the reader's expansion bound, so stay just below it.
        const int references = layout.references ? layout.keys - layout.keys / 100 : 0;
        for (int i = 0; i < references; ++i) {
            text += "%(k" + std::to_string(i) + ")s";
        }
        text += "\n";
        if (layout.spread == 0) {
            for (int i = 0; i < layout.keys; ++i) {
                text += "k" + std::to_string(i) + " = 値" + std::to_string(i) + "\n";
            }
        }
    }
    if (layout.spread > 0) {
        for (int i = 0; i < layout.keys; ++i) {
            if (i % layout.spread == 0) {
                text += "[BULK" + std::to_string(i / layout.spread) + "]\n";
            }
            text += "k" + std::to_string(i) + " = 値" + std::to_string(i) + "\n";
        }
    }
    return text;
}

// One file per layout, written once and removed at exit.
class Files
{
public:
    ~Files()
    {
        for (const auto& [layout, path] : m_paths) {
            std::remove(path.c_str());
        }
    }

    const std::string& path(const Layout& layout)
    {
        auto it = m_paths.find(layout);
        if (it == m_paths.end()) {
            const std::string path =
                (std::filesystem::temp_directory_path()
                 / ("bench_settings_" + std::to_string(::getpid()) + "_" + std::to_string(m_paths.size()) + ".ini"))
                    .string();
            std::ofstream(path, std::ios::binary) << generate(layout);
            it = m_paths.emplace(layout, path).first;
        }
        return it->second;
    }

private:
    std::map<Layout, std::string> m_paths;
};

Files files;

IniFile loadOrSkip(benchmark::State& state, const std::string& path)
{
    Expected<IniFile, Failure> loaded = IniFile::load(path);
    if (!loaded) {
        state.SkipWithError(loaded.error().text.c_str());
        return {};
    }
    return std::move(loaded).value();
}

void setCounters(benchmark::State& state, const std::string& path)
{
    state.counters["keys"] = static_cast<double>(state.range(0));
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

void BM_Load(benchmark::State& state)
{
    const std::string& path = files.path(layoutOf(state));
    for (auto _ : state) {
        IniFile ini = loadOrSkip(state, path);
        benchmark::DoNotOptimize(ini);
    }
    setCounters(state, path);
}

// Every section's keys and values, as kelbaru-check --dump-json prints them.
void BM_FetchEveryValue(benchmark::State& state)
{
    const std::string& path = files.path(layoutOf(state));
    const IniFile ini = loadOrSkip(state, path);
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const std::string& section : ini.sections()) {
            for (const std::string& key : ini.keys(section)) {
                const Expected<std::string, Failure> value = ini.get(section, key);
                bytes += value ? value.value().size() : 0;
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
    setCounters(state, path);
}

// What the checker and the window's start-up warnings run.
void BM_CheckAll(benchmark::State& state)
{
    const std::string& path = files.path(layoutOf(state));
    const IniFile ini = loadOrSkip(state, path);
    for (auto _ : state) {
        const std::vector<settings_check::Finding> findings = readRecorderSettings(ini).findings;
        benchmark::DoNotOptimize(findings);
    }
    setCounters(state, path);
}

void layouts(benchmark::internal::Benchmark* bench)
{
    bench->ArgNames({"keys", "spread", "refs"});
    for (const int keys : {10000, 100000}) {
        bench->Args({keys, 0, 0});
        bench->Args({keys, 10, 0});
        bench->Args({keys, 0, 1});
    }
    bench->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_Load)->Apply(layouts);
BENCHMARK(BM_FetchEveryValue)->Apply(layouts);
BENCHMARK(BM_CheckAll)->Apply(layouts);

BENCHMARK_MAIN();
