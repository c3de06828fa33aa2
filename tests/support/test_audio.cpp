/*
 * Makes and measures the audio the tests run on by driving the `ffmpeg` and `ffprobe` programs as
 * child processes. The source files are kept under fixed names beside the test programs, so the
 * first caller pays for the encoding and later ones get the path straight back. Working parts are
 * built afresh at a path the caller picks, and two checks decode a file to report its errors or
 * its length. Failures come back as text or a negative number, not as exceptions.
 */
#include "support/test_audio.h"

#include "support/stream_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <cstdio>

namespace testsupport {

namespace {

// Makes `name` beside the test programs with the real `ffmpeg` unless it is there; `arguments` come before the file.
QString madeAudio(const QString& name, const QStringList& arguments, const QString& what, QString* error)
{
    // The file is looked up by name alone, so a change to the ffmpeg arguments needs a new name
    // too, or the old audio goes on being used.
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
    if (QFile::exists(path)) {
        return path;
    }
    // The process id keeps two test programs from writing into the same unfinished file. The name
    // ends in `.making`, which tells ffmpeg no format, so `arguments` must name one with `-f`.
    const QString making = path + QStringLiteral(".%1.making").arg(QCoreApplication::applicationPid());
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error")} + arguments
                     + QStringList{QStringLiteral("-y"), making});
    if (!ffmpeg.waitForFinished(240000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
        // After a timeout ffmpeg is still running: it has to be ended before its file is removed
        // and its messages are read. When it has already ended, both calls do nothing.
        ffmpeg.kill();
        ffmpeg.waitForFinished();
        QFile::remove(making);
        if (error) {
            *error = QStringLiteral("ffmpeg could not make the %1: ").arg(what)
                + QString::fromUtf8(ffmpeg.readAllStandardError());
        }
        return {};
    }
    // Whole or not at all, whichever process gets there first.
    if (std::rename(QFile::encodeName(making).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(making);
        if (error) {
            *error = QStringLiteral("the %1 could not be put at ").arg(what) + path;
        }
        return {};
    }
    return path;
}

} // namespace

QString noiseSource(int seconds, QString* error)
{
    // The length goes into both the name and the source: 3000 gives
    // `kelbaru-noise-8k-3000s-seed7.m4a` made with `d=3000`, so different lengths lie side by
    // side.
    return madeAudio(QStringLiteral("kelbaru-noise-8k-%1s-seed7.m4a").arg(seconds),
                     {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("anoisesrc=r=8000:a=0.1:seed=7:d=%1").arg(seconds), QStringLiteral("-c:a"),
                      QStringLiteral("aac"), QStringLiteral("-aac_coder"), QStringLiteral("fast"),
                      QStringLiteral("-b:a"), QStringLiteral("8k"), QStringLiteral("-f"), QStringLiteral("mp4")},
                     QStringLiteral("noise"), error);
}

QString oggFlacSource(QString* error)
{
    return madeAudio(QStringLiteral("kelbaru-tone-440hz-16k-4s.flac.ogg"),
                     {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("sine=frequency=440:sample_rate=16000:duration=4"), QStringLiteral("-c:a"),
                      QStringLiteral("flac"), QStringLiteral("-f"), QStringLiteral("ogg")},
                     QStringLiteral("Ogg FLAC tone"), error);
}

QString decodingErrors(const QString& path)
{
    // The null output decodes the stream and throws the samples away, so what is left to read is
    // the error text. A file that decodes with complaints still exits with 0, and those complaints
    // are returned without the prefix.
    QProcess decode;
    decode.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path, QStringLiteral("-f"),
                  QStringLiteral("null"), QStringLiteral("-")});
    if (!decode.waitForFinished(60000) || decode.exitCode() != 0) {
        decode.kill();
        decode.waitForFinished();
        return QStringLiteral("decoding failed: ") + QString::fromUtf8(decode.readAllStandardError());
    }
    return QString::fromUtf8(decode.readAllStandardError());
}

QString makeAacPart(const QString& path, int sampleRate, int channels, double seconds, int seed, const QByteArray& lead)
{
    // Goes through a raw ADTS file because its frames carry their own headers, so bytes can be put
    // before the first one and the reader still finds the frames behind them.
    const QString adts = path + QStringLiteral(".adts");
    const auto run = [](const QStringList& arguments) {
        QProcess ffmpeg;
        ffmpeg.start(
            QStringLiteral("ffmpeg"),
            QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")}
                + arguments);
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
            ffmpeg.kill();
            ffmpeg.waitForFinished();
            return QStringLiteral("ffmpeg failed: ") + QString::fromUtf8(ffmpeg.readAllStandardError());
        }
        // An empty text means success, and the steps below go on only while `failed` is empty.
        return QString();
    };
    QString failed = run({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("anoisesrc=r=%1:a=0.2:seed=%2:d=%3").arg(sampleRate).arg(seed).arg(seconds),
                          QStringLiteral("-ac"), QString::number(channels), QStringLiteral("-c:a"),
                          QStringLiteral("aac"), QStringLiteral("-f"), QStringLiteral("adts"), adts});
    if (failed.isEmpty() && !lead.isEmpty()) {
        QFile file(adts);
        if (!file.open(QIODevice::ReadWrite)) {
            failed = QStringLiteral("cannot rewrite ") + adts;
        } else {
            const QByteArray frames = file.readAll();
            // Written over from the start without truncating: the new content is longer than the
            // old by the size of `lead`, so no old bytes are left behind it.
            file.seek(0);
            file.write(lead + frames);
        }
    }
    if (failed.isEmpty()) {
        // The frames are copied, not encoded again. `aac_adtstoasc` turns the ADTS headers into
        // the configuration MP4 needs, and the fragment duration is in microseconds: 1000000 is
        // one second.
        failed =
            run({QStringLiteral("-i"), adts, QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-bsf:a"),
                 QStringLiteral("aac_adtstoasc"), QStringLiteral("-f"), QStringLiteral("mp4"),
                 QStringLiteral("-movflags"), QStringLiteral("+frag_keyframe+empty_moov+default_base_moof"),
                 QStringLiteral("-frag_duration"), QStringLiteral("1000000"), path});
    }
    // The intermediate file goes on success and on failure alike.
    QFile::remove(adts);
    return failed;
}

double decodedSeconds(const QString& path)
{
    QProcess probe;
    // `-count_frames` makes ffprobe decode the stream and count, so the result does not rest on
    // the duration the header states.
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                 QStringLiteral("-select_streams"), QStringLiteral("a:0"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=nb_read_frames,sample_rate"), QStringLiteral("-of"),
                 QStringLiteral("default=noprint_wrappers=1"), path});
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0) {
        probe.kill();
        probe.waitForFinished();
        return -1;
    }
    // These starting values mark a field that ffprobe did not print; either one leads to -1 below,
    // and the rate check also rules out a division by zero.
    double frames = -1;
    double rate = 0;
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        if (line.startsWith("nb_read_frames=")) {
            frames = line.mid(15).toDouble();
        } else if (line.startsWith("sample_rate=")) {
            rate = line.mid(12).toDouble();
        }
    }
    // For example 125 frames at 8000 Hz are 125 * 1024 / 8000 = 16 seconds. The factor holds for
    // AAC frames of 1024 samples only.
    return frames >= 0 && rate > 0 ? frames * 1024 / rate : -1;
}

QString makeSharedTestAudio()
{
    QString error;
    // Stops at the first source that fails, so `error` holds that one's reason.
    if (noiseSource(kSharedNoiseSeconds, &error).isEmpty() || oggFlacSource(&error).isEmpty()) {
        return error;
    }
    // The stations' tones are made when a route first names them.
    StreamServer server;
    if (!server.isListening()) {
        return server.errorString();
    }
    // The server serves nobody here: the routes and stations are added for the files made along
    // the way, and it goes away on return.
    server.route(QStringLiteral("aac"), StreamServer::Response::endless(StreamServer::Audio::SteppedAac));
    server.route(QStringLiteral("mp3"), StreamServer::Response::endless(StreamServer::Audio::SteppedMp3));
    if (server.addHlsStation(QStringLiteral("radio"), 2.0, 5, &error).isEmpty()) {
        return error;
    }
    if (server.addBroadcasterStation(QStringLiteral("broadcaster"), 2.0, 6, &error).isEmpty()) {
        return error;
    }
    return {};
}

} // namespace testsupport
