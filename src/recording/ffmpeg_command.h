#pragma once

#include "recording/tag.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The pieces of the FFmpeg command line that every part of one recording shares.
struct RecordingCommand
{
    std::vector<std::string> prefix; // the words of ffmpegdir, the executable first
    std::string url;
    std::vector<Tag> tags; // in order
    std::string finalPath;
};

// How the station's audio goes into a working file. AAC arrives in ADTS frames (raw or inside an HLS playlist's
// segments) and needs its headers turned into the MP4 form; FFmpeg refuses that filter for any other codec.
enum class AudioFilter
{
    AdtsToMp4,
    None,
};

// The arguments of one part: the words of ffmpegdir, our logging options, the input (with certificate checks for
// https, and `inputOptions` for its demuxer), `-t seconds`, the copy, the working-file options in place of -y, the
// tags, the working file.
std::vector<std::string> partArguments(const RecordingCommand& command, std::int64_t seconds, AudioFilter filter,
                                       const std::string& partPath, const std::vector<std::string>& inputOptions = {});

// What FFmpeg wrote on its stderr while it ran, read as it goes: the first timestamp of its input and its last
// lines. The text lives in an anonymous file that FFmpeg appends to; it is emptied whenever it grows large, so a
// chatty FFmpeg cannot fill memory, and the values that matter are taken out as they pass.
class FfmpegReport
{
public:
    enum class Fault
    {
        None,
        Network, // the station or the way to it; a reconnect may mend it
        Local, // the disk, the folder, the system: a reconnect mends nothing
        Certificate, // the station's https certificate could not be verified
        FilterRefused, // the ADTS filter does not fit this codec
        CodecRefused, // an MP4 file cannot hold this codec, or holds it only as an experiment
        NotAudio, // the input has no stream to copy: the address is no station's audio (a web page, a playlist)
    };

    FfmpegReport();
    ~FfmpegReport();
    FfmpegReport(const FfmpegReport&) = delete;
    FfmpegReport& operator=(const FfmpegReport&) = delete;

    // For the child's stderr; -1 when the system gave no such file (FFmpeg then writes to ours).
    int descriptor() const { return m_fd; }
    // Takes in what FFmpeg wrote since the last call.
    void update();
    // Reads text as FFmpeg would write it; for tests and for the text that update() reads.
    void take(const std::string& text);

    // The time of the input's first packet, as FFmpeg says it (the stream's own clock for HLS).
    std::optional<double> inputStart() const { return m_inputStart; }
    // FFmpeg's last error in its own words, without its level and context; empty when it named none.
    std::string reason() const;
    Fault fault() const;

private:
    void takeLine(std::string line);

    int m_fd = -1;
    std::uint64_t m_read = 0;
    std::string m_pending;
    std::optional<double> m_inputStart;
    std::vector<std::string> m_errors; // the last few, oldest first
    // FFmpeg's HLS reader rides over a station's HTTP errors and ends as if the stream had ended: the status its
    // HTTP reader warned of last is then the only word of why.
    std::string m_httpWarning;
};
