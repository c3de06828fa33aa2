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
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
    if (QFile::exists(path)) {
        return path;
    }
    const QString making = path + QStringLiteral(".%1.making").arg(QCoreApplication::applicationPid());
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error")} + arguments
                     + QStringList{QStringLiteral("-y"), making});
    if (!ffmpeg.waitForFinished(240000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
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

QString makeSharedTestAudio()
{
    QString error;
    if (noiseSource(kSharedNoiseSeconds, &error).isEmpty() || oggFlacSource(&error).isEmpty()) {
        return error;
    }
    // The stations' tones are made when a route first names them.
    StreamServer server;
    if (!server.isListening()) {
        return server.errorString();
    }
    server.route(QStringLiteral("aac"), StreamServer::Response::endless(StreamServer::Audio::SteppedAac));
    server.route(QStringLiteral("mp3"), StreamServer::Response::endless(StreamServer::Audio::SteppedMp3));
    if (server.addHlsStation(QStringLiteral("radio"), 2.0, 5, &error).isEmpty()) {
        return error;
    }
    return {};
}

} // namespace testsupport
