#pragma once

#include "recording/tag.h"
#include "settings/expected.h"
#include "settings/failure.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a recording's working file holds, read with FFmpeg's own libraries, and the join of several of them into
// one file. A recording FFmpeg copies the station's audio packets unchanged, so a second that a reconnect fetched
// again is the same packets, byte for byte, as the first time: that is how a join knows it.

struct AudioPacket
{
    std::uint64_t hash = 0; // of the payload
    std::int64_t duration = 0; // its own frame's length, in the part's time base
    int size = 0;
    // Stream time that went by between the packet before it and this one without audio, in the part's time base:
    // a segment the station never delivered, which FFmpeg skipped within the part.
    std::int64_t hole = 0;

    bool operator==(const AudioPacket& other) const
    {
        // Not the duration: the first packet of a file may carry a stamp that is off by a frame.
        return hash == other.hash && size == other.size;
    }
};

// The sound a part really holds. An MP4 header says two channels for any AAC (the file format's fixed field), and
// a part written before its stream's first frame came has no AAC config in that header either: the first frame
// that decodes tells, and for AAC the kind of its first channel element (one channel or a pair).
struct AudioFormat
{
    std::string codec; // FFmpeg's name for it
    int sampleRate = 0;
    int channels = 0;
    int leadElement = -1; // AAC: the syntax element id of the first channel element (0 one channel, 1 a pair)

    bool operator==(const AudioFormat& other) const
    {
        return codec == other.codec && sampleRate == other.sampleRate && channels == other.channels
            && leadElement == other.leadElement;
    }
    bool operator!=(const AudioFormat& other) const { return !(*this == other); }
    // "aac 48000 Hz 2ch" for a log line.
    std::string text() const;
};

struct AudioTail;

struct AudioPart
{
    std::string path;
    std::string codec; // FFmpeg's name for it, e.g. aac or mp3
    int timeBaseNum = 1;
    int timeBaseDen = 1;
    AudioFormat format; // as its first packets that decode say
    std::vector<AudioPacket> packets; // the first audio stream's, in file order
    std::shared_ptr<const AudioTail> tail; // the last few packets whole, for damagedTail

    // The audio packets[first, end) hold, by their frames' own lengths.
    double secondsOf(std::size_t first, std::size_t end) const;
    double seconds() const { return secondsOf(0, packets.size()); }
    // The stream time missing inside packets[first, end): the holes before each of them but the first.
    // Holes longer than `longest` seconds are left out: a jump that long is no measure of what went by.
    double holeSecondsOf(std::size_t first, std::size_t end,
                         double longest = std::numeric_limits<double>::infinity()) const;
    // The stream time before packets[index] that holds no audio; 0 for the first and for one out of range.
    double holeSecondsBefore(std::size_t index) const;
};

// Reads every audio packet of the file; one still being written yields what is complete so far. Each packet's
// duration is the length of the frame it holds, whatever the container says: a fragmented file takes a packet's
// duration from the next one's timestamp, so the packet before a hole would seem to last as long as the hole.
// A file that cannot be read fails at its path, in a sentence that names it: 「… を読めません（End of file）」, or
// 「… に音声がありません」.
Expected<AudioPart, Failure> readAudioPart(const std::string& path);

// How many packets at the end of the part do not decode: the piece of a frame that a broken connection leaves.
// Packets that decode before them are kept, whatever the decoder says about the first few (an MP3 frame may
// lean on the one before).
std::size_t damagedTail(const AudioPart& part, std::size_t end);

// Follows the head of a new part, packet by packet, against the end of what was recorded before it, to find how
// many of its first packets repeat that end: the backlog a live HLS playlist or a server's burst hands out again
// after a reconnect. The longest repeat wins. Decided as soon as no longer repeat is possible, or at the part's end.
class RepeatMatcher
{
public:
    // The packets recorded before, oldest first; only the last `window` of them are looked at: about a minute and a
    // half of AAC or MP3, more than the backlog of a live playlist. A repeat longer than that could only be a
    // stretch of digital silence, whose frames are all alike, mistaken for a repeat.
    explicit RepeatMatcher(std::vector<AudioPacket> before, std::size_t window = kWindow);

    static constexpr std::size_t kWindow = 4096;

    void feed(const AudioPacket& packet);
    // How many of the packets fed so far repeat the end of `before`; nullopt while a longer repeat is still
    // possible and more packets may come.
    std::optional<std::size_t> repeated(bool noMoreComing) const;

private:
    std::vector<AudioPacket> m_before;
    std::vector<std::size_t> m_alive; // where in m_before a repeat fed so far may start
    std::optional<std::size_t> m_longestWhole; // the longest repeat that reached the end of m_before
    std::size_t m_fed = 0;
};

// repeatedHead for two parts read whole: how many packets at the head of `later` repeat the end of
// earlier[0, earlierEnd); none between parts of two formats. nullopt while `later` is still being written and a
// longer repeat is possible.
std::optional<std::size_t> repeatedHead(const AudioPart& earlier, std::size_t earlierEnd, const AudioPart& later,
                                        bool laterComplete);

// The parts of a recording in runs, in order, each run of one real format: what can be joined into one file. A
// part that cannot be opened, or holds no audio stream, is in `skipped`; one whose header is whole but holds no
// packet yet is in neither, having nothing to lose. Each skipped part's failure has the part's path as its place.
struct JoinPlan
{
    struct Run
    {
        AudioFormat format;
        std::vector<std::string> parts;
    };
    std::vector<Run> runs;
    std::vector<Failure> skipped;
};

// Reads the head of each part (a few packets), not the whole of it.
JoinPlan planJoin(const std::vector<std::string>& parts);

struct JoinedAudio
{
    double seconds = 0; // audio in the written file
    std::size_t packets = 0;
    std::size_t repeated = 0; // packets left out because the part before had them
    std::size_t damaged = 0; // packets left out at the ends of parts because they do not decode
    std::vector<Failure> skipped; // parts left out because they could not be opened, each at its path
};

// Why a join wrote nothing. `writing`: the output could not be written (a full disk, a name taken), which another
// try may get past, and the sentence is 「録音ファイルを仕上げられませんでした（…）」 for the output; otherwise the
// parts themselves hold nothing to join, and the sentence says what is wrong with which.
struct JoinFailure
{
    Failure failure;
    bool writing = false;
};

// Writes the parts, in order, as one MP4 file (index in front) with the given tags: a part's head
// that repeats what was written before it is left out, and so are packets at either end of a part that do not
// decode; timestamps run on without a gap or an overlap, each packet as long as its own frame, so a hole inside a
// part takes no time in the file; at most `limitSeconds` of audio when given. One pass over each part. A part that
// cannot be opened is left out and named in `skipped`; parts of another real format than the first part's are
// refused (planJoin splits them into runs first). The output path must not exist yet: it is created, never
// replaced. On failure nothing stays there.
// `repeatedHeads` names parts whose first packets are known to repeat what came before though their bytes differ
// (the same seconds from another variant of an HLS station, told by the station's clock): that many are left out
// as well, or the repeat the packets show when it is longer.
Expected<JoinedAudio, JoinFailure> joinAudio(const std::vector<std::string>& parts, const std::string& output,
                                             const std::vector<Tag>& tags,
                                             std::optional<double> limitSeconds = std::nullopt,
                                             const std::map<std::string, std::size_t>& repeatedHeads = {});

// A stretch of a file's audio that holds digital silence, in seconds from the file's start.
struct SilentStretch
{
    double start = 0;
    double end = 0;

    double seconds() const { return end - start; }
};

struct SilenceScan
{
    double seconds = 0; // audio decoded
    std::vector<SilentStretch> stretches; // in order

    double silentSeconds() const;
};

// A station's failover may send digital silence as healthy packets: every decoded sample of every channel within
// a hair of zero (below 1e-4 of full scale), which no programme's pause, breath or hiss ever is. Decodes the file's
// first audio stream once, nothing converted or copied, and finds the stretches of at least `shortest` seconds.
// A file it cannot read fails as readAudioPart's does.
Expected<SilenceScan, Failure> findSilence(const std::string& path, double shortest = 30);
