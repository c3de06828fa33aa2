#pragma once

#include <QString>

namespace testsupport {

// Noise in AAC (8 kHz, an MP4 file) of the given length, made once beside the test programs with the real `ffmpeg`,
// by whichever process asks first; the path, or an empty text with the reason in `error`. Noise, because no two
// stretches of it hold the same packets: a reconnect's repeat is told by its packets.
QString noiseSource(int seconds, QString* error);

// A tone in FLAC inside Ogg, as some stations send it, made once beside the test programs with the real `ffmpeg`; the
// path, or an empty text with the reason in `error`. FFmpeg 5.1 puts FLAC into MP4 only as an experiment.
QString oggFlacSource(QString* error);

// What FFmpeg says when it decodes the whole file: nothing for a sound one.
QString decodingErrors(const QString& path);

// A working file as a recording FFmpeg writes it from an AAC station: `seconds` of noise (seeded, so that no two
// parts share packets) at the given sample rate and channel count, ADTS copied into fragments, the header written
// before the first frame came. `lead`: bytes the connection began with, before the first whole frame. The reason
// when it could not be made.
QString makeAacPart(const QString& path, int sampleRate, int channels, double seconds, int seed,
                    const QByteArray& lead = {});

// The audio a file really holds, by decoding it: frames decoded times 1024 samples, over the decoded sample rate
// (AAC); a negative number when it could not be decoded.
double decodedSeconds(const QString& path);

// Makes every audio file the tests share, so that tests running side by side do not each make them at once.
// The reason when one could not be made.
QString makeSharedTestAudio();

// The length of the noise source the recording job's tests use.
constexpr int kSharedNoiseSeconds = 3000;

} // namespace testsupport
