#include "recording/ffmpeg_command.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The system's trusted authorities, as Debian keeps them.
constexpr const char* kCertificateStore = "/etc/ssl/certs/ca-certificates.crt";
// Emptied beyond this; the lines that matter are taken out as they pass.
constexpr std::uint64_t kReportLimit = 256 * 1024;
constexpr std::size_t kErrorsKept = 16;
// Seconds. Within one connection a stream can skip no more than a stall lasts before the part is ended (half a
// minute) and a playlist's backlog: five minutes is ample. A longer jump forward is a station that set its clock
// anew (an encoder restarted), which FFmpeg closes up, as it does every jump back: left open, FFmpeg would take it
// for the end of the part's seconds and stop.
constexpr const char* kLongestJump = "300";

bool startsWith(std::string_view text, std::string_view start)
{
    return text.substr(0, start.size()) == start;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// Lines FFmpeg adds after the one that says what went wrong.
bool saysNothing(std::string_view line)
{
    return line.empty() || startsWith(line, "Error initializing output stream")
        || startsWith(line, "Error initializing bitstream filter") || startsWith(line, "Conversion failed")
        || startsWith(line, "Could not write header for output file");
}

} // namespace

std::vector<std::string> partArguments(const RecordingCommand& command, std::int64_t seconds, AudioFilter filter,
                                       const std::string& partPath, const std::vector<std::string>& inputOptions)
{
    std::vector<std::string> arguments = command.prefix;
    // Our own options come after the user's, so that ours count: the report needs each line's level.
    arguments.insert(arguments.end(), {"-hide_banner", "-nostats", "-loglevel", "level+info"});
    if (startsWith(command.url, "https://")) {
        // FFmpeg trusts any certificate unless told otherwise.
        arguments.insert(arguments.end(), {"-tls_verify", "1"});
        if (::access(kCertificateStore, R_OK) == 0) {
            arguments.insert(arguments.end(), {"-ca_file", kCertificateStore});
        }
    }
    // A jump of a live stream's timestamps is the audio it skipped (a playlist that stood still and then jumped to
    // its live end): FFmpeg would close up a jump longer than ten seconds, and with it the only trace of the
    // seconds missing. A jump back is still closed up.
    arguments.insert(arguments.end(), {"-dts_delta_threshold", kLongestJump});
    arguments.insert(arguments.end(), inputOptions.begin(), inputOptions.end());
    arguments.insert(arguments.end(), {"-i", command.url, "-t", std::to_string(seconds), "-acodec", "copy"});
    if (filter == AudioFilter::AdtsToMp4) {
        arguments.insert(arguments.end(), {"-bsf:a", "aac_adtstoasc"});
    }
    // Fragments of about a second, each flushed as it is written: a crash loses at most the last one. The mp4
    // muxer, not the one a .m4a name would pick, because it also holds MP3.
    arguments.insert(arguments.end(), {"-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                                       "-frag_duration", "1000000", "-flush_packets", "1", "-n"});
    for (const Tag& tag : command.tags) {
        arguments.insert(arguments.end(), {"-metadata", tag.text()});
    }
    arguments.push_back(partPath);
    return arguments;
}

FfmpegReport::FfmpegReport()
    : m_fd(::memfd_create("ffmpeg-report", MFD_CLOEXEC))
{
    if (m_fd >= 0) {
        // FFmpeg's writes land at the end even after the file has been emptied.
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_APPEND);
    }
}

FfmpegReport::~FfmpegReport()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void FfmpegReport::update()
{
    if (m_fd < 0) {
        return;
    }
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
        const ssize_t got = ::pread(m_fd, buffer.data(), buffer.size(), static_cast<off_t>(m_read));
        if (got <= 0) {
            break;
        }
        m_read += static_cast<std::uint64_t>(got);
        take(std::string(buffer.data(), static_cast<std::size_t>(got)));
    }
    if (m_read > kReportLimit && ::ftruncate(m_fd, 0) == 0) {
        m_read = 0;
    }
}

void FfmpegReport::take(const std::string& text)
{
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            takeLine(std::move(m_pending));
            m_pending.clear();
        } else if (m_pending.size() < 4096) {
            m_pending += c;
        }
    }
}

void FfmpegReport::takeLine(std::string line)
{
    // "[tcp @ 0x55…] [error] Connection refused": the context, then the level.
    if (startsWith(line, "[") && contains(line, " @ 0x")) {
        const std::string::size_type close = line.find("] ");
        line.erase(0, close == std::string::npos ? line.size() : close + 2);
    }
    if (startsWith(line, "[info] ")) {
        const std::string::size_type at = line.find(", start: ");
        if (!m_inputStart && startsWith(line, "[info]   Duration: ") && at != std::string::npos) {
            const char* begin = line.c_str() + at + 9;
            char* end = nullptr;
            const double start = std::strtod(begin, &end);
            if (end != begin) {
                m_inputStart = start;
            }
        }
        return;
    }
    if (startsWith(line, "[warning] HTTP error ")) {
        m_httpWarning = line.substr(10);
        m_httpWarning.erase(m_httpWarning.find_last_not_of(' ') + 1);
        return;
    }
    for (const char* level : {"[error] ", "[fatal] ", "[panic] "}) {
        if (startsWith(line, level)) {
            std::string error = line.substr(std::string_view(level).size());
            // FFmpeg ends some errors with blanks, and writes empty ones.
            error.erase(error.find_last_not_of(' ') + 1);
            if (error.empty()) {
                return;
            }
            m_errors.push_back(std::move(error));
            if (m_errors.size() > kErrorsKept) {
                m_errors.erase(m_errors.begin());
            }
            return;
        }
    }
}

std::string FfmpegReport::reason() const
{
    const auto telling = std::find_if(m_errors.rbegin(), m_errors.rend(),
                                      [](const std::string& line) { return !saysNothing(line); });
    return telling == m_errors.rend() ? m_httpWarning : *telling;
}

FfmpegReport::Fault FfmpegReport::fault() const
{
    if (m_errors.empty()) {
        return Fault::None;
    }
    for (const std::string& line : m_errors) {
        if (contains(line, "is not supported by the bitstream filter")) {
            return Fault::FilterRefused;
        }
        // FFmpeg stores some codecs in MP4 only when told to take the risk (FLAC, Opus in older versions).
        if (contains(line, "Could not find tag for codec") || contains(line, "not currently supported in container")
            || contains(line, "support is experimental") || contains(line, "Experimental feature")) {
            return Fault::CodecRefused;
        }
        if (contains(line, "does not contain any stream")) {
            return Fault::NotAudio;
        }
        if (contains(line, "certificate") || contains(line, "Certificate")) {
            return Fault::Certificate;
        }
    }
    // The station's address in a line means the station's side; the same words about a file are ours.
    static constexpr std::array<std::string_view, 7> kLocal{
        "No space left on device", "Read-only file system", "Permission denied", "Disk quota exceeded",
        "No such file or directory", "Is a directory", "Too many open files"};
    for (const std::string& line : m_errors) {
        if (contains(line, "://")) {
            continue;
        }
        for (const std::string_view local : kLocal) {
            if (contains(line, local)) {
                return Fault::Local;
            }
        }
    }
    return Fault::Network;
}
