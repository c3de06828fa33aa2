#include "recording/audio_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

// The libraries' own console messages would only repeat, without context, what our answers say.
void quietLibraries()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string libraryReason(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// The joined file could not be written at `output`, for the libraries' or the system's reason.
Failure notWritten(const std::string& output, std::string_view reason)
{
    return {withReason("録音ファイルを仕上げられませんでした", reason), output};
}

// Eight bytes at a time: every packet of an hour's recording passes through here.
std::uint64_t payloadHash(const std::uint8_t* data, int size)
{
    constexpr std::uint64_t kPrime = 1099511628211ull;
    std::uint64_t hash = 14695981039346656037ull ^ static_cast<std::uint64_t>(size);
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        hash = (hash ^ word) * kPrime;
        hash ^= hash >> 29;
    }
    for (; i < size; ++i) {
        hash = (hash ^ data[i]) * kPrime;
    }
    return hash;
}

struct InputCloser
{
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFree
{
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

struct CodecFree
{
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};

struct OutputFree
{
    void operator()(AVFormatContext* context) const
    {
        if (context->pb) {
            avio_closep(&context->pb);
        }
        avformat_free_context(context);
    }
};
using Output = std::unique_ptr<AVFormatContext, OutputFree>;

// An opened part and its audio stream.
struct OpenedPart
{
    Input input;
    int stream = -1;

    AVStream* audio() const { return input->streams[stream]; }
};

Expected<OpenedPart, Failure> openPart(const std::string& path)
{
    quietLibraries();
    AVFormatContext* raw = nullptr;
    if (const int error = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); error < 0) {
        return Failure{withReason(path + " を読めません", libraryReason(error)), path};
    }
    OpenedPart part{Input(raw), -1};
    part.stream = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (part.stream < 0) {
        return Failure{path + " に音声がありません", path};
    }
    return part;
}

struct FrameFree
{
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

using Decoder = std::unique_ptr<AVCodecContext, CodecFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// A decoder opened as a player opens the stream, with `flags2` of AV_CODEC_FLAG2_*; null when the libraries have
// none for it.
Decoder openDecoder(const AVCodecParameters& parameters, int flags2 = 0)
{
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (!codec) {
        return nullptr;
    }
    Decoder decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), &parameters) < 0) {
        return nullptr;
    }
    decoder->flags2 |= flags2;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        return nullptr;
    }
    return decoder;
}

// How many packets the decoder is shown to learn a frame's length: an MP3 frame that leans on the ones before the
// first may not decode, the next ones do.
constexpr std::size_t kLearningPackets = 8;

// How long one frame of the stream plays, in the stream's time base, as its decoder makes it of the first packets:
// every frame of AAC or MP3 holds as many samples (1024, 1152) as the first. Samples trimmed off the first frame for
// the encoder's delay still count, as the stream's timestamps count them. 0 when it cannot tell.
std::int64_t frameLength(const AVStream& stream, const std::deque<Packet>& packets)
{
    const AVCodecParameters& parameters = *stream.codecpar;
    int samples = 0;
    int rate = 0;
    const Decoder decoder = openDecoder(parameters, AV_CODEC_FLAG2_SKIP_MANUAL);
    const Frame frame(av_frame_alloc());
    if (decoder && frame) {
        for (const Packet& packet : packets) {
            if (avcodec_send_packet(decoder.get(), packet.get()) < 0) {
                continue;
            }
            while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
                if (frame->nb_samples > samples && frame->sample_rate > 0) {
                    samples = frame->nb_samples;
                    rate = frame->sample_rate;
                }
                av_frame_unref(frame.get());
            }
        }
    }
    if (samples <= 0 && parameters.frame_size > 0 && parameters.sample_rate > 0) {
        samples = parameters.frame_size;
        rate = parameters.sample_rate;
    }
    if (samples <= 0) {
        return 0;
    }
    return av_rescale_q(samples, AVRational{1, rate}, stream.time_base);
}

// Reads the part's audio packets in order and hands each whole one to `take` (which may keep it) with its index and
// its duration set to its own frame's length, its timestamps as the part has them; stops at the first that was cut
// short (the end of a file still being written, or of one whose writer was killed), or when `take` says so.
template <typename Take>
void forEachPacket(const OpenedPart& part, Take take)
{
    Packet packet(av_packet_alloc());
    std::deque<Packet> pending;
    std::optional<std::int64_t> frame;
    std::int64_t lastDuration = 0;
    std::size_t index = 0;
    bool more = true;
    const auto deliverFront = [&] {
        if (!frame) {
            frame = frameLength(*part.audio(), pending);
        }
        AVPacket* front = pending.front().get();
        if (*frame > 0) {
            front->duration = *frame;
        } else if (front->duration <= 0) {
            // A codec the decoder cannot tell: the step to the next packet, as the container has it. A frame that
            // began before the stream's zero is stamped 0 and the next one 1: such a first step is no frame's
            // length, so it gets the one after it.
            const bool next = pending.size() > 1 && front->dts != AV_NOPTS_VALUE && pending[1]->dts != AV_NOPTS_VALUE
                && pending[1]->dts > front->dts;
            front->duration = next ? pending[1]->dts - front->dts : lastDuration;
            if (index == 0 && pending.size() > 2 && pending[2]->dts > pending[1]->dts) {
                const std::int64_t step = pending[2]->dts - pending[1]->dts;
                if (front->duration < step / 2) {
                    front->duration = step;
                }
            }
        }
        lastDuration = front->duration;
        Packet delivered = std::move(pending.front());
        pending.pop_front();
        more = take(index++, delivered);
    };
    while (more && av_read_frame(part.input.get(), packet.get()) >= 0) {
        if (packet->stream_index != part.stream) {
            av_packet_unref(packet.get());
            continue;
        }
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {
            av_packet_unref(packet.get());
            break;
        }
        Packet taken(av_packet_alloc());
        av_packet_move_ref(taken.get(), packet.get());
        pending.push_back(std::move(taken));
        // The first packet waits until the decoder has seen enough to tell a frame's length, the others for one.
        if (pending.size() > (index == 0 ? kLearningPackets - 1 : 1u)) {
            deliverFront();
        }
    }
    while (more && !pending.empty()) {
        deliverFront();
    }
}

// Finds the holes of a part by its timestamps against the audio it holds: each frame takes the stream on by its own
// length, and a timestamp well beyond where the frames before it reach is a hole. Packets stamped closer together
// than their frames last are made good by a later step rather than taken for a hole: FFmpeg stamps the first frames
// of a stream's first MPEG-TS packet one frame late and catches up at the next. A step within half a frame is the
// timestamps' own rounding, and a step back is no hole.
class HoleFinder
{
public:
    // The stream time missing just before a packet stamped `dts` whose frame lasts `duration`.
    std::int64_t before(std::int64_t dts, std::int64_t duration)
    {
        if (dts == AV_NOPTS_VALUE || duration <= 0) {
            m_reach = AV_NOPTS_VALUE;
            return 0;
        }
        std::int64_t hole = 0;
        std::int64_t from = dts;
        if (m_reach != AV_NOPTS_VALUE) {
            if (dts - m_reach > duration / 2) {
                hole = dts - m_reach;
            } else {
                // Ahead of the timestamps by a few frames at most: a clock that runs slow is no audio to spare.
                from = std::min(std::max(m_reach, dts), dts + kLeadFrames * duration);
            }
        }
        m_reach = from + duration;
        return hole;
    }

private:
    static constexpr std::int64_t kLeadFrames = 2;
    std::int64_t m_reach = AV_NOPTS_VALUE; // where the frames so far take the stream
};

// Enough frames before the end for a decoder to find its feet.
constexpr std::size_t kTailPackets = 8;
// As many at the start: a connection that began inside a frame leaves a few pieces of frames there.
constexpr std::size_t kHeadPackets = 8;

} // namespace

struct AudioTail
{
    struct ParametersFree
    {
        void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
    };

    std::unique_ptr<AVCodecParameters, ParametersFree> parameters{avcodec_parameters_alloc()};
    std::size_t first = 0; // index of packets.front()
    std::deque<Packet> packets;
};

namespace {

bool sameAudio(const AVCodecParameters& a, const AVCodecParameters& b)
{
    return a.codec_id == b.codec_id && a.sample_rate == b.sample_rate
        && a.ch_layout.nb_channels == b.ch_layout.nb_channels;
}

AudioPacket describe(const AVPacket& packet)
{
    return {payloadHash(packet.data, packet.size), packet.duration, packet.size, 0};
}

// Whether the decoder takes the packet and gives what it makes without an error; `frame` holds the last frame.
bool decodes(AVCodecContext* decoder, AVPacket* packet, AVFrame* frame, bool* madeFrame = nullptr)
{
    bool good = avcodec_send_packet(decoder, packet) >= 0;
    for (;;) {
        const int received = avcodec_receive_frame(decoder, frame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            break;
        }
        if (received < 0) {
            good = false;
            break;
        }
        if (madeFrame) {
            *madeFrame = true;
        }
    }
    return good;
}

// The id of the first channel element of a raw AAC frame (0 one channel, 1 a pair, 2 coupling, 3 LFE), past the
// fill and data elements an encoder may put first; -1 when the frame does not say within its bytes. The public
// libraries keep this to the decoder, which without the stream's AAC config plays one channel as two, so a frame of
// a mono station looks like a stereo one from outside; the element's three bits do not.
int aacLeadElement(const std::uint8_t* data, int size)
{
    std::size_t bit = 0;
    const std::size_t bits = size > 0 ? static_cast<std::size_t>(size) * 8 : 0;
    const auto read = [&](int count) -> std::optional<unsigned> {
        if (bit + static_cast<std::size_t>(count) > bits) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (int i = 0; i < count; ++i, ++bit) {
            value = (value << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        return value;
    };
    constexpr unsigned kData = 4;
    constexpr unsigned kFill = 6;
    for (int element = 0; element < 16; ++element) {
        const auto id = read(3);
        if (!id) {
            return -1;
        }
        if (*id <= 3) {
            return static_cast<int>(*id);
        }
        std::size_t bytes = 0;
        if (*id == kFill) {
            const auto count = read(4);
            const auto more = count && *count == 15 ? read(8) : std::optional<unsigned>(0);
            if (!count || !more) {
                return -1;
            }
            bytes = *count == 15 ? 15 + *more - 1 : *count;
        } else if (*id == kData) {
            const auto tag = read(4);
            const auto align = read(1);
            const auto count = read(8);
            const auto more = count && *count == 255 ? read(8) : std::optional<unsigned>(0);
            if (!tag || !align || !count || !more) {
                return -1;
            }
            bytes = *count + *more;
            if (*align) {
                bit = (bit + 7) / 8 * 8;
            }
        } else {
            return -1; // a program config or the end: nothing to tell by
        }
        bit += bytes * 8;
    }
    return -1;
}

// What the first packets of a part say.
struct HeadCheck
{
    std::size_t damaged = 0; // packets at the start to leave out
    bool decodable = true; // false: a decoder opened, and none of the packets decoded
    AudioFormat format;
};

// The packets at the start that do not decode, up to the last one that is followed by one that does: a
// connection that began at bytes that look like a frame header inside a frame hands out pieces of frames
// until it finds its step. What fails at the very end is the tail's to judge. The format is that of the first
// packet kept.
HeadCheck checkHead(const AVCodecParameters& parameters, const std::vector<AVPacket*>& packets)
{
    HeadCheck head;
    head.format.codec = avcodec_get_name(parameters.codec_id);
    head.format.sampleRate = parameters.sample_rate;
    head.format.channels = parameters.ch_layout.nb_channels;
    const Decoder decoder = openDecoder(parameters);
    const Frame frame(av_frame_alloc());
    if (!decoder || !frame || packets.empty()) {
        return head;
    }
    std::vector<bool> good;
    std::vector<std::pair<int, int>> made(packets.size(), {0, 0});
    for (std::size_t i = 0; i < packets.size(); ++i) {
        bool madeFrame = false;
        good.push_back(decodes(decoder.get(), packets[i], frame.get(), &madeFrame));
        if (madeFrame) {
            made[i] = {frame->sample_rate, frame->ch_layout.nb_channels};
        }
    }
    const auto firstGood = std::find(good.begin(), good.end(), true);
    if (firstGood == good.end()) {
        head.decodable = false;
        return head;
    }
    const auto lastGood = std::find(good.rbegin(), good.rend(), true);
    const auto lastBadBefore = std::find(lastGood, good.rend(), false);
    head.damaged = lastBadBefore == good.rend() ? 0 : static_cast<std::size_t>(good.rend() - lastBadBefore);
    // The format from the first kept packet that made a frame: a decoder may hold the first one back.
    for (std::size_t i = head.damaged; i < packets.size(); ++i) {
        if (good[i] && made[i].first > 0) {
            head.format.sampleRate = made[i].first;
            head.format.channels = made[i].second;
            break;
        }
    }
    if (parameters.codec_id == AV_CODEC_ID_AAC) {
        head.format.leadElement = aacLeadElement(packets[head.damaged]->data, packets[head.damaged]->size);
    }
    return head;
}

// How many of the last packets do not decode, the ones before them decoding. Packets that do not decode before
// the last good one stay: an MP3 frame may lean on frames before the first one given here.
std::size_t undecodableTail(const AVCodecParameters& parameters, const std::vector<AVPacket*>& packets)
{
    const Decoder decoder = openDecoder(parameters);
    const Frame frame(av_frame_alloc());
    if (!decoder || !frame || packets.empty()) {
        return 0;
    }
    std::vector<bool> good;
    for (AVPacket* packet : packets) {
        good.push_back(decodes(decoder.get(), packet, frame.get()));
    }
    const auto lastGood = std::find(good.rbegin(), good.rend(), true);
    if (lastGood == good.rend()) {
        // Nothing decoded at all: not a damaged end but a decoder that cannot tell.
        return 0;
    }
    return static_cast<std::size_t>(lastGood - good.rbegin());
}

} // namespace

double AudioPart::secondsOf(std::size_t first, std::size_t end) const
{
    std::int64_t total = 0;
    for (std::size_t i = first; i < end && i < packets.size(); ++i) {
        total += packets[i].duration;
    }
    return static_cast<double>(total) * timeBaseNum / timeBaseDen;
}

double AudioPart::holeSecondsOf(std::size_t first, std::size_t end, double longest) const
{
    std::int64_t total = 0;
    for (std::size_t i = first + 1; i < end && i < packets.size(); ++i) {
        if (holeSecondsBefore(i) <= longest) {
            total += packets[i].hole;
        }
    }
    return static_cast<double>(total) * timeBaseNum / timeBaseDen;
}

double AudioPart::holeSecondsBefore(std::size_t index) const
{
    if (index >= packets.size()) {
        return 0;
    }
    return static_cast<double>(packets[index].hole) * timeBaseNum / timeBaseDen;
}

Expected<AudioPart, Failure> readAudioPart(const std::string& path)
{
    auto opened = openPart(path);
    if (!opened) {
        return opened.error();
    }
    const AVStream* audio = opened.value().audio();
    AudioPart part;
    part.path = path;
    part.codec = avcodec_get_name(audio->codecpar->codec_id);
    part.timeBaseNum = audio->time_base.num;
    part.timeBaseDen = audio->time_base.den;
    auto tail = std::make_shared<AudioTail>();
    avcodec_parameters_copy(tail->parameters.get(), audio->codecpar);
    std::vector<Packet> head;
    HoleFinder holes;
    forEachPacket(opened.value(), [&](std::size_t index, Packet& packet) {
        part.packets.push_back(describe(*packet));
        part.packets.back().hole = holes.before(packet->dts, packet->duration);
        if (head.size() < kHeadPackets) {
            head.emplace_back(av_packet_clone(packet.get()));
        }
        tail->packets.push_back(std::move(packet));
        if (tail->packets.size() > kTailPackets) {
            tail->packets.pop_front();
        }
        tail->first = index + 1 - tail->packets.size();
        return true;
    });
    part.tail = std::move(tail);
    std::vector<AVPacket*> first;
    for (const Packet& packet : head) {
        if (packet) {
            first.push_back(packet.get());
        }
    }
    part.format = checkHead(*audio->codecpar, first).format;
    return part;
}

std::size_t damagedTail(const AudioPart& part, std::size_t end)
{
    end = std::min(end, part.packets.size());
    if (end == 0 || !part.tail || part.tail->packets.empty() || part.tail->first >= end) {
        return 0;
    }
    std::vector<AVPacket*> packets;
    for (std::size_t index = part.tail->first; index < end; ++index) {
        packets.push_back(part.tail->packets[index - part.tail->first].get());
    }
    return undecodableTail(*part.tail->parameters, packets);
}

RepeatMatcher::RepeatMatcher(std::vector<AudioPacket> before, std::size_t window)
    : m_before(std::move(before))
{
    if (m_before.size() > window) {
        m_before.erase(m_before.begin(), m_before.end() - static_cast<std::ptrdiff_t>(window));
    }
}

void RepeatMatcher::feed(const AudioPacket& packet)
{
    const std::size_t n = m_before.size();
    if (m_fed == 0) {
        for (std::size_t s = 0; s < n; ++s) {
            if (m_before[s] == packet) {
                m_alive.push_back(s);
            }
        }

    } else {
        std::erase_if(m_alive, [&](std::size_t s) { return !(m_before[s + m_fed] == packet); });
    }
    ++m_fed;
    std::erase_if(m_alive, [&](std::size_t s) {
        if (s + m_fed < n) {
            return false;
        }
        m_longestWhole = std::max(m_longestWhole.value_or(0), n - s);
        return true;
    });
}

std::optional<std::size_t> RepeatMatcher::repeated(bool noMoreComing) const
{
    if (m_alive.empty()) {
        return m_longestWhole.value_or(0);
    }
    // Everything fed so far repeats what was recorded; only what comes next can tell how much more.
    if (noMoreComing) {
        return m_fed;
    }
    return std::nullopt;
}

std::optional<std::size_t> repeatedHead(const AudioPart& earlier, std::size_t earlierEnd, const AudioPart& later,
                                        bool laterComplete)
{
    if (earlier.codec != later.codec || earlier.format != later.format
        || static_cast<std::int64_t>(earlier.timeBaseNum) * later.timeBaseDen
            != static_cast<std::int64_t>(later.timeBaseNum) * earlier.timeBaseDen) {
        return std::size_t{0};
    }
    const std::size_t end = std::min(earlierEnd, earlier.packets.size());
    RepeatMatcher matcher(std::vector<AudioPacket>(earlier.packets.begin(),
                                                   earlier.packets.begin() + static_cast<std::ptrdiff_t>(end)));
    for (const AudioPacket& packet : later.packets) {
        matcher.feed(packet);
        if (const auto repeated = matcher.repeated(false)) {
            return repeated;
        }
    }
    return matcher.repeated(laterComplete);
}

namespace {

// The output side of a join: one audio stream, packets stamped one after the other.
class JoinWriter
{
public:
    JoinWriter(AVFormatContext* out, AVStream* stream, std::optional<double> limitSeconds)
        : m_out(out)
        , m_stream(stream)
        , m_limit(limitSeconds ? static_cast<std::int64_t>(*limitSeconds * stream->time_base.den
                                                           / stream->time_base.num)
                               : INT64_MAX)
    {
    }

    bool full() const { return m_running >= m_limit; }

    // Writes the packet, remembering what it was for the next part's repeats.
    Expected<void, Failure> write(AVPacket* packet, AVRational from)
    {
        if (full()) {
            return {};
        }
        m_written.push_back(describe(*packet));
        if (m_written.size() > RepeatMatcher::kWindow) {
            m_written.pop_front();
        }
        const std::int64_t duration = av_rescale_q(packet->duration, from, m_stream->time_base);
        packet->stream_index = 0;
        packet->pts = packet->dts = m_running;
        packet->duration = duration;
        packet->pos = -1;
        if (const int error = av_write_frame(m_out, packet); error < 0) {
            return notWritten(m_out->url ? m_out->url : "", libraryReason(error));
        }
        m_running += duration;
        ++m_count;
        return {};
    }

    std::vector<AudioPacket> written() const { return {m_written.begin(), m_written.end()}; }
    std::size_t count() const { return m_count; }

private:
    AVFormatContext* m_out;
    AVStream* m_stream;
    std::int64_t m_limit;
    std::int64_t m_running = 0;
    std::size_t m_count = 0;
    std::deque<AudioPacket> m_written;
};

} // namespace

namespace {

using Parameters = std::unique_ptr<AVCodecParameters, AudioTail::ParametersFree>;

// The first packets of an opened part, read whole, and what they say.
struct Head
{
    std::vector<Packet> packets;
    HeadCheck check;
};

Head readHead(const OpenedPart& part)
{
    Head head;
    forEachPacket(part, [&](std::size_t, Packet& packet) {
        head.packets.push_back(std::move(packet));
        return head.packets.size() < kHeadPackets;
    });
    std::vector<AVPacket*> raw;
    for (const Packet& packet : head.packets) {
        raw.push_back(packet.get());
    }
    head.check = checkHead(*part.audio()->codecpar, raw);
    return head;
}

Failure nothingDecodes(const std::string& path)
{
    return {path + " の音声を復号できません", path};
}

// The output could not be written: the parts wait for another try.
JoinFailure unwritable(const std::string& output, std::string_view reason)
{
    return {notWritten(output, reason), true};
}

Failure formatChanged(const std::string& path)
{
    return {path + " の音声の形式が前の途中のファイルと違います", path};
}

} // namespace

std::string AudioFormat::text() const
{
    std::string shown = codec + " " + std::to_string(sampleRate) + " Hz";
    if (leadElement == 0) {
        shown += " 1ch";
    } else if (leadElement == 1) {
        shown += " 2ch";
    } else {
        shown += " " + std::to_string(channels) + "ch";
    }
    return shown;
}

JoinPlan planJoin(const std::vector<std::string>& parts)
{
    JoinPlan plan;
    Parameters last(avcodec_parameters_alloc());
    for (const std::string& path : parts) {
        auto opened = openPart(path);
        if (!opened) {
            plan.skipped.push_back(opened.error());
            continue;
        }
        const Head head = readHead(opened.value());
        if (head.packets.empty()) {
            continue;
        }
        if (!head.check.decodable) {
            plan.skipped.push_back(nothingDecodes(path));
            continue;
        }
        const AVCodecParameters& parameters = *opened.value().audio()->codecpar;
        if (plan.runs.empty() || plan.runs.back().format != head.check.format || !sameAudio(*last, parameters)) {
            if (!last || avcodec_parameters_copy(last.get(), &parameters) < 0) {
                plan.skipped.push_back({"メモリが足りないため " + path + " を読めません", path});
                continue;
            }
            plan.runs.push_back({head.check.format, {}});
        }
        plan.runs.back().parts.push_back(path);
    }
    return plan;
}

Expected<JoinedAudio, JoinFailure> joinAudio(const std::vector<std::string>& parts, const std::string& output,
                                             const std::vector<Tag>& tags, std::optional<double> limitSeconds,
                                             const std::map<std::string, std::size_t>& repeatedHeads)
{
    if (parts.empty()) {
        return JoinFailure{{"途中のファイルがありません", output}, false};
    }
    JoinedAudio joined;
    // The first part that opens sets the format of the file.
    std::size_t firstNumber = 0;
    std::optional<Expected<OpenedPart, Failure>> first;
    for (; firstNumber < parts.size(); ++firstNumber) {
        auto opened = openPart(parts[firstNumber]);
        if (opened) {
            first.emplace(std::move(opened));
            break;
        }
        joined.skipped.push_back(opened.error());
    }
    if (!first) {
        return JoinFailure{joined.skipped.front(), false};
    }
    // Owned apart from the first part, which is closed once it is joined.
    Parameters owned(avcodec_parameters_alloc());
    if (!owned || avcodec_parameters_copy(owned.get(), first->value().audio()->codecpar) < 0) {
        return unwritable(output, "メモリが足りません");
    }
    const AVCodecParameters* model = owned.get();
    const AVRational timeBase = first->value().audio()->time_base;

    // The M4A flavour where it fits, as players expect of the name; the plain one holds MP3 and the rest.
    const char* muxer = model->codec_id == AV_CODEC_ID_AAC ? "ipod" : "mp4";
    AVFormatContext* raw = nullptr;
    if (const int error = avformat_alloc_output_context2(&raw, nullptr, muxer, output.c_str()); error < 0) {
        return unwritable(output, libraryReason(error));
    }
    Output out(raw);
    AVStream* stream = avformat_new_stream(raw, nullptr);
    if (!stream || avcodec_parameters_copy(stream->codecpar, model) < 0) {
        return unwritable(output, "音声のストリームを作れません");
    }
    stream->codecpar->codec_tag = 0;
    stream->time_base = timeBase;
    for (const Tag& tag : tags) {
        if (!tag.name.empty()) {
            av_dict_set(&raw->metadata, tag.name.c_str(), tag.value.c_str(), 0);
        }
    }

    // Claimed before the library opens it, so that a file that appeared meanwhile is never written over.
    const int claim = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (claim < 0) {
        return unwritable(output, systemReason(errno));
    }
    ::close(claim);
    bool written = false;
    struct Cleanup
    {
        const std::string& path;
        const bool& written;
        ~Cleanup()
        {
            if (!written) {
                ::unlink(path.c_str());
            }
        }
    } cleanup{output, written};

    if (const int error = avio_open(&raw->pb, output.c_str(), AVIO_FLAG_WRITE); error < 0) {
        return unwritable(output, libraryReason(error));
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);
    const int header = avformat_write_header(raw, &options);
    av_dict_free(&options);
    if (header < 0) {
        return unwritable(output, libraryReason(header));
    }

    JoinWriter writer(raw, stream, limitSeconds);
    std::optional<AudioFormat> format; // of the first part with audio that decodes
    std::optional<JoinFailure> failure;
    const auto wrote = [&failure](const Expected<void, Failure>& done) {
        if (!done) {
            failure = JoinFailure{done.error(), true};
        }
        return done.ok();
    };
    for (std::size_t number = firstNumber; number < parts.size() && !failure && !writer.full(); ++number) {
        const std::string& path = parts[number];
        auto part = number == firstNumber ? std::move(*first) : openPart(path);
        if (!part) {
            joined.skipped.push_back(part.error());
            continue;
        }
        const OpenedPart& opened = part.value();
        if (!sameAudio(*opened.audio()->codecpar, *model)) {
            failure = JoinFailure{formatChanged(path), false};
            break;
        }
        const AVRational from = opened.audio()->time_base;
        // The first few packets wait to be judged whole: what does not decode there is a piece of a frame, and the
        // first that does tells the real format. Then the head waits until it is known how much of it repeats the
        // end of what was written; the last few packets wait until the part ends, to be left out if they do not
        // decode.
        std::vector<Packet> start;
        bool started = false;
        bool leftOut = false;
        std::optional<RepeatMatcher> matcher;
        std::deque<Packet> head;
        std::deque<Packet> tail;
        const auto toTail = [&](Packet packet) {
            tail.push_back(std::move(packet));
            if (tail.size() > kTailPackets) {
                Packet due = std::move(tail.front());
                tail.pop_front();
                return wrote(writer.write(due.get(), from));
            }
            return true;
        };
        const auto settleHead = [&](std::size_t repeated) {
            joined.repeated += repeated;
            for (std::size_t i = 0; i < head.size(); ++i) {
                if (i >= repeated && !toTail(std::move(head[i]))) {
                    return false;
                }
            }
            head.clear();
            matcher.reset();
            return true;
        };
        const auto pass = [&](Packet taken) {
            if (matcher) {
                matcher->feed(describe(*taken));
                head.push_back(std::move(taken));
                if (const auto repeated = matcher->repeated(false)) {
                    return settleHead(*repeated) && !writer.full();
                }
                return true;
            }
            return toTail(std::move(taken)) && !writer.full();
        };
        // Judges the start once it is whole or the part ended; false when the part is not to be joined further.
        const auto judgeStart = [&] {
            started = true;
            std::vector<AVPacket*> packets;
            for (const Packet& packet : start) {
                packets.push_back(packet.get());
            }
            const HeadCheck check = checkHead(*opened.audio()->codecpar, packets);
            if (!check.decodable) {
                joined.skipped.push_back(nothingDecodes(path));
                leftOut = true;
                return false;
            }
            if (!format) {
                format = check.format;
            } else if (*format != check.format) {
                failure = JoinFailure{formatChanged(path), false};
                return false;
            }
            joined.damaged += check.damaged;
            if (writer.count() > 0) {
                matcher.emplace(writer.written());
            }
            for (std::size_t i = check.damaged; i < start.size(); ++i) {
                if (!pass(std::move(start[i]))) {
                    return false;
                }
            }
            start.clear();
            return true;
        };
        const auto known = repeatedHeads.find(path);
        const std::size_t knownRepeat = known == repeatedHeads.end() ? 0 : known->second;
        forEachPacket(opened, [&](std::size_t index, Packet& taken) {
            if (index < knownRepeat) {
                ++joined.repeated;
                return true;
            }
            if (!started) {
                start.push_back(std::move(taken));
                return start.size() < kHeadPackets || judgeStart();
            }
            return pass(std::move(taken));
        });
        if (!started && !start.empty() && !failure) {
            judgeStart();
        }
        if (failure) {
            break;
        }
        if (leftOut) {
            continue;
        }
        if (matcher) {
            settleHead(*matcher->repeated(true));
        }
        if (failure) {
            break;
        }
        std::vector<AVPacket*> last;
        for (const Packet& packet : tail) {
            last.push_back(packet.get());
        }
        const std::size_t damaged = undecodableTail(*opened.audio()->codecpar, last);
        joined.damaged += damaged;
        for (std::size_t i = 0; i + damaged < tail.size(); ++i) {
            if (!wrote(writer.write(tail[i].get(), from))) {
                break;
            }
        }
    }
    if (failure) {
        return *failure;
    }
    if (const int error = av_write_trailer(raw); error < 0) {
        return unwritable(output, libraryReason(error));
    }
    if (const int error = avio_closep(&raw->pb); error < 0) {
        return unwritable(output, libraryReason(error));
    }
    if (writer.count() == 0) {
        return JoinFailure{{"途中のファイルに使える音声がありません", output}, false};
    }
    // What a player will find, not what was meant to be written: the index in front says it.
    auto check = openPart(output);
    if (!check) {
        return JoinFailure{check.error(), false};
    }
    const AVStream* audio = check.value().audio();
    if (audio->nb_frames != static_cast<std::int64_t>(writer.count()) || audio->duration <= 0) {
        return JoinFailure{{"書き出した " + output + " の音声が途中のファイルと合いません", output}, false};
    }
    written = true;
    joined.packets = writer.count();
    joined.seconds = static_cast<double>(audio->duration) * audio->time_base.num / audio->time_base.den;
    return joined;
}

namespace {

// Below a ten-thousandth of full scale: what digital silence decodes to, and no microphone's hiss.
constexpr double kSilentLevel = 1e-4;

template <typename Sample>
bool allWithin(const std::uint8_t* data, std::size_t count, Sample limit)
{
    const auto* samples = reinterpret_cast<const Sample*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        if (samples[i] >= limit || samples[i] <= -limit) {
            return false;
        }
    }
    return true;
}

// Whether every sample of every channel of the frame is silent; false for a layout it cannot read.
bool silentFrame(const AVFrame& frame)
{
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int channels = frame.ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const int planes = planar ? channels : 1;
    const auto count = static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(planar ? 1 : channels);
    for (int plane = 0; plane < planes; ++plane) {
        const std::uint8_t* data = frame.extended_data[plane];
        bool silent = false;
        switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_FLT:
            silent = allWithin<float>(data, count, static_cast<float>(kSilentLevel));
            break;
        case AV_SAMPLE_FMT_DBL:
            silent = allWithin<double>(data, count, kSilentLevel);
            break;
        case AV_SAMPLE_FMT_S16:
            silent = allWithin<std::int16_t>(data, count, static_cast<std::int16_t>(kSilentLevel * 32768 + 1));
            break;
        case AV_SAMPLE_FMT_S32:
            silent = allWithin<std::int32_t>(data, count, static_cast<std::int32_t>(kSilentLevel * 2147483648.0));
            break;
        default:
            return false;
        }
        if (!silent) {
            return false;
        }
    }
    return true;
}

} // namespace

double SilenceScan::silentSeconds() const
{
    double total = 0;
    for (const SilentStretch& stretch : stretches) {
        total += stretch.seconds();
    }
    return total;
}

Expected<SilenceScan, Failure> findSilence(const std::string& path, double shortest)
{
    Expected<OpenedPart, Failure> opened = openPart(path);
    if (!opened) {
        return opened.error();
    }
    const OpenedPart& part = opened.value();
    AVFormatContext& input = *part.input;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        if (static_cast<int>(i) != part.stream) {
            input.streams[i]->discard = AVDISCARD_ALL;
        }
    }
    const Decoder decoder = openDecoder(*part.audio()->codecpar);
    const Frame frame(av_frame_alloc());
    const Packet packet(av_packet_alloc());
    if (!decoder || !frame || !packet) {
        return Failure{path + " の音声を復号する手段がありません", path};
    }

    // Counted in samples as they come out, so a stretch is placed where it is heard, whatever the stamps say.
    SilenceScan scan;
    double before = 0; // seconds heard at earlier sample rates
    std::int64_t heard = 0; // samples at this one
    int rate = 0;
    std::optional<std::int64_t> silentSince;
    const auto close = [&] {
        if (silentSince && rate > 0 && static_cast<double>(heard - *silentSince) >= shortest * rate) {
            scan.stretches.push_back(
                {before + static_cast<double>(*silentSince) / rate, before + static_cast<double>(heard) / rate});
        }
        silentSince.reset();
    };
    const auto take = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            if (frame->sample_rate > 0 && frame->sample_rate != rate) {
                close(); // a count of another rate cannot run on
                before += rate > 0 ? static_cast<double>(heard) / rate : 0;
                heard = 0;
                rate = frame->sample_rate;
            }
            if (silentFrame(*frame)) {
                if (!silentSince) {
                    silentSince = heard;
                }
            } else {
                close();
            }
            heard += frame->nb_samples;
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(&input, packet.get()) >= 0) {
        if (packet->stream_index == part.stream) {
            // A packet that does not decode is skipped: the rest of the file still tells.
            avcodec_send_packet(decoder.get(), packet.get());
            take();
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(decoder.get(), nullptr);
    take();
    close();
    scan.seconds = before + (rate > 0 ? static_cast<double>(heard) / rate : 0);
    return scan;
}
