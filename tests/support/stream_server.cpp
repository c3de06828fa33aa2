/*
 * Runs a local HTTP or HTTPS server in a thread of its own that plays radio stations for tests:
 * audio streams, HLS stations with moving playlists, redirects and staged outages. StreamServer is
 * the test's side; it changes the mutex-guarded StreamServerState directly and reaches
 * StreamServerWorker through blocking calls into the server thread. There each ClientConnection
 * reads one request head, gets a Response from StreamServerState::record() and plays it out, on
 * timers where it takes time. The audio is made by ffmpeg, split into frames or segments and sent
 * by the clock. StallLimit ends stalled routes after a set time.
 */
#include "support/stream_server.h"

#include "support/tone_check.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QMetaObject>
#include <QProcess>
#include <QSet>
#include <QSslKey>
#include <QSslSocket>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVector>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

extern "C" {
#include <libavutil/aes.h>
#include <libavutil/mem.h>
}

namespace testsupport {

namespace {

// How far a stream on its connection's own clock runs ahead, and how far back a live one starts,
// so a client gets about one second of audio at once either way.
constexpr double kBurstSeconds = 1.0;
constexpr int kPaceIntervalMs = 20;
// After ten minutes the worker stops listening and aborts its connections. addStation() uses the
// same figure to check that a station's audio lasts long enough.
constexpr int kLifetimeMs = 10 * 60 * 1000;
constexpr int kMaxRequestHeadBytes = 64 * 1024;
constexpr int kToolTimeoutMs = 60 * 1000;
// Encoding the stepped tone takes a while on a busy machine; it happens once per build.
constexpr int kSteppedToolTimeoutMs = 5 * 60 * 1000;
// Longer than the server lives, with room for a station's backlog, so no station runs out of audio.
constexpr int kSteppedToneSeconds = 12 * 60;
// Where a station's timestamps start, as those of an encoder that has been running for hours; well
// within the 33 bits of an MPEG-TS timestamp.
constexpr int kStationTimestampOffsetSeconds = 20000;

struct AdtsFrame
{
    int offset = 0;
    int length = 0;
    double seconds = 0;
};

// Audio as a string of frames that each play on their own.
struct Tone
{
    // The frames are offsets into this data and cover it without gaps. Where frames is empty,
    // error says why.
    QByteArray data;
    QVector<AdtsFrame> frames;
    QString error;
};

// One HLS station's audio cut into segments, shared by every station of that segment length.
struct HlsSegments
{
    // Filled only for stations cut by FFmpeg; packed stations build a segment when it is asked
    // for. The length of segment i is ends[i] - ends[i - 1] in both cases.
    QVector<QByteArray> bodies;
    QVector<double> ends; // seconds into the audio
    int targetSeconds = 1;
    QString error;
};

struct TlsIdentity
{
    QSslCertificate certificate;
    QSslKey key;
    QString error;
};

// Gives routes, requests and redirect targets one form so that they compare equal: live.m3u8?x=1
// becomes /live.m3u8, and an empty path becomes /.
QString normalisedPath(const QString& path)
{
    QString result = path.section(QLatin1Char('?'), 0, 0);
    if (!result.startsWith(QLatin1Char('/'))) {
        result.prepend(QLatin1Char('/'));
    }
    return result;
}

// Runs a tool to its end; returns an empty text on success, otherwise what went wrong.
QString runTool(const QString& program, const QStringList& arguments, int timeoutMs = kToolTimeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs)) {
        return QStringLiteral("%1 を起動できません: %2").arg(program, process.errorString());
    }
    if (!process.waitForFinished(timeoutMs)) {
        // Killed and then waited for, so that the child is not left running when the QProcess goes
        // out of scope.
        process.kill();
        process.waitForFinished();
        return QStringLiteral("%1 が終わりません").arg(program);
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return QStringLiteral("%1 が失敗しました 終了コード %2: %3")
            .arg(program)
            .arg(process.exitCode())
            .arg(QString::fromLocal8Bit(process.readAll()).trimmed());
    }
    return {};
}

// Falls back to the temporary folder while there is no QCoreApplication, since
// applicationDirPath() needs one.
QString toneFilePath(const QString& name)
{
    // Beside the test programs, so each build makes it once and a clean build makes it afresh.
    const QString directory = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::tempPath();
    return directory + QLatin1Char('/') + name;
}

// Walks from header to header, each giving the distance to the next. One bad header, a frame that
// runs past the end or a few leftover bytes reject the whole file with an empty list, which
// loadTone() turns into an error.
QVector<AdtsFrame> splitAdtsFrames(const QByteArray& data)
{
    static const int sampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    QVector<AdtsFrame> frames;
    int offset = 0;
    while (offset + 7 <= data.size()) {
        const auto* header = reinterpret_cast<const unsigned char*>(data.constData() + offset);
        // Twelve sync bits and a layer of zero. The mask leaves out the MPEG version and CRC bits,
        // which may have either value.
        const bool synced = header[0] == 0xFF && (header[1] & 0xF6) == 0xF0;
        // Thirteen bits spread over three bytes, counting the header too. Bytes 0x00, 0x1A and
        // 0x20 from header[3] on give 0 + 208 + 1 = 209.
        const int length = ((header[3] & 0x03) << 11) | (header[4] << 3) | (header[5] >> 5);
        const int rateIndex = (header[2] >> 2) & 0x0F;
        // A length below the seven header bytes is refused, and with it a zero that would keep the
        // loop in place for good.
        if (!synced || length < 7 || offset + length > data.size() || rateIndex >= 13) {
            return {};
        }
        // The field holds the number of 1024-sample blocks less one. One block at 44100 Hz plays
        // for 1024 / 44100 = 0.02322 s.
        const int samples = 1024 * ((header[6] & 0x03) + 1);
        frames.append({offset, length, double(samples) / sampleRates[rateIndex]});
        offset += length;
    }
    return offset == data.size() ? frames : QVector<AdtsFrame>{};
}

// MPEG-1 layer III only, which is what the stepped tone is encoded as.
QVector<AdtsFrame> splitMp3Frames(const QByteArray& data)
{
    // In kbit/s, by the header's index. Index 0 means a free rate and 15 is not allowed; neither
    // gives a frame length, so both are refused below.
    static const int bitRates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int sampleRates[] = {44100, 48000, 32000};
    QVector<AdtsFrame> frames;
    int offset = 0;
    while (offset + 4 <= data.size()) {
        const auto* header = reinterpret_cast<const unsigned char*>(data.constData() + offset);
        const bool synced = header[0] == 0xFF && (header[1] & 0xFE) == 0xFA;
        const int rateIndex = header[2] >> 4;
        const int sampleRateIndex = (header[2] >> 2) & 0x03;
        if (!synced || rateIndex == 0 || rateIndex >= 15 || sampleRateIndex >= 3) {
            return {};
        }
        // A frame has 1152 samples, and 1152 / 8 * 1000 = 144000. At 64 kbit/s and 44100 Hz this
        // gives 208 after rounding down, and 209 in frames whose padding bit is set.
        const int length = 144000 * bitRates[rateIndex] / sampleRates[sampleRateIndex] + ((header[2] >> 1) & 0x01);
        if (offset + length > data.size()) {
            return {};
        }
        frames.append({offset, length, 1152.0 / sampleRates[sampleRateIndex]});
        offset += length;
    }
    return offset == data.size() ? frames : QVector<AdtsFrame>{};
}

// Makes `name` with the real `ffmpeg` unless it is there; `arguments` come before the output file.
// Written under a private name and renamed into place, so test programs running side by side never
// read half a file.
Tone loadTone(const QString& name, const QStringList& arguments, int timeoutMs,
              QVector<AdtsFrame> (*split)(const QByteArray&))
{
    Tone made;
    const QString path = toneFilePath(name);
    // A file already there is used as it is, so changed arguments take effect only under a new
    // name.
    if (!QFile::exists(path)) {
        // The .part ending tells ffmpeg nothing about the format, so callers have to name it with
        // -f.
        const QString partial = path + QStringLiteral(".%1.part").arg(QCoreApplication::applicationPid());
        const QString failure = runTool(QStringLiteral("ffmpeg"),
                                        QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"),
                                                    QStringLiteral("-loglevel"), QStringLiteral("error")}
                                            + arguments + QStringList{QStringLiteral("-y"), partial},
                                        timeoutMs);
        if (!failure.isEmpty()) {
            QFile::remove(partial);
            made.error = QStringLiteral("テスト音源を作れません: ") + failure;
            return made;
        }
        // On POSIX systems std::rename replaces a file already in place, where QFile::rename would
        // refuse. When two programs make the same tone at once, the later one simply takes over.
        if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData()) != 0) {
            QFile::remove(partial);
            made.error = QStringLiteral("テスト音源を置けません %1").arg(path);
            return made;
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        made.error = QStringLiteral("テスト音源を読めません %1: %2").arg(path, file.errorString());
        return made;
    }
    made.data = file.readAll();
    made.frames = split(made.data);
    if (made.frames.isEmpty()) {
        made.error = QStringLiteral("テスト音源の形式が違います %1").arg(path);
    }
    return made;
}

// Made once per process; the file itself is kept between runs.
const Tone& tone()
{
    // The first caller fills the static while others wait, so the tone is loaded once even when
    // several threads ask. A failure is kept too, and is not tried again in this process.
    static const Tone result =
        loadTone(QStringLiteral("kelbaru-tone-440hz.aac"),
                 {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=440:sample_rate=44100"), QStringLiteral("-t"), QStringLiteral("2"),
                  QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("64k"),
                  QStringLiteral("-f"), QStringLiteral("adts")},
                 kToolTimeoutMs, splitAdtsFrames);
    return result;
}

const Tone& toneStereo48k()
{
    static const Tone result =
        loadTone(QStringLiteral("kelbaru-tone-440hz-48k-stereo.aac"),
                 {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=440:sample_rate=48000"), QStringLiteral("-t"), QStringLiteral("2"),
                  QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                  QStringLiteral("-b:a"), QStringLiteral("96k"), QStringLiteral("-f"), QStringLiteral("adts")},
                 kToolTimeoutMs, splitAdtsFrames);
    return result;
}

// Whether the audio follows the server's clock rather than starting anew for each connection.
bool isLive(StreamServer::Audio audio)
{
    return audio == StreamServer::Audio::SteppedAac || audio == StreamServer::Audio::SteppedMp3;
}

// Named for what it holds, so a build directory never serves a tone made to other figures.
QString steppedToneFile(const QString& extension)
{
    return QStringLiteral("kelbaru-stepped-tone-%1hz-%2hz-%3-%4s.%5")
        .arg(kSteppedToneLowestHz)
        .arg(kSteppedToneStepHz)
        .arg(kSteppedToneSteps)
        .arg(kSteppedToneSeconds)
        .arg(extension);
}

// The pitch climbs one step each second and starts over after kSteppedToneSteps seconds. The comma
// inside mod() is escaped, because a bare one would end the filter in FFmpeg's filter syntax.
QStringList steppedToneInput()
{
    // An integer frequency is at a zero of its sine at every whole second, so the steps do not click.
    const QString expression = QStringLiteral("0.5*sin(2*PI*(%1+%2*mod(floor(t)\\,%3))*t)")
                                   .arg(kSteppedToneLowestHz)
                                   .arg(kSteppedToneStepHz)
                                   .arg(kSteppedToneSteps);
    return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("aevalsrc=%1:s=44100:d=%2").arg(expression).arg(kSteppedToneSeconds)};
}

// An audio kind not named here gets the plain 440 Hz tone. Each static sits in its own branch, so
// a stepped tone is encoded only when someone asks for it.
const Tone& steppedTone(StreamServer::Audio audio)
{
    if (audio == StreamServer::Audio::SteppedMp3) {
        // A leading ID3 tag would make splitMp3Frames() reject the file, and a Xing frame would be
        // counted as audio though it carries none, so both are turned off.
        static const Tone mp3 =
            loadTone(steppedToneFile(QStringLiteral("mp3")),
                     steppedToneInput()
                         + QStringList{QStringLiteral("-c:a"), QStringLiteral("libmp3lame"), QStringLiteral("-b:a"),
                                       QStringLiteral("64k"), QStringLiteral("-write_xing"), QStringLiteral("0"),
                                       QStringLiteral("-id3v2_version"), QStringLiteral("0"), QStringLiteral("-f"),
                                       QStringLiteral("mp3")},
                     kSteppedToolTimeoutMs, splitMp3Frames);
        return mp3;
    }
    if (audio == StreamServer::Audio::SteppedAac) {
        static const Tone aac =
            loadTone(steppedToneFile(QStringLiteral("aac")),
                     steppedToneInput()
                         + QStringList{QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"),
                                       QStringLiteral("64k"), QStringLiteral("-f"), QStringLiteral("adts")},
                     kSteppedToolTimeoutMs, splitAdtsFrames);
        return aac;
    }
    if (audio == StreamServer::Audio::ToneStereo48k) {
        return toneStereo48k();
    }
    return tone();
}

// Cut from the stepped tone by FFmpeg's own HLS muxer, which keeps the timestamps running across
// segments; made once per process and segment length.
std::shared_ptr<const HlsSegments> hlsSegments(double segmentSeconds)
{
    // Held while the segments are made, so a second caller for the same length waits and then
    // finds them instead of running ffmpeg again.
    static std::mutex mutex;
    static std::map<double, std::shared_ptr<const HlsSegments>> made;
    std::lock_guard lock(mutex);
    if (const auto found = made.find(segmentSeconds); found != made.end()) {
        return found->second;
    }
    auto segments = std::make_shared<HlsSegments>();
    // Needed for more than its error: it makes sure that the file ffmpeg reads below is there.
    const Tone& source = steppedTone(StreamServer::Audio::SteppedAac);
    QTemporaryDir dir;
    if (!source.error.isEmpty()) {
        segments->error = source.error;
    } else if (!dir.isValid()) {
        segments->error = QStringLiteral("セグメント用の一時フォルダを作れません: ") + dir.errorString();
    } else {
        const QString listPath = dir.filePath(QStringLiteral("list.m3u8"));
        // The audio is copied, not encoded anew. A list size of 0 keeps each segment in the list,
        // where the muxer's default keeps the last few, and the offset moves the timestamps hours
        // into a broadcast.
        segments->error =
            runTool(QStringLiteral("ffmpeg"),
                    {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                     QStringLiteral("error"), QStringLiteral("-i"),
                     toneFilePath(steppedToneFile(QStringLiteral("aac"))), QStringLiteral("-c"), QStringLiteral("copy"),
                     QStringLiteral("-output_ts_offset"), QString::number(kStationTimestampOffsetSeconds),
                     QStringLiteral("-f"), QStringLiteral("hls"), QStringLiteral("-hls_time"),
                     QString::number(segmentSeconds), QStringLiteral("-hls_list_size"), QStringLiteral("0"),
                     QStringLiteral("-hls_segment_filename"), dir.filePath(QStringLiteral("%06d.ts")), listPath},
                    kSteppedToolTimeoutMs);
    }
    if (segments->error.isEmpty()) {
        QFile list(dir.filePath(QStringLiteral("list.m3u8")));
        if (!list.open(QIODevice::ReadOnly)) {
            segments->error = QStringLiteral("セグメントの一覧を読めません: ") + list.errorString();
        }
        double end = 0;
        double longest = 0;
        while (segments->error.isEmpty() && !list.atEnd()) {
            const QByteArray line = list.readLine().trimmed();
            if (line.startsWith("#EXTINF:")) {
                // The number stands between the eight characters of #EXTINF: and the comma, so
                // #EXTINF:2.020000, gives 2.02.
                const double duration = line.mid(8, line.indexOf(',') - 8).toDouble();
                end += duration;
                longest = std::max(longest, duration);
                segments->ends.append(end);
            } else if (!line.isEmpty() && !line.startsWith('#')) {
                QFile segment(dir.filePath(QString::fromUtf8(line)));
                if (!segment.open(QIODevice::ReadOnly)) {
                    segments->error = QStringLiteral("セグメントを読めません %1").arg(segment.fileName());
                }
                segments->bodies.append(segment.readAll());
            }
        }
        // The last one is whatever audio was left over.
        if (!segments->bodies.isEmpty() && !segments->ends.isEmpty()) {
            segments->bodies.removeLast();
            segments->ends.removeLast();
        }
        segments->targetSeconds = std::max(1, static_cast<int>(std::lround(longest)));
        // With unequal counts a length could be paired with the wrong audio.
        if (segments->error.isEmpty()
            && (segments->bodies.isEmpty() || segments->bodies.size() != segments->ends.size())) {
            segments->error = QStringLiteral("FFmpeg の HLS 出力を読み取れません");
        }
    }
    made.emplace(segmentSeconds, segments);
    return segments;
}

// The broadcaster's variants, by their bit rate: the stepped tone at 44.1 kHz mono, and digital silence encoded
// alike, so either can follow the other in one stream.
const Tone& broadcastTone(int kbps, bool silent)
{
    // The stepped tone runs for kSteppedToneSeconds but the silence for two seconds, so whoever
    // plays the silence must wrap around its frames, as packedSegment() does.
    const auto make = [](int rate, bool quiet) {
        const QStringList input = quiet ? QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"),
                                                      QStringLiteral("-i"), QStringLiteral("anullsrc=r=44100:cl=mono"),
                                                      QStringLiteral("-t"), QStringLiteral("2")}
                                        : steppedToneInput();
        const QString name = quiet ? QStringLiteral("kelbaru-silence-%1k.aac").arg(rate)
                                   : steppedToneFile(QStringLiteral("%1k.aac").arg(rate));
        return loadTone(name,
                        input
                            + QStringList{QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"),
                                          QStringLiteral("%1k").arg(rate), QStringLiteral("-f"),
                                          QStringLiteral("adts")},
                        kSteppedToolTimeoutMs, splitAdtsFrames);
    };
    static const Tone low = make(48, false);
    static const Tone high = make(96, false);
    static const Tone lowSilence = make(48, true);
    static const Tone highSilence = make(96, true);
    if (kbps >= 96) {
        return silent ? highSilence : high;
    }
    return silent ? lowSilence : low;
}

// The master playlist and packedAnswer() walk this list, while broadcastTone() and
// packedSegments() name the rates themselves, so a new rate has to be added there as well.
constexpr int kBroadcastRates[] = {48, 96};
// Listed in the master playlist in this order, the lower first, as the broadcaster lists them.
QString variantName(int kbps)
{
    return QStringLiteral("%1k").arg(kbps);
}

// The segment ends of a packed-audio station: whole AAC frames of the tone, about `segmentSeconds` each.
std::shared_ptr<const HlsSegments> packedSegments(double segmentSeconds, int* framesPerSegment)
{
    static std::mutex mutex;
    static std::map<double, std::shared_ptr<const HlsSegments>> made;
    // Fetched before the lock is taken, so that no encoding happens under this mutex.
    const Tone& low = broadcastTone(48, false);
    const Tone& high = broadcastTone(96, false);
    const Tone& lowSilence = broadcastTone(48, true);
    const Tone& highSilence = broadcastTone(96, true);
    // The variants are all encoded at 44.1 kHz, so one frame length serves them and their segments
    // begin and end together.
    const double frameSeconds = 1024.0 / 44100;
    *framesPerSegment = std::max(1, static_cast<int>(std::lround(segmentSeconds / frameSeconds)));
    // The frame count is set before the lookup, as the caller needs it also when the segments come
    // from the map. Two seconds give lround(2 / 0.02322) = 86 frames, which play for 1.99692 s.
    std::lock_guard lock(mutex);
    if (const auto found = made.find(segmentSeconds); found != made.end()) {
        return found->second;
    }
    auto segments = std::make_shared<HlsSegments>();
    for (const Tone* each : {&low, &high, &lowSilence, &highSilence}) {
        if (segments->error.isEmpty() && !each->error.isEmpty()) {
            segments->error = each->error;
        }
    }
    if (segments->error.isEmpty()) {
        // The shorter stepped tone decides, so that each segment exists in both variants. Silence
        // sets no limit, since its frames repeat. Frames that do not fill a segment are left out.
        const int count = static_cast<int>(std::min(low.frames.size(), high.frames.size())) / *framesPerSegment;
        for (int i = 0; i < count; ++i) {
            segments->ends.append((i + 1) * *framesPerSegment * frameSeconds);
        }
        // Rounded up, so that no segment is longer than the target announced: 1.99692 gives 2. The
        // small amount taken off keeps rounding error from lifting a whole number to the next one.
        segments->targetSeconds = std::max(1, static_cast<int>(std::ceil(*framesPerSegment * frameSeconds - 1e-6)));
        if (segments->ends.isEmpty()) {
            segments->error = QStringLiteral("テスト音源が短すぎます");
        }
    }
    made.emplace(segmentSeconds, segments);
    return segments;
}

// An ID3v2.4 tag with the segment's first timestamp, on the 90 kHz clock of MPEG-TS, as packed audio carries it.
QByteArray timestampTag(std::uint64_t ticks)
{
    // This owner name marks the frame as a timestamp. A zero byte ends it, and the eight bytes of
    // the count follow, highest first.
    QByteArray priv = QByteArrayLiteral("com.apple.streaming.transportStreamTimestamp");
    priv.append('\0');
    for (int shift = 56; shift >= 0; shift -= 8) {
        priv.append(static_cast<char>((ticks >> shift) & 0xFF));
    }
    // Sizes below 128 read the same as ID3v2.4's seven bits a byte.
    QByteArray frame = QByteArrayLiteral("PRIV");
    // The name's 44 characters, its zero byte and the eight count bytes make 53. With the frame's
    // own ten-byte header, the tag size below comes to 63.
    frame.append('\0').append('\0').append('\0').append(static_cast<char>(priv.size()));
    frame.append('\0').append('\0');
    frame += priv;
    QByteArray tag = QByteArrayLiteral("ID3");
    tag.append('\x04').append('\0').append('\0');
    tag.append('\0').append('\0').append('\0').append(static_cast<char>(frame.size()));
    return tag + frame;
}

// AES-128 in CBC mode with PKCS#7 padding, as HLS encrypts a whole segment.
QByteArray encrypted(const QByteArray& plain, const QByteArray& key, int sequence)
{
    QByteArray padded = plain;
    // From 1 to 16 bytes: 30 bytes of input get 2, and 32 get a full block of 16, because the
    // reader takes the padding count from the last byte.
    const int padding = 16 - plain.size() % 16;
    padded.append(padding, static_cast<char>(padding));
    // Without an IV in the playlist, a segment's IV is its media sequence number.
    std::uint8_t iv[16] = {};
    // Big-endian in the last four bytes: sequence 258 puts 1 into iv[14] and 2 into iv[15]. It has
    // to be the number the client works out from the playlist, or the first block decrypts
    // wrongly.
    for (int i = 0; i < 4; ++i) {
        iv[15 - i] = static_cast<std::uint8_t>((static_cast<unsigned>(sequence) >> (8 * i)) & 0xFF);
    }
    QByteArray out(padded.size(), '\0');
    AVAES* aes = av_aes_alloc();
    // The key must hold sixteen bytes, as 128 bits are read from it whatever its size. The closing
    // 0 selects encryption.
    if (!aes || av_aes_init(aes, reinterpret_cast<const std::uint8_t*>(key.constData()), 128, 0) != 0) {
        // av_free() accepts null, so one exit serves both failures. An empty result can only mean
        // failure, as real output has at least one block.
        av_free(aes);
        return {};
    }
    // The length counts blocks of sixteen bytes. Passing an iv is what selects CBC, and the call
    // overwrites it as it goes.
    av_aes_crypt(aes, reinterpret_cast<std::uint8_t*>(out.data()),
                 reinterpret_cast<const std::uint8_t*>(padded.constData()), padded.size() / 16, iv, 0);
    av_free(aes);
    return out;
}

// Made once per process in a directory that is gone again once the PEM texts are loaded.
const TlsIdentity& tlsIdentity()
{
    static const TlsIdentity result = [] {
        TlsIdentity made;
        QTemporaryDir dir;
        if (!dir.isValid()) {
            made.error = QStringLiteral("証明書用の一時フォルダを作れません: ") + dir.errorString();
            return made;
        }
        const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
        const QString certificatePath = dir.filePath(QStringLiteral("certificate.pem"));
        // Clients check an IP host against subjectAltName, so the address has to stand there. With
        // -nodes the key is written unencrypted, and QSslKey can read it without a passphrase.
        const QString failure = runTool(
            QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
             QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
             QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"),
             keyPath, QStringLiteral("-out"), certificatePath});
        if (!failure.isEmpty()) {
            made.error = QStringLiteral("証明書を作れません: ") + failure;
            return made;
        }
        QFile keyFile(keyPath);
        QFile certificateFile(certificatePath);
        if (keyFile.open(QIODevice::ReadOnly) && certificateFile.open(QIODevice::ReadOnly)) {
            made.key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
            made.certificate = QSslCertificate(certificateFile.readAll(), QSsl::Pem);
        }
        // Catches a file that did not open as well as one that did not parse, since both leave a
        // null object.
        if (made.key.isNull() || made.certificate.isNull()) {
            made.error = QStringLiteral("証明書を読めません %1").arg(dir.path());
        }
        return made;
    }();
    return result;
}

QByteArray reasonPhrase(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// One station as it stands. Nothing moves it forward: each answer is worked out from the time
// since created, so a playlist and a segment asked for at the same moment agree on what is on air.
struct HlsStation
{
    std::shared_ptr<const HlsSegments> segments;
    int listed = 5;
    SteadyClock::time_point created;
    // Audio already broadcast when the station was made: its first `listed` segments.
    double backlogSeconds = 0;
    StreamServer::Outage outage = StreamServer::Outage::None;
    double frozenAt = 0;
    // With 3, segments 2, 5, 8 and so on answer 404; 0 loses none.
    int missingEvery = 0;
    // How many times faster than real time a segment goes out; 0 sends it at once.
    double pace = 0;
    // The broadcaster's shape: a master playlist over variants of packed audio, encrypted.
    bool packed = false;
    int framesPerSegment = 0;
    QByteArray key;
    QSet<QString> down; // variants that answer 404
    // An end of INT_MAX marks silence that still lasts, until setSilence() closes it.
    QVector<std::pair<int, int>> silent; // segments [first, end) that hold silence

    // The station's clock starts at backlogSeconds instead of 0, so that its first playlist is
    // already full.
    double seconds(SteadyClock::time_point now) const { return backlogSeconds + secondsBetween(created, now); }

    // Segments whose end has passed by `seconds`.
    int broadcast(double seconds) const
    {
        // Counts the ends at or before the given time: with ends of 2, 4 and 6, a time of 5 gives
        // 2 and a time of 6 gives 3. The small amount added keeps rounding error from hiding a
        // segment that ends just now.
        return static_cast<int>(std::upper_bound(segments->ends.cbegin(), segments->ends.cend(), seconds + 1e-9)
                                - segments->ends.cbegin());
    }

    QByteArray playlist(SteadyClock::time_point now) const
    {
        const int count = broadcast(outage == StreamServer::Outage::Frozen ? frozenAt : seconds(now));
        // With 7 segments broadcast and 5 listed, first is 2 and the list shows segments 2 to 6.
        // The media sequence number must be the index of the first one listed, since clients use
        // it to tell which segments they already have.
        const int first = std::max(0, count - listed);
        QByteArray text =
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + QByteArray::number(segments->targetSeconds)
            + "\n#EXT-X-MEDIA-SEQUENCE:" + QByteArray::number(first) + '\n';
        if (packed) {
            // The address is relative to the variant's playlist, so the client asks for
            // 48k/key.bin. No IV is given, which is why encrypted() derives it from the segment
            // number.
            text += "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n";
        }
        for (int i = first; i < count; ++i) {
            const double start = i == 0 ? 0 : segments->ends[i - 1];
            text += "#EXTINF:" + QByteArray::number(segments->ends[i] - start, 'f', 6) + ",\nseg"
                + QByteArray::number(i) + (packed ? ".aac\n" : ".ts\n");
        }
        return text;
    }

    // The same for each packed station. A variant that is down stays listed and fails only when it
    // is asked for.
    static QByteArray masterPlaylist()
    {
        QByteArray text = "#EXTM3U\n#EXT-X-VERSION:3\n";
        for (const int kbps : kBroadcastRates) {
            text += "#EXT-X-STREAM-INF:BANDWIDTH=" + QByteArray::number(kbps * 1000) + ",CODECS=\"mp4a.40.2\"\n"
                + variantName(kbps).toUtf8() + "/live.m3u8\n";
        }
        return text;
    }

    bool isSilent(int index) const
    {
        return std::any_of(silent.cbegin(), silent.cend(),
                           [index](const auto& range) { return index >= range.first && index < range.second; });
    }

    // The timestamp tag and the frames of the tone (or of silence) that segment `index` holds, encrypted.
    QByteArray packedSegment(int kbps, int index) const
    {
        // Silence changes the source only. Timestamp and frame count stay as they would be for the
        // tone, so the stream runs on without a gap.
        const Tone& source = broadcastTone(kbps, isSilent(index));
        const double start = index == 0 ? 0 : segments->ends[index - 1];
        // Cut to the 33 bits of an MPEG-TS timestamp. Segment 0 gets 20000 * 90000 = 1800000000;
        // with 86 frames a segment, segment 1 starts at 1.99692 s and gets 1800179722.
        QByteArray plain =
            timestampTag(static_cast<std::uint64_t>(std::llround((kStationTimestampOffsetSeconds + start) * 90000))
                         & 0x1FFFFFFFFULL);
        for (int frame = index * framesPerSegment; frame < (index + 1) * framesPerSegment; ++frame) {
            // The modulo is there for the silence, which has far fewer frames than the station
            // needs and so repeats.
            const AdtsFrame& each = source.frames[frame % source.frames.size()];
            plain.append(source.data.constData() + each.offset, each.length);
        }
        return encrypted(plain, key, index);
    }
};

} // namespace

// Shared by the test thread (routes in, requests out) and the server thread.
struct StreamServerState
{
    // Guards routes, fallback, requests and stations. Do not hold it across a blocking call into
    // the server thread: that thread takes it in record() and might never get to the call.
    mutable std::mutex mutex;
    QHash<QString, StreamServer::Response> routes;
    StreamServer::Response fallback = StreamServer::Response::status(404);
    QList<StreamServer::Request> requests;
    QHash<QString, HlsStation> stations;
    // Constant, so it is read without the lock. All live streams share this clock, whichever
    // connection they belong to.
    const SteadyClock::time_point started = SteadyClock::now();

    // Notes the request and picks its answer under one lock, so no change of route or station
    // falls between the two. The Response is a copy, played out after the lock is released.
    StreamServer::Response record(const StreamServer::Request& request)
    {
        std::lock_guard lock(mutex);
        requests.append(request);
        for (auto station = stations.cbegin(); station != stations.cend(); ++station) {
            // The closing slash keeps a station named a from taking requests meant for ab.
            // Stations are tried before routes, so a route below a station's name is not reached.
            const QString prefix = QLatin1Char('/') + station.key() + QLatin1Char('/');
            if (request.path.startsWith(prefix)) {
                return stationAnswer(station.key(), *station, request.path.mid(prefix.size()));
            }
        }
        return routes.value(request.path, fallback);
    }

    double secondsRunning() const { return secondsBetween(started, SteadyClock::now()); }

private:
    // Called with the mutex held, as are the helpers below, since another thread may change the
    // station.
    static StreamServer::Response stationAnswer(const QString& name, const HlsStation& station, const QString& file)
    {
        using Outage = StreamServer::Outage;
        using Response = StreamServer::Response;
        const SteadyClock::time_point now = SteadyClock::now();
        Response answer = Response::status(404);
        if (station.packed) {
            answer = packedAnswer(station, file, now);
        } else if (file == QStringLiteral("live.m3u8")) {
            answer = playlistAnswer(station, station.playlist(now));
        } else if (const std::optional<int> index = segmentOnAir(station, file, QStringLiteral(".ts"), now)) {
            answer = segmentAnswer(station, *index, Response::document("video/mp2t", station.segments->bodies[*index]));
        }
        if (station.outage == Outage::Unavailable) {
            answer = Response::status(503);
        }
        // Set on error answers too, and replaced by nothing later: cutStation() and
        // releaseStation() find their connections by it.
        answer.station = name;
        return answer;
    }

    // master.m3u8, and <variant>/live.m3u8, key.bin and seg<n>.aac.
    static StreamServer::Response packedAnswer(const HlsStation& station, const QString& file,
                                               SteadyClock::time_point now)
    {
        using Response = StreamServer::Response;
        if (file == QStringLiteral("master.m3u8")) {
            return playlistAnswer(station, HlsStation::masterPlaylist());
        }
        const QString variant = file.section(QLatin1Char('/'), 0, 0);
        const QString name = file.section(QLatin1Char('/'), 1);
        int kbps = 0;
        for (const int each : kBroadcastRates) {
            kbps = variantName(each) == variant ? each : kbps;
        }
        // Comes before the playlist, key and segments, so a variant that is down loses all three
        // at once.
        if (kbps == 0 || station.down.contains(variant)) {
            return Response::status(404);
        }
        if (name == QStringLiteral("live.m3u8")) {
            return playlistAnswer(station, station.playlist(now));
        }
        if (name == QStringLiteral("key.bin")) {
            return Response::document("application/octet-stream", station.key);
        }
        const std::optional<int> index = segmentOnAir(station, name, QStringLiteral(".aac"), now);
        if (!index) {
            return Response::status(404);
        }
        return segmentAnswer(station, *index, Response::document("audio/aac", station.packedSegment(kbps, *index)));
    }

    // A playlist as the station sends it: cut off after its head while the station's connections are cut.
    static StreamServer::Response playlistAnswer(const HlsStation& station, const QByteArray& text)
    {
        StreamServer::Response answer = StreamServer::Response::document("application/vnd.apple.mpegurl", text);
        // A Broken answer with an empty body makes answer() abort the connection without sending
        // anything.
        if (station.outage == StreamServer::Outage::Cut) {
            answer.kind = StreamServer::Response::Kind::Broken;
            answer.body.clear();
        }
        return answer;
    }

    // The number of segment `file` (seg<n><suffix>) while the station has it on air and does not lose it.
    static std::optional<int> segmentOnAir(const HlsStation& station, const QString& file, const QString& suffix,
                                           SteadyClock::time_point now)
    {
        if (!file.startsWith(QStringLiteral("seg")) || !file.endsWith(suffix)) {
            return std::nullopt;
        }
        bool number = false;
        // For seg12.ts this reads 12. When the text is not a whole number, toInt() clears the flag
        // and the index is refused below.
        const int index = file.mid(3, file.size() - 3 - suffix.size()).toInt(&number);
        const bool missing = station.missingEvery > 0 && (index + 1) % station.missingEvery == 0;
        // Measured by the running station clock, even while the playlist is frozen. Nothing is too
        // old: a segment that has left the playlist can still be fetched.
        if (!number || index < 0 || index >= station.broadcast(station.seconds(now)) || missing) {
            return std::nullopt;
        }
        return index;
    }

    // A segment as the station sends it: cut, held, or at its pace.
    static StreamServer::Response segmentAnswer(const HlsStation& station, int index, StreamServer::Response answer)
    {
        using Outage = StreamServer::Outage;
        // An outage goes before the pace. Broken sends half the segment and closes; Held sends the
        // head and waits for release().
        if (station.outage == Outage::Cut) {
            answer.kind = StreamServer::Response::Kind::Broken;
        } else if (station.outage == Outage::Stall) {
            answer.kind = StreamServer::Response::Kind::Held;
        } else if (station.pace > 0) {
            answer.kind = StreamServer::Response::Kind::Paced;
            const double start = index == 0 ? 0 : station.segments->ends[index - 1];
            // A segment of 2 s takes 4 s to send at pace 0.5, and half a second at pace 4.
            answer.seconds = (station.segments->ends[index] - start) / station.pace;
        }
        return answer;
    }
};

namespace {

// Hands every accepted socket over already in TLS server mode.
class TlsServer : public QTcpServer
{
public:
    TlsServer(const TlsIdentity& identity, QObject* parent)
        : QTcpServer(parent)
        , m_identity(identity)
    {
    }

protected:
    // The base class would make a plain QTcpSocket here. Taking over its part means queueing the
    // socket too, or nextPendingConnection() would not find it.
    void incomingConnection(qintptr handle) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_identity.certificate);
        socket->setPrivateKey(m_identity.key);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        addPendingConnection(socket);
        // Starts the handshake without waiting for it. What the socket then delivers is already
        // decrypted, so ClientConnection works alike over TLS and plain TCP.
        socket->startServerEncryption();
    }

private:
    const TlsIdentity& m_identity;
};

// One client: reads its request head, then answers as its route says. Lives in the server thread.
class ClientConnection : public QObject
{
public:
    ClientConnection(QTcpSocket* socket, StreamServerState& state, QString origin, QObject* parent)
        : QObject(parent)
        , m_socket(socket)
        , m_state(state)
        , m_origin(std::move(origin))
    {
        m_socket->setParent(this);
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { readRequest(); });
        // Deleted later and not at once, since the signal can come while a method of this object
        // is still running, as when answer() aborts the socket.
        connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        connect(&m_pace, &QTimer::timeout, this, [this] { pump(); });
    }

    void abort() { m_socket->abort(); }

    // The HLS station this connection answers for; empty for any other.
    const QString& station() const { return m_station; }

    // Sends a held segment's body, as a stalled server that recovers would.
    void release()
    {
        // Only a Held answer fills m_held, so the station's other connections are left alone.
        // Closing with disconnectFromHost() lets the written data go out first, where abort()
        // would drop it.
        if (!m_held.isEmpty() && m_socket->state() == QAbstractSocket::ConnectedState) {
            m_socket->write(m_held);
            m_socket->disconnectFromHost();
        }
        m_held.clear();
    }

private:
    void readRequest()
    {
        // Read even after the answer, so that late bytes do not pile up. Each connection answers
        // one request.
        const QByteArray incoming = m_socket->readAll();
        if (m_answered) {
            return;
        }
        m_head += incoming;
        // The head may arrive in pieces and is gathered until the empty line that ends it. What
        // follows that line is ignored.
        const int end = m_head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_head.size() > kMaxRequestHeadBytes) {
                m_answered = true;
                answerStatus(431);
            }
            return;
        }
        m_answered = true;

        // Splitting at the line feed leaves a carriage return behind, which trimmed() takes off.
        // On a request line that is too short, value() gives empty text instead of reading out of
        // range.
        const QList<QByteArray> lines = m_head.left(end).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        StreamServer::Request request;
        request.method = requestLine.value(0);
        request.path = normalisedPath(QUrl::fromEncoded(requestLine.value(1)).path());
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0) {
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
        }
        m_headOnly = request.method == "HEAD";
        if (requestLine.value(2) == "HTTP/1.0") {
            // HTTP/1.0 knows no chunks, so startStream() sends such a client plain bytes.
            m_version = "HTTP/1.0";
        }
        answer(m_state.record(request));
    }

    // Starts the answer and returns; streams and paced bodies go on by timer, and a held body
    // waits for release(). It runs once per connection, as readRequest() sets m_answered first.
    void answer(const StreamServer::Response& response)
    {
        using Kind = StreamServer::Response::Kind;
        m_station = response.station;
        m_audio = response.audio;
        switch (response.kind) {
        case Kind::Endless:
            if (steppedTone(m_audio).frames.isEmpty()) {
                answerStatus(500);
                break;
            }
            startStream(-1, false);
            break;
        case Kind::Finite:
            startStream(response.seconds, true);
            break;
        case Kind::Stall:
            // Differs from Finite only at the limit, where the connection stays open and nothing
            // more comes.
            startStream(response.seconds, false);
            break;
        case Kind::Status:
            answerStatus(response.code);
            break;
        case Kind::Redirect:
            m_socket->write(m_version + ' ' + QByteArray::number(response.code) + ' ' + reasonPhrase(response.code)
                            + "\r\nLocation: " + (m_origin + normalisedPath(response.location)).toUtf8()
                            + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            m_socket->disconnectFromHost();
            break;
        // Nothing is sent and the socket stays open until the client or the worker closes it.
        case Kind::Silent:
            break;
        case Kind::Document:
            m_socket->write(documentHead(response) + (m_headOnly ? QByteArray() : response.body));
            m_socket->disconnectFromHost();
            break;
        case Kind::Broken:
            if (response.body.isEmpty()) {
                m_socket->abort();
            } else {
                // Closed in order, since a reset may make the client drop what it had not read yet.
                m_socket->write(documentHead(response) + response.body.left(response.body.size() / 2));
                m_socket->disconnectFromHost();
            }
            break;
        case Kind::Held:
            // The head promises the full length, so the client goes on waiting for the rest.
            m_socket->write(documentHead(response));
            m_held = m_headOnly ? QByteArray() : response.body;
            break;
        case Kind::Paced:
            m_socket->write(documentHead(response));
            if (m_headOnly) {
                m_socket->disconnectFromHost();
                break;
            }
            // Body, time and clock are set before pumpBody() reads them. Calling it at once also
            // lets an empty body close without waiting for a tick.
            m_paced = response.body;
            m_pacedSeconds = response.seconds;
            m_clock.start();
            connect(&m_bodyPace, &QTimer::timeout, this, [this] { pumpBody(); });
            m_bodyPace.start(kPaceIntervalMs);
            pumpBody();
            break;
        }
    }

    // The length is that of the whole body, even where only part of it is sent, so a client can
    // tell a broken body from a complete one.
    QByteArray documentHead(const StreamServer::Response& response) const
    {
        return m_version + ' ' + QByteArray::number(response.code) + ' ' + reasonPhrase(response.code)
            + "\r\nContent-Type: " + response.contentType
            + "\r\nContent-Length: " + QByteArray::number(response.body.size())
            + "\r\nCache-Control: no-cache, no-store\r\nConnection: close\r\n\r\n";
    }

    void answerStatus(int code)
    {
        // HTTP allows no body in a reply to HEAD or with 204 and 304.
        const bool bodiless = m_headOnly || code == 204 || code == 304;
        const QByteArray body = bodiless ? QByteArray() : QByteArray::number(code) + ' ' + reasonPhrase(code) + '\n';
        m_socket->write(m_version + ' ' + QByteArray::number(code) + ' ' + reasonPhrase(code)
                        + "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size())
                        + "\r\nConnection: close\r\n\r\n" + body);
        m_socket->disconnectFromHost();
    }

    // Sends as much of a paced body as its time has come for; closes once all of it went out.
    void pumpBody()
    {
        // A tick can still come between the loss of the connection and the deletion of this
        // object.
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            m_bodyPace.stop();
            return;
        }
        // Of 1000 bytes to be sent in 4 s, 250 are due after 1 s. Working from the total time
        // means that a late tick catches up, and the cap at 1.0 keeps it from running past the
        // end.
        const double share = std::min(1.0, m_clock.elapsed() / 1000.0 / m_pacedSeconds);
        const auto due = static_cast<int>(share * m_paced.size());
        if (due > m_pacedSent) {
            m_socket->write(m_paced.mid(m_pacedSent, due - m_pacedSent));
            m_pacedSent = due;
        }
        if (m_pacedSent >= m_paced.size()) {
            m_bodyPace.stop();
            m_socket->disconnectFromHost();
        }
    }

    // A negative limit streams until the client goes away.
    void startStream(double limitSeconds, bool closeAtLimit)
    {
        // No length, as the broadcast has none. HTTP/1.1 clients get chunks, so the end of a finite
        // stream is a closing chunk rather than the close alone; QNetworkAccessManager sometimes sends
        // the request a second time when a body that ends by closing comes in quickly.
        m_chunked = m_version != "HTTP/1.0";
        const QByteArray type = m_audio == StreamServer::Audio::SteppedMp3 ? "audio/mpeg" : "audio/aac";
        m_socket->write(m_version + " 200 OK\r\nContent-Type: " + type + "\r\nCache-Control: no-cache, no-store\r\n"
                        + (m_chunked ? "Transfer-Encoding: chunked\r\n" : "") + "Connection: close\r\n\r\n");
        if (m_headOnly) {
            m_socket->disconnectFromHost();
            return;
        }
        m_limitSeconds = limitSeconds;
        m_closeAtLimit = closeAtLimit;
        if (isLive(m_audio)) {
            // Live: from the last second broadcast on the server's clock.
            const Tone& source = steppedTone(m_audio);
            const double frameSeconds = source.frames.first().seconds;
            const auto first =
                static_cast<long long>(std::max(0.0, m_state.secondsRunning() - kBurstSeconds) / frameSeconds);
            // With AAC after 61 s of running, 60 / 0.02322 rounds down to frame 2583 and
            // m_sentSeconds becomes 59.977. The modulo covers a server that has outrun its tone.
            m_nextFrame = static_cast<int>(first % source.frames.size());
            m_sentSeconds = first * frameSeconds;
        }
        // A live stream begins far into the server's clock and the others at 0, so limits need
        // this starting point.
        m_firstSecond = m_sentSeconds;
        m_clock.start();
        m_pace.start(kPaceIntervalMs);
        pump();
    }

    // Limits count from where this connection's audio began, also on a live clock.
    bool limitReached() const { return m_limitSeconds >= 0 && m_sentSeconds - m_firstSecond >= m_limitSeconds - 1e-9; }

    // Sends the frames whose time has come. A stream on its own clock keeps kBurstSeconds ahead of
    // it, while a live one sends up to now, having begun a second back.
    void pump()
    {
        if (m_socket->state() != QAbstractSocket::ConnectedState) {
            m_pace.stop();
            return;
        }
        const Tone& source = steppedTone(m_audio);
        const bool live = isLive(m_audio);
        const double now = live ? m_state.secondsRunning() : m_clock.elapsed() / 1000.0;
        QByteArray audio;
        // Whole frames only: at 44.1 kHz a limit of 3 s takes 130 frames, which play for 3.019 s.
        while (!limitReached() && m_sentSeconds < now + (live ? 0.0 : kBurstSeconds)) {
            const AdtsFrame& frame = source.frames[m_nextFrame];
            audio.append(source.data.constData() + frame.offset, frame.length);
            m_sentSeconds += frame.seconds;
            m_nextFrame = (m_nextFrame + 1) % source.frames.size();
        }
        // An empty chunk would tell the client that the stream is over, so nothing is written when
        // no frame is due. Chunk sizes are hexadecimal: 256 bytes are announced as 100.
        if (!audio.isEmpty()) {
            m_socket->write(m_chunked ? QByteArray::number(audio.size(), 16) + "\r\n" + audio + "\r\n" : audio);
        }
        if (!limitReached()) {
            return;
        }
        if (!m_closeAtLimit) {
            m_pace.stop();
        } else if (now - m_firstSecond >= m_limitSeconds) {
            // The broadcast ends on its clock, not when its last bytes went out ahead of time.
            m_pace.stop();
            if (m_chunked) {
                // The zero-length chunk that ends a chunked body, so the client sees a proper end
                // and not a lost connection.
                m_socket->write("0\r\n\r\n");
            }
            m_socket->disconnectFromHost();
        }
    }

    QTcpSocket* m_socket;
    StreamServerState& m_state;
    const QString m_origin;
    QString m_station;
    QByteArray m_held;
    StreamServer::Audio m_audio = StreamServer::Audio::Tone;
    QByteArray m_head;
    bool m_answered = false;
    QByteArray m_version = "HTTP/1.1";
    bool m_headOnly = false;
    bool m_chunked = false;

    QTimer m_pace{this};
    QTimer m_bodyPace{this};
    QByteArray m_paced;
    double m_pacedSeconds = 0;
    int m_pacedSent = 0;
    QElapsedTimer m_clock;
    double m_limitSeconds = -1;
    bool m_closeAtLimit = false;
    // Up to where audio has been written: server time for a live stream, time since the stream
    // began for the others.
    double m_sentSeconds = 0;
    double m_firstSecond = 0;
    int m_nextFrame = 0;
};

// Lists a station whose segments are made, on the server's clock from now; false, with why, when its audio would
// not last the newest `listed` segments for the server's life.
bool addStation(StreamServerState& state, const QString& name, HlsStation station, double segmentSeconds, int listed,
                QString* error)
{
    QString failure = station.segments->error;
    // The station must not run out of audio while the server lives.
    if (failure.isEmpty()
        && (listed < 1 || listed >= station.segments->ends.size()
            || station.segments->ends[listed - 1] + kLifetimeMs / 1000.0 > station.segments->ends.last())) {
        // For 5 listed segments of 2 s, the fifth ends at 10 s, and 10 + 600 must not lie past the
        // last end. The 720 s of tone leave room for that.
        failure = QStringLiteral("一覧に載せるセグメントの数が範囲外です %1 × %2 秒").arg(listed).arg(segmentSeconds);
    }
    if (!failure.isEmpty()) {
        if (error) {
            *error = failure;
        }
        return false;
    }
    station.listed = listed;
    // Starting at the end of segment listed - 1 puts exactly that many segments on air from the
    // first request.
    station.backlogSeconds = station.segments->ends[listed - 1];
    station.created = SteadyClock::now();
    std::lock_guard lock(state.mutex);
    // Replaces a station of the same name, together with its outage and other settings.
    state.stations.insert(name, station);
    return true;
}

} // namespace

// Owns the listening socket and the connections; created, used and deleted in the server thread only.
class StreamServerWorker : public QObject
{
public:
    explicit StreamServerWorker(std::shared_ptr<StreamServerState> state)
        : m_state(std::move(state))
    {
    }

    // Returns the port, or 0 with `error` set.
    quint16 listen(StreamServer::Scheme scheme, QString* error)
    {
        const bool https = scheme == StreamServer::Scheme::Https;
        m_server = https ? new TlsServer(tlsIdentity(), this) : new QTcpServer(this);
        // Port 0 lets the system pick a free port, so servers running side by side do not collide.
        if (!m_server->listen(QHostAddress::LocalHost, 0)) {
            *error = QStringLiteral("127.0.0.1 で待ち受けできません: ") + m_server->errorString();
            return 0;
        }
        const quint16 port = m_server->serverPort();
        const QString origin =
            QStringLiteral("%1://127.0.0.1:%2").arg(https ? QStringLiteral("https") : QStringLiteral("http")).arg(port);
        connect(m_server, &QTcpServer::newConnection, this, [this, origin] {
            // Several clients may be waiting by the time this runs, so the queue is emptied. Each
            // connection belongs to m_connections and deletes itself once its socket disconnects.
            while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                new ClientConnection(socket, *m_state, origin, &m_connections);
            }
        });
        auto* lifetime = new QTimer(this);
        lifetime->setSingleShot(true);
        connect(lifetime, &QTimer::timeout, this, [this, port] {
            qWarning("%s",
                     qUtf8Printable(QStringLiteral("テスト用配信サーバーを止めました 10 分経過 ポート %1").arg(port)));
            // Closing only stops the listening; open connections have to be ended separately.
            m_server->close();
            disconnectAll();
        });
        lifetime->start(kLifetimeMs);
        return port;
    }

    void disconnectAll()
    {
        // Aborting deletes a connection only later, so the list holds still meanwhile.
        for (QObject* connection : m_connections.children()) {
            static_cast<ClientConnection*>(connection)->abort();
        }
    }

    // Ends what is already under way for the station. New requests are handled by the outage set
    // in the state.
    void cutStation(const QString& station)
    {
        for (QObject* connection : m_connections.children()) {
            if (static_cast<ClientConnection*>(connection)->station() == station) {
                static_cast<ClientConnection*>(connection)->abort();
            }
        }
    }

    void releaseStation(const QString& station)
    {
        for (QObject* connection : m_connections.children()) {
            if (static_cast<ClientConnection*>(connection)->station() == station) {
                static_cast<ClientConnection*>(connection)->release();
            }
        }
    }

private:
    // Declared before m_connections and so destroyed after it, since the connections refer to the
    // state.
    std::shared_ptr<StreamServerState> m_state;
    QTcpServer* m_server = nullptr;
    // Holds nothing but the ClientConnection objects.
    QObject m_connections{this};
};

StreamServer::Response StreamServer::Response::endless(Audio audio)
{
    // The values go by position, here and in the functions below: kind, code, seconds, location,
    // content type, body, audio and one left empty.
    return {Kind::Endless, 200, 0, {}, {}, {}, audio, {}};
}

StreamServer::Response StreamServer::Response::finite(double seconds, Audio audio)
{
    return {Kind::Finite, 200, seconds, {}, {}, {}, audio, {}};
}

StreamServer::Response StreamServer::Response::stall(double seconds, Audio audio)
{
    return {Kind::Stall, 200, seconds, {}, {}, {}, audio, {}};
}

StreamServer::Response StreamServer::Response::status(int code)
{
    return {Kind::Status, code, 0, {}, {}, {}, Audio::Tone, {}};
}

StreamServer::Response StreamServer::Response::redirect(const QString& toPath, int code)
{
    return {Kind::Redirect, code, 0, toPath, {}, {}, Audio::Tone, {}};
}

StreamServer::Response StreamServer::Response::silent()
{
    return {Kind::Silent, 0, 0, {}, {}, {}, Audio::Tone, {}};
}

StreamServer::Response StreamServer::Response::document(const QByteArray& contentType, const QByteArray& body, int code)
{
    return {Kind::Document, code, 0, {}, contentType, body, Audio::Tone, {}};
}

StreamServer::Response StreamServer::Response::hlsPlaylist(const QStringList& segments, double segmentSeconds)
{
    // The target is rounded up, so 2.5 s gives 3. There is no end marker, so a client takes the
    // list for a live one and asks for it again.
    QByteArray text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:"
        + QByteArray::number(static_cast<int>(std::ceil(segmentSeconds))) + "\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (const QString& segment : segments) {
        text +=
            "#EXTINF:" + QByteArray::number(segmentSeconds, 'f', 3) + ",\n" + normalisedPath(segment).toUtf8() + '\n';
    }
    return document("application/vnd.apple.mpegurl", text);
}

StreamServer::StreamServer(Scheme scheme)
    : m_state(std::make_shared<StreamServerState>())
    , m_scheme(scheme)
{
    // A failure up to the start of the thread leaves the server without a worker, which is what
    // the checks of m_worker elsewhere are for.
    if (!tone().error.isEmpty()) {
        m_error = tone().error;
        return;
    }
    if (scheme == Scheme::Https) {
        if (!QSslSocket::supportsSsl()) {
            m_error = QStringLiteral("この Qt は TLS を使えません");
            return;
        }
        if (!tlsIdentity().error.isEmpty()) {
            m_error = tlsIdentity().error;
            return;
        }
        m_certificate = tlsIdentity().certificate;
    }

    m_thread.setObjectName(QStringLiteral("StreamServer"));
    m_worker = new StreamServerWorker(m_state);
    // m_connections is a child of the worker and moves along with it, so connections can be made
    // under it in the server thread.
    m_worker->moveToThread(&m_thread);
    m_thread.start();
    // Blocks until listening has worked or failed, so m_port and m_error can be read without a
    // lock from then on. The event loop has to run for this, hence the start before it.
    QMetaObject::invokeMethod(
        m_worker, [this, scheme] { m_port = m_worker->listen(scheme, &m_error); }, Qt::BlockingQueuedConnection);
}

StreamServer::~StreamServer()
{
    if (m_worker) {
        // Deleted in its own thread, which closes the listener and every connection there.
        StreamServerWorker* worker = m_worker;
        // Comes before quit(), because a blocking call to a thread without an event loop would not
        // return.
        QMetaObject::invokeMethod(
            worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
}

bool StreamServer::isListening() const
{
    return m_port != 0;
}

QString StreamServer::errorString() const
{
    return m_error;
}

void StreamServer::route(const QString& path, const Response& response)
{
    // Made here rather than when the first client comes, which would hold up the server thread.
    (void)steppedTone(response.audio);
    std::lock_guard lock(m_state->mutex);
    // Replaces an earlier route for the path and counts from the next request on; an answer
    // already begun is not changed.
    m_state->routes.insert(normalisedPath(path), response);
}

void StreamServer::setFallback(const Response& response)
{
    (void)steppedTone(response.audio);
    std::lock_guard lock(m_state->mutex);
    m_state->fallback = response;
}

QString StreamServer::url(const QString& path) const
{
    // Takes a path with or without its leading slash, so the result of addHlsStation() can be
    // passed in as it is.
    return QStringLiteral("%1://127.0.0.1:%2/%3")
        .arg(m_scheme == Scheme::Https ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_port)
        .arg(path.startsWith(QLatin1Char('/')) ? path.mid(1) : path);
}

quint16 StreamServer::port() const
{
    return m_port;
}

int StreamServer::requestCount(const QString& path) const
{
    const QString wanted = normalisedPath(path);
    std::lock_guard lock(m_state->mutex);
    int count = 0;
    for (const Request& request : m_state->requests) {
        // The path alone counts; method, query and answer make no difference.
        count += request.path == wanted ? 1 : 0;
    }
    return count;
}

QList<StreamServer::Request> StreamServer::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

void StreamServer::disconnectAll()
{
    // Returns once the sockets are aborted. It must not be called from the server thread, which
    // would then wait for itself.
    if (m_worker) {
        QMetaObject::invokeMethod(
            m_worker, [worker = m_worker] { worker->disconnectAll(); }, Qt::BlockingQueuedConnection);
    }
}

QSslCertificate StreamServer::certificate() const
{
    return m_certificate;
}

QString StreamServer::addHlsStation(const QString& name, double segmentSeconds, int listed, QString* error)
{
    HlsStation station;
    // The first use of a length runs ffmpeg on the caller's thread, before the state is locked, so
    // the server goes on answering meanwhile.
    station.segments = hlsSegments(segmentSeconds);
    return addStation(*m_state, name, std::move(station), segmentSeconds, listed, error)
        ? name + QStringLiteral("/live.m3u8")
        : QString();
}

QString StreamServer::addBroadcasterStation(const QString& name, double segmentSeconds, int listed, QString* error)
{
    HlsStation station;
    station.packed = true;
    station.segments = packedSegments(segmentSeconds, &station.framesPerSegment);
    // Any sixteen bytes do; these differ from station to station.
    station.key = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5);
    return addStation(*m_state, name, std::move(station), segmentSeconds, listed, error)
        ? name + QStringLiteral("/master.m3u8")
        : QString();
}

QString StreamServer::variantPlaylist(const QString& station, int kbps)
{
    return station + QLatin1Char('/') + variantName(kbps) + QStringLiteral("/live.m3u8");
}

void StreamServer::setVariantDown(const QString& station, int kbps, bool down)
{
    std::lock_guard lock(m_state->mutex);
    // An unknown station is ignored, here and in the setters below.
    if (const auto found = m_state->stations.find(station); found != m_state->stations.end()) {
        if (down) {
            found->down.insert(variantName(kbps));
        } else {
            found->down.remove(variantName(kbps));
        }
    }
}

void StreamServer::setSilence(const QString& station, bool silent)
{
    std::lock_guard lock(m_state->mutex);
    const auto found = m_state->stations.find(station);
    if (found == m_state->stations.end()) {
        return;
    }
    // From the segment on air now: those already broadcast stay as they were.
    const int onAir = found->broadcast(found->seconds(SteadyClock::now()));
    const bool lasting = !found->silent.isEmpty() && found->silent.last().second == INT_MAX;
    if (silent && !lasting) {
        // Silence asked for after 7 segments adds a range from 7 on. Sound asked for after 9
        // closes it at 9, so segments 7 and 8 are silent. Asking twice for the same changes
        // nothing.
        found->silent.append({onAir, INT_MAX});
    } else if (!silent && lasting) {
        found->silent.last().second = std::max(onAir, found->silent.last().first);
    }
}

void StreamServer::setOutage(const QString& station, Outage outage)
{
    Outage was = Outage::None;
    {
        // The lock ends with this block, before the blocking calls below. The server thread may be
        // waiting for it in record(), and the two would then wait for each other.
        std::lock_guard lock(m_state->mutex);
        const auto found = m_state->stations.find(station);
        if (found == m_state->stations.end()) {
            return;
        }
        was = found->outage;
        // Setting Frozen again keeps the first point, so the playlist does not jump.
        if (outage == Outage::Frozen && was != Outage::Frozen) {
            found->frozenAt = found->seconds(SteadyClock::now());
        }
        found->outage = outage;
    }
    if (!m_worker) {
        return;
    }
    // The state has changed by now, so a client that reconnects at once already meets the outage.
    if (outage == Outage::Cut) {
        QMetaObject::invokeMethod(
            m_worker, [worker = m_worker, station] { worker->cutStation(station); }, Qt::BlockingQueuedConnection);
    } else if (was == Outage::Stall && outage != Outage::Stall) {
        // The held bodies go out when a stall ends. Going from Stall to Cut takes the branch above
        // and drops them instead.
        QMetaObject::invokeMethod(
            m_worker, [worker = m_worker, station] { worker->releaseStation(station); }, Qt::BlockingQueuedConnection);
    }
}

void StreamServer::setMissingSegments(const QString& station, int every)
{
    std::lock_guard lock(m_state->mutex);
    if (const auto found = m_state->stations.find(station); found != m_state->stations.end()) {
        found->missingEvery = std::max(every, 0);
    }
}

void StreamServer::setSegmentPace(const QString& station, double pace)
{
    std::lock_guard lock(m_state->mutex);
    if (const auto found = m_state->stations.find(station); found != m_state->stations.end()) {
        // A pace of 0 or less sends bodies at once. A segment already on its way keeps the pace it
        // started with.
        found->pace = std::max(pace, 0.0);
    }
}

double StreamServer::liveSeconds() const
{
    return m_state->secondsRunning();
}

double StreamServer::stationSeconds(const QString& station) const
{
    std::lock_guard lock(m_state->mutex);
    const auto found = m_state->stations.constFind(station);
    // Gives -1 for an unknown station. The time runs on through each outage, a frozen playlist
    // included.
    return found == m_state->stations.cend() ? -1 : found->seconds(SteadyClock::now());
}

StallLimit::StallLimit(StreamServer& server, QStringList paths, std::chrono::milliseconds limit)
    : m_server(server)
    , m_paths(std::move(paths))
    , m_thread([this, limit] {
        std::unique_lock lock(m_mutex);
        // Wakes at the limit or when end() sets the flag, which also covers an end() that comes
        // before the wait has begun.
        m_changed.wait_for(lock, limit, [this] { return m_endNow; });
        lock.unlock();
        // Done both at the limit and on an early end(). The routes change before the connections
        // are cut, so a client that comes back gets 404 instead of the stall.
        for (const QString& path : m_paths) {
            m_server.route(path, StreamServer::Response::status(404));
        }
        m_lasting = false;
        m_server.disconnectAll();
    })
{
}

StallLimit::~StallLimit()
{
    // The server must still exist here, as the thread uses it until it is joined.
    end();
}

void StallLimit::end()
{
    {
        std::lock_guard lock(m_mutex);
        m_endNow = true;
    }
    m_changed.notify_all();
    // Lets end() be called more than once, as by the destructor after an explicit call.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool StallLimit::lasting() const
{
    return m_lasting;
}

} // namespace testsupport
