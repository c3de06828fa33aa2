#include "app/example_settings.h"

#include <filesystem>
#include <system_error>

namespace {

bool isFile(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Where a build that was not installed finds it.
std::optional<std::string> sourceCopy()
{
    if (isFile(KELBARU_SOURCE_EXAMPLE_SETTINGS)) {
        return std::string(KELBARU_SOURCE_EXAMPLE_SETTINGS);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> exampleSettingsPath(std::string_view programDirectory)
{
    // Relative to the executable, as installed: the package is built for /usr while a build is configured for
    // /usr/local, and either may be unpacked elsewhere.
    const std::filesystem::path installed =
        (std::filesystem::path(programDirectory) / KELBARU_EXAMPLE_SETTINGS).lexically_normal();
    if (isFile(installed)) {
        return installed.string();
    }
    return sourceCopy();
}

std::optional<std::string> exampleSettingsPath()
{
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return sourceCopy();
    }
    return exampleSettingsPath(program.parent_path().string());
}
