#include "recording/audio_parts.h"
#include "recording/ffmpeg_command.h"
#include "recording/finish_recording.h"
#include "recording/working_files.h"
#include "support/test_audio.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unistd.h>

// Lets the enum travel through QTest's data table, which stores its columns as Qt meta types;
// addColumn and QFETCH would not compile without it. It has to stand outside any namespace.
Q_DECLARE_METATYPE(FfmpegReport::Fault)

using testsupport::decodedSeconds;
using testsupport::decodingErrors;

namespace {

// Packets told apart by a letter each: the same letter is the same audio.
std::vector<AudioPacket> packets(const char* letters)
{
    std::vector<AudioPacket> made;
    for (const char* c = letters; *c; ++c) {
        // The letter's character code is the one value that differs between packets; the other two
        // are equal throughout, so they can never decide a match.
        made.push_back({static_cast<std::uint64_t>(*c), 1024, 100});
    }
    return made;
}

// Runs the real ffmpeg; the error text when it failed.
QString ffmpeg(const QStringList& arguments)
{
    QProcess run;
    run.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-v"), QStringLiteral("error")} + arguments);
    // waitForFinished is false both when ffmpeg could not be started and when it ran longer than
    // two minutes. A crash is asked for separately, because the exit code means nothing then.
    if (!run.waitForFinished(120000) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0) {
        return QStringLiteral("ffmpeg failed: ") + QString::fromUtf8(run.readAllStandardError());
    }
    return {};
}

// Pieces of frames under headers that look right, as a connection that began inside a frame reads them: the
// sampling index and channels of the station's own frames, each claiming `length` bytes.
QByteArray piecesOfFrames(int sampleRate, int channels, int count)
{
    const QList<int> rates{96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    const int index = rates.indexOf(sampleRate);
    const int length = 200;
    QByteArray header(7, '\0');
    header[0] = char(0xff);
    header[1] = char(0xf1); // MPEG-4, no CRC
    header[2] = char((1 << 6) | (index << 2) | (channels >> 2)); // AAC LC
    header[3] = char(((channels & 3) << 6) | (length >> 11));
    header[4] = char((length >> 3) & 0xff);
    header[5] = char(((length & 7) << 5) | 0x1f);
    header[6] = char(0xfc);
    QByteArray pieces;
    for (int i = 0; i < count; ++i) {
        // Bytes from inside frames; these begin with a coupling element no stream of one or two channels has.
        QByteArray body(length - 7, '\0');
        for (int b = 0; b < body.size(); ++b) {
            body[b] = char(0x5a ^ (b * 37 + i * 11));
        }
        pieces += header + body;
    }
    return pieces;
}

QStringList hiddenFiles(const QString& dir)
{
    return QDir(dir).entryList(QStringList{QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
}

// A file that a join cannot take, of the kind named: "missing", "not media" (a line of text), "no audio" (video
// alone), "cut500" (the first 500 bytes of a part, as a power cut leaves one). The reason when it could not be made.
QString makeUnusablePart(const QString& kind, const QString& path)
{
    QFile::remove(path);
    if (kind == QLatin1String("missing")) {
        return {};
    }
    if (kind == QLatin1String("not media")) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("<html>not audio</html>\n") < 0) {
            return file.errorString();
        }
        return {};
    }
    if (kind == QLatin1String("no audio")) {
        return ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                       QStringLiteral("testsrc=d=1:s=32x32:r=5"), QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
                       QStringLiteral("-f"), QStringLiteral("mp4"), path});
    }
    if (kind == QLatin1String("cut500")) {
        if (const QString made = testsupport::makeAacPart(path, 48000, 2, 2, 7); !made.isEmpty()) {
            return made;
        }
        QFile file(path);
        return file.resize(500) ? QString() : file.errorString();
    }
    return QStringLiteral("no such kind: ") + kind;
}

// The pattern with {name} replaced by the value, taken literally.
QRegularExpression filledIn(QString pattern, const QMap<QString, QString>& values)
{
    for (auto it = values.begin(); it != values.end(); ++it) {
        pattern.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), QRegularExpression::escape(it.value()));
    }
    return QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$'));
}

// A library's reason, in parentheses after our sentence: its words, and none of ours or of another sentence.
const QString kTheirs = QStringLiteral("（[A-Za-z][A-Za-z ,'-]*）");

} // namespace

class TestAudioParts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void repeatIsFoundAtTheHead_data();
    void repeatIsFoundAtTheHead();
    void joinKeepsEachPacketOnce_data();
    void joinKeepsEachPacketOnce();
    void brokenOffFrameIsLeftOut();
    void finishKeepsEverySecondThatDecodes_data();
    void finishKeepsEverySecondThatDecodes();
    void holesInsideAPartAreNoAudio_data();
    void holesInsideAPartAreNoAudio();
    void joinNeverReplacesAFile();
    void unreadablePartIsNamed_data();
    void unreadablePartIsNamed();
    void joinRefusalSaysWhatAndWhere_data();
    void joinRefusalSaysWhatAndWhere();
    void finishSaysWhyEachPartIsSetAside_data();
    void finishSaysWhyEachPartIsSetAside();
    void recordingsNeverShareAName();
    void reportTellsFfmpegsReason_data();
    void reportTellsFfmpegsReason();
    void silenceInTheFinishedFileIsReported_data();
    void silenceInTheFinishedFileIsReported();
    void fileMomentsShowTheHourPastAnHour_data();
    void fileMomentsShowTheHourPastAnHour();

private:
    // A working file as a recording FFmpeg writes it, from `seconds` of the noise source starting at `from`.
    QString part(const QString& name, double from, double seconds);

    QTemporaryDir m_dir;
    QString m_noise;
    // The noise cut into HLS segments of about a second, as a station's: their names and lengths in order.
    QStringList m_segments;
    QList<double> m_segmentSeconds;
};

void TestAudioParts::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Noise, not a tone or silence, whose frames would repeat by themselves.
    m_noise = m_dir.filePath(QStringLiteral("noise.aac"));
    const QString made = ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 QStringLiteral("anoisesrc=r=16000:a=0.2:d=40"), QStringLiteral("-c:a"),
                                 QStringLiteral("aac"), QStringLiteral("-f"), QStringLiteral("adts"), m_noise});
    QVERIFY2(made.isEmpty(), qPrintable(made));

    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("hls")));
    const QString list = m_dir.filePath(QStringLiteral("hls/list.m3u8"));
    const QString cut = ffmpeg({QStringLiteral("-i"), m_noise, QStringLiteral("-c"), QStringLiteral("copy"),
                                QStringLiteral("-f"), QStringLiteral("hls"), QStringLiteral("-hls_time"),
                                QStringLiteral("1"), QStringLiteral("-hls_list_size"), QStringLiteral("0"),
                                QStringLiteral("-hls_segment_filename"), m_dir.filePath(QStringLiteral("hls/%03d.ts")),
                                list});
    QVERIFY2(cut.isEmpty(), qPrintable(cut));
    QFile playlist(list);
    QVERIFY(playlist.open(QIODevice::ReadOnly));
    while (!playlist.atEnd()) {
        const QByteArray line = playlist.readLine().trimmed();
        if (line.startsWith("#EXTINF:")) {
            m_segmentSeconds << line.mid(8, line.indexOf(',') - 8).toDouble();
        } else if (!line.isEmpty() && !line.startsWith('#')) {
            m_segments << QString::fromUtf8(line);
        }
    }
    QVERIFY(m_segments.size() >= 30 && m_segments.size() == m_segmentSeconds.size());
}

QString TestAudioParts::part(const QString& name, double from, double seconds)
{
    const QString path = m_dir.filePath(name);
    // The rows of joinKeepsEachPacketOnce use p0.mp4, p1.mp4 and so on again, so the file of an
    // earlier row has to go first.
    QFile::remove(path);
    const RecordingCommand command{{"ffmpeg", "-ss", QString::number(from).toStdString()}, m_noise.toStdString(), {}, {}};
    std::vector<std::string> arguments = partArguments(command, 1, AudioFilter::AdtsToMp4, path.toStdString());
    // -t takes fractions too.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        // The value after -t is overwritten with the length wanted here: part(name, 7, 8) starts
        // at 7 s and gets "-t 8". The loop ends one short of the list, so that i + 1 is always a
        // valid index.
        if (arguments[i] == "-t") {
            arguments[i + 1] = QString::number(seconds).toStdString();
        }
    }
    QStringList list;
    // Starts at 1 because the first element is the program's name, which the ffmpeg helper
    // supplies itself.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        list << QString::fromStdString(arguments[i]);
    }
    const QString made = ffmpeg(list);
    // An empty path tells the caller that ffmpeg failed; its message is not passed on.
    return made.isEmpty() ? path : QString();
}

void TestAudioParts::repeatIsFoundAtTheHead_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("complete"); // no more packets come after `after`
    QTest::addColumn<int>("repeated"); // -1: not known yet

    QTest::newRow("nothing in common") << "abcdef" << "xyz" << true << 0;
    // "abcdef" ends with "def" and the new part begins with it, so three packets are to be
    // dropped.
    QTest::newRow("a backlog reaching back three packets") << "abcdef" << "defghi" << true << 3;
    QTest::newRow("the whole part again") << "abcdef" << "abcdefgh" << true << 6;
    // "bc" does occur in the earlier part, but "x" follows where "d" would have to, so the match
    // never reaches the end and nothing counts as repeated.
    QTest::newRow("seen inside, but not up to the end") << "abcdef" << "bcx" << true << 0;
    // Both "ab" and "abab" end the earlier part and begin the new one. Taking the shorter would
    // leave two packets in twice, so the answer is 4.
    QTest::newRow("the longest repeat wins") << "abababab" << "ababx" << true << 4;
    // After "cd" the next packets could be "ef", which would make the repeat longer, or something
    // else, which would make it none. Until more comes or the part ends there is no answer.
    QTest::newRow("all of it repeats, more may follow") << "abcdef" << "cd" << false << -1;
    // With nothing more to come, a part lying wholly inside the earlier one is a repeat from start
    // to end, even though it stops before "ef".
    QTest::newRow("all of it repeats, and it ended") << "abcdef" << "cd" << true << 2;
    // "ef" reaches the end of the earlier part and "g" goes beyond it, so 2 is final although the
    // part goes on.
    QTest::newRow("decided before the part ends") << "abcdef" << "efg" << false << 2;
}

void TestAudioParts::repeatIsFoundAtTheHead()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(bool, complete);
    QFETCH(int, repeated);

    RepeatMatcher matcher(packets(before.toLatin1().constData()));
    std::optional<std::size_t> found;
    for (const AudioPacket& packet : packets(after.toLatin1().constData())) {
        matcher.feed(packet);
        // Asked after each packet as if more would follow, as during reading; the first answer is
        // kept. Only when there is none is the row's own `complete` used below.
        if ((found = matcher.repeated(false))) {
            break;
        }
    }
    if (!found) {
        found = matcher.repeated(complete);
    }
    QCOMPARE(found ? int(*found) : -1, repeated);
}

void TestAudioParts::joinKeepsEachPacketOnce_data()
{
    // {0, 10, 7, 8} means the noise from 0 to 10 s and from 7 to 15 s. Joined, that covers 0 to 15
    // s, hence 15 expected and not 18.
    QTest::addColumn<QList<double>>("pieces"); // from, seconds; each pair a part
    QTest::addColumn<double>("expected");

    // A reconnect whose backlog reaches back 3 s: those seconds once.
    QTest::newRow("overlap of 3 s") << QList<double>{0, 10, 7, 8} << 15.0;
    // 0 to 5 s and 10 to 15 s: the missing 5 s are not filled with silence, so 10 s remain.
    QTest::newRow("no overlap, a gap") << QList<double>{0, 5, 10, 5} << 10.0;
    QTest::newRow("three parts, each overlapping") << QList<double>{0, 6, 4, 6, 8, 6} << 14.0;
    // The second part covers 4 to 10 s, all of it in the first, and must add nothing.
    QTest::newRow("a part wholly inside the one before") << QList<double>{0, 10, 4, 6} << 10.0;
}

void TestAudioParts::joinKeepsEachPacketOnce()
{
    QFETCH(QList<double>, pieces);
    QFETCH(double, expected);

    std::vector<std::string> parts;
    for (int i = 0; i + 1 < pieces.size(); i += 2) {
        const QString path = part(QStringLiteral("p%1.mp4").arg(i / 2), pieces[i], pieces[i + 1]);
        QVERIFY(!path.isEmpty());
        parts.push_back(path.toStdString());
    }
    const QString output = m_dir.filePath(QStringLiteral("joined.m4a"));
    QFile::remove(output);
    const auto joined = joinAudio(parts, output.toStdString(), {{"title", "Programme A 20240506"}, {"artist", "NHK"}});

    QVERIFY2(joined.ok(), joined.ok() ? "" : joined.error().failure.text.c_str());
    // A packet is about 64 ms at 16 kHz; cuts by -ss land on one.
    QVERIFY2(std::abs(joined.value().seconds - expected) < 0.2, qPrintable(QString::number(joined.value().seconds)));
    QCOMPARE(decodingErrors(output), QString());
    const auto read = readAudioPart(output.toStdString());
    QVERIFY(read.ok());
    QCOMPARE(read.value().packets.size(), joined.value().packets);
    // No packet twice: noise does not repeat by itself.
    std::vector<std::uint64_t> hashes;
    for (const AudioPacket& packet : read.value().packets) {
        hashes.push_back(packet.hash);
    }
    std::sort(hashes.begin(), hashes.end());
    QVERIFY(std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end());

    // At most the programme's length, however much the parts hold.
    QFile::remove(output);
    const auto limited = joinAudio(parts, output.toStdString(), {}, 4.0);
    QVERIFY(limited.ok());
    QVERIFY2(std::abs(limited.value().seconds - 4.0) < 0.1, qPrintable(QString::number(limited.value().seconds)));
}

void TestAudioParts::brokenOffFrameIsLeftOut()
{
    // A raw ADTS stream cut in the middle of a frame, as a dropped connection leaves it.
    QFile whole(m_noise);
    QVERIFY(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.read(60000);
    // Frame by frame, by the lengths their headers give: a sync word also turns up inside the noise's frames.
    const auto byteAt = [&bytes](int at) { return static_cast<unsigned char>(bytes[at]); };
    int lastFrame = -1;
    int lastLength = 0;
    for (int at = 0; at + 7 <= bytes.size() && byteAt(at) == 0xff && (byteAt(at + 1) & 0xf6) == 0xf0;
         at += lastLength) {
        lastFrame = at;
        lastLength = ((byteAt(at + 3) & 0x03) << 11) | (byteAt(at + 4) << 3) | (byteAt(at + 5) >> 5);
        if (lastLength < 7) {
            break;
        }
    }
    QVERIFY(lastFrame > 0);
    QVERIFY2(lastLength > 20 + 7, qPrintable(QString::number(lastLength)));
    const QString cut = m_dir.filePath(QStringLiteral("cut.aac"));
    QFile out(cut);
    QVERIFY(out.open(QIODevice::WriteOnly));
    // The last frame's header and a few bytes of it.
    out.write(bytes.left(lastFrame + 20));
    out.close();
    const QString broken = m_dir.filePath(QStringLiteral("broken.mp4"));
    const QString made = ffmpeg({QStringLiteral("-i"), cut, QStringLiteral("-c"), QStringLiteral("copy"),
                                 QStringLiteral("-bsf:a"), QStringLiteral("aac_adtstoasc"), QStringLiteral("-f"),
                                 QStringLiteral("mp4"), QStringLiteral("-movflags"),
                                 QStringLiteral("+frag_keyframe+empty_moov+default_base_moof"), broken});
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const auto read = readAudioPart(broken.toStdString());
    QVERIFY(read.ok());
    // What a plain copy would keep: the decoder stumbles at its end.
    QVERIFY(!decodingErrors(broken).isEmpty());
    QCOMPARE(damagedTail(read.value(), read.value().packets.size()), std::size_t{1});

    const QString output = m_dir.filePath(QStringLiteral("mended.m4a"));
    QFile::remove(output);
    const auto joined = joinAudio({broken.toStdString(), part(QStringLiteral("next.mp4"), 20, 2).toStdString()},
                                  output.toStdString(), {});
    QVERIFY2(joined.ok(), joined.ok() ? "" : joined.error().failure.text.c_str());
    QCOMPARE(joined.value().damaged, std::size_t{1});
    QCOMPARE(decodingErrors(output), QString());
}

void TestAudioParts::finishKeepsEverySecondThatDecodes_data()
{
    // Each part "rate/channels/seconds", and what became of it: "cut500" (the first 500 bytes, as a power cut
    // leaves a part whose header was being written), "half" (its first half), "head" (it begins with pieces of
    // frames).
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("words"); // in the log

    QTest::newRow("48 kHz stereo, then 44.1 kHz mono from a backup encoder")
        << QStringList{"48000/2/4", "44100/1/3"} << 2 << "2 個のファイルに分けて保存しました";
    // The MP4 header of every AAC part says two channels, and these hold no AAC config: only the frames
    // tell the mono variant from the stereo one.
    QTest::newRow("a stereo variant, then the mono one at the same rate")
        << QStringList{"44100/2/3", "44100/1/3"} << 2 << "44100 Hz 1ch";
    QTest::newRow("mono, then stereo, then mono again")
        << QStringList{"44100/1/2", "44100/2/2", "44100/1/2"} << 3 << "3 個のファイルに分けて保存しました";
    QTest::newRow("a part of 500 bytes between two good ones")
        << QStringList{"48000/2/4", "48000/2/3/cut500", "48000/2/3"} << 1 << "読めないため録音から除き";
    QTest::newRow("a part of 500 bytes at the end")
        << QStringList{"48000/2/4", "48000/2/3/cut500"} << 1 << "End of file";
    QTest::newRow("a part cut in the middle") << QStringList{"48000/2/4/half", "48000/2/3"} << 1 << "";
    QTest::newRow("a part that begins inside a frame") << QStringList{"48000/2/4", "48000/2/3/head"} << 1 << "";
    QTest::newRow("only a part of 500 bytes") << QStringList{"48000/2/3/cut500"} << 0 << "読める音声がありません";
}

void TestAudioParts::finishKeepsEverySecondThatDecodes()
{
    QFETCH(QStringList, parts);
    QFETCH(int, files);
    QFETCH(QString, words);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string finalPath = dir.filePath(QStringLiteral("lesson_20240506_0645.m4a")).toStdString();
    const WorkingFiles working(finalPath);
    std::vector<std::string> paths;
    // What each final file should hold: the seconds that decode in its parts, a new file at each change of format.
    QList<double> expected;
    QList<int> partsIn;
    QByteArray cutBytes;
    QString lastFormat;
    for (int i = 0; i < parts.size(); ++i) {
        const QStringList figures = parts[i].split(QLatin1Char('/'));
        const int rate = figures[0].toInt();
        const int channels = figures[1].toInt();
        const QString damage = figures.value(3);
        const QString path = QString::fromStdString(working.part(i + 1));
        const QByteArray lead = damage == QLatin1String("head") ? piecesOfFrames(rate, channels, 3) : QByteArray();
        const QString made = testsupport::makeAacPart(path, rate, channels, figures[2].toDouble(), 10 + i, lead);
        QVERIFY2(made.isEmpty(), qPrintable(made));
        paths.push_back(path.toStdString());
        if (damage == QLatin1String("head")) {
            // A plain copy of it would not decode cleanly.
            QVERIFY(!decodingErrors(path).isEmpty());
        }
        if (damage == QLatin1String("cut500") || damage == QLatin1String("half")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            const qint64 keep = damage == QLatin1String("cut500") ? 500 : file.size() / 2;
            cutBytes = file.read(keep);
            QVERIFY(file.resize(keep));
        }
        if (damage == QLatin1String("cut500")) {
            continue;
        }
        const double held = decodedSeconds(path);
        QVERIFY2(held > 0.5, qPrintable(path));
        if (figures.mid(0, 2).join(QLatin1Char('/')) != lastFormat) {
            expected << 0.0;
            partsIn << 0;
        }
        lastFormat = figures.mid(0, 2).join(QLatin1Char('/'));
        expected.last() += held;
        ++partsIn.last();
    }
    QStringList lines;
    const FinishedRecording finished =
        finishRecording(paths, finalPath, {{"title", "Programme A 20240506"}},
                        [&](const std::string& line) { lines << QString::fromStdString(line); });
    const QString log = lines.join(QLatin1Char('\n'));

    // The files made, as a player finds them in the folder: the programme's name, then _2, _3 ….
    QStringList made;
    while (QFile::exists(QString::fromStdString(numberedPath(finalPath, made.size() + 1)))) {
        made << QString::fromStdString(numberedPath(finalPath, made.size() + 1));
    }
    QCOMPARE(made.size(), files);
    QCOMPARE(finished.made, files > 0);
    QVERIFY2(log.contains(words), qPrintable(log));
    double total = 0;
    for (int i = 0; i < files; ++i) {
        QCOMPARE(decodingErrors(made[i]), QString());
        const double seconds = decodedSeconds(made[i]);
        // A frame is at most 23 ms here; a part's broken end or pieces of frames at its head may cost one more.
        QVERIFY2(
            std::abs(seconds - expected[i]) < 0.03 * (partsIn[i] + 1),
            qPrintable(QStringLiteral("%1: %2 s, the parts held %3 s").arg(made[i]).arg(seconds).arg(expected[i])));
        total += seconds;
        if (files > 1) {
            QVERIFY2(log.contains(made[i]), qPrintable(log));
        }
    }
    if (files > 0) {
        QCOMPARE(QString::fromStdString(finished.path), made.first());
        QVERIFY2(std::abs(*finished.seconds - total) < 0.1, qPrintable(QString::number(*finished.seconds)));
    }
    // A part that could not be read is set aside, whole, shown, and said where; nothing is left for a recovery.
    const QStringList aside =
        QDir(dir.path()).entryList(QStringList{QStringLiteral("*.unreadable*.mp4")}, QDir::Files | QDir::Hidden);
    const bool cut500 = parts.join(QLatin1Char(' ')).contains(QLatin1String("cut500"));
    QCOMPARE(aside.size(), cut500 ? 1 : 0);
    if (cut500) {
        QFile kept(dir.filePath(aside.front()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), cutBytes);
        QVERIFY2(log.contains(kept.fileName()), qPrintable(log));
        QVERIFY(!aside.front().startsWith(QLatin1Char('.')));
    }
    QCOMPARE(hiddenFiles(dir.path()), QStringList());
}

void TestAudioParts::holesInsideAPartAreNoAudio_data()
{
    QTest::addColumn<QList<int>>("missing"); // segments the playlist names but that are not there

    QTest::newRow("none missing") << QList<int>{};
    QTest::newRow("one missing") << QList<int>{6};
    QTest::newRow("two, apart") << QList<int>{6, 13};
    QTest::newRow("the last but one") << QList<int>{28};
    // Longer than a jump FFmpeg would close up by itself.
    QList<int> fifteen;
    for (int i = 10; i < 25; ++i) {
        fifteen << i;
    }
    QTest::newRow("fifteen in a row") << fifteen;
}

void TestAudioParts::holesInsideAPartAreNoAudio()
{
    QFETCH(QList<int>, missing);

    // The first 30 segments, as a playlist whose missing ones are nowhere: FFmpeg skips them within the part, as
    // it does with a segment a station's server does not have.
    constexpr int kSegments = 30;
    QString text = QStringLiteral("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n");
    double present = 0;
    double absent = 0;
    for (int i = 0; i < kSegments; ++i) {
        text += QStringLiteral("#EXTINF:%1,\n").arg(m_segmentSeconds[i], 0, 'f', 6);
        if (missing.contains(i)) {
            text += QStringLiteral("gone") + m_segments[i] + QLatin1Char('\n');
            absent += m_segmentSeconds[i];
        } else {
            text += m_segments[i] + QLatin1Char('\n');
            present += m_segmentSeconds[i];
        }
    }
    text += QStringLiteral("#EXT-X-ENDLIST\n");
    const QString list = m_dir.filePath(QStringLiteral("hls/holes.m3u8"));
    QFile playlist(list);
    QVERIFY(playlist.open(QIODevice::WriteOnly | QIODevice::Truncate));
    playlist.write(text.toUtf8());
    playlist.close();
    const QString path = m_dir.filePath(QStringLiteral("holes.mp4"));
    QFile::remove(path);
    QStringList arguments;
    for (const std::string& argument :
         partArguments(RecordingCommand{{"ffmpeg"}, list.toStdString(), {}, {}}, 600, AudioFilter::AdtsToMp4,
                       path.toStdString())) {
        arguments << QString::fromStdString(argument);
    }
    arguments.removeFirst();
    const QString made = ffmpeg(arguments);
    QVERIFY2(made.isEmpty(), qPrintable(made));

    // Every packet is one frame of 1024 samples at 16 kHz, the one before a hole too; the holes are apart.
    const auto read = readAudioPart(path.toStdString());
    QVERIFY2(read.ok(), read.ok() ? "" : read.error().text.c_str());
    const AudioPart& part = read.value();
    QCOMPARE(part.timeBaseDen / part.timeBaseNum, 16000);
    for (const AudioPacket& packet : part.packets) {
        QCOMPARE(packet.duration, std::int64_t{1024});
    }
    const std::size_t count = part.packets.size();
    QCOMPARE(part.seconds(), count * 1024 / 16000.0);
    // A segment holds whole frames, so its length in the playlist is its frames' to a microsecond.
    QVERIFY2(std::abs(part.seconds() - present) < 0.001,
             qPrintable(QStringLiteral("%1 s, %2 s there").arg(part.seconds()).arg(present)));
    QVERIFY2(std::abs(part.holeSecondsOf(0, count) - absent) < 0.001,
             qPrintable(QStringLiteral("%1 s of holes, %2 s missing").arg(part.holeSecondsOf(0, count)).arg(absent)));
    int holes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        holes += part.holeSecondsBefore(i) > 0 ? 1 : 0;
    }
    int runs = 0;
    for (int i = 0; i < missing.size(); ++i) {
        runs += i == 0 || missing[i] != missing[i - 1] + 1 ? 1 : 0;
    }
    QCOMPARE(holes, runs);
    QCOMPARE(part.holeSecondsBefore(0), 0.0);
    QCOMPARE(part.holeSecondsBefore(count), 0.0);

    // Joined, the file is as long as its audio: no packet lasts a hole's length, and no hole is left.
    const QString output = m_dir.filePath(QStringLiteral("holes.m4a"));
    QFile::remove(output);
    const auto joined = joinAudio({path.toStdString()}, output.toStdString(), {});
    QVERIFY2(joined.ok(), joined.ok() ? "" : joined.error().failure.text.c_str());
    QCOMPARE(joined.value().packets, count);
    QVERIFY2(std::abs(joined.value().seconds - part.seconds()) < 0.001,
             qPrintable(QString::number(joined.value().seconds)));
    const auto again = readAudioPart(output.toStdString());
    QVERIFY(again.ok());
    QCOMPARE(again.value().packets.size(), count);
    QCOMPARE(again.value().holeSecondsOf(0, count), 0.0);
    QCOMPARE(decodingErrors(output), QString());
}

void TestAudioParts::joinNeverReplacesAFile()
{
    const QString path = part(QStringLiteral("only.mp4"), 0, 2);
    QVERIFY(!path.isEmpty());
    const QString output = m_dir.filePath(QStringLiteral("taken.m4a"));
    QFile taken(output);
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.write("someone else's");
    taken.close();

    const auto joined = joinAudio({path.toStdString()}, output.toStdString(), {});

    QVERIFY(!joined.ok());
    QVERIFY(taken.open(QIODevice::ReadOnly));
    // An error alone is not enough: the file might have been emptied before the join gave up, so
    // its contents are compared too.
    QCOMPARE(taken.readAll(), QByteArray("someone else's"));
}

void TestAudioParts::unreadablePartIsNamed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text"); // a pattern; {part} is the file

    QTest::newRow("missing") << "missing" << "{part} を読めません" + kTheirs;
    QTest::newRow("not media") << "not media" << "{part} を読めません" + kTheirs;
    QTest::newRow("video alone") << "no audio" << QStringLiteral("{part} に音声がありません");
    QTest::newRow("its first 500 bytes") << "cut500" << "{part} を読めません" + kTheirs;
}

void TestAudioParts::unreadablePartIsNamed()
{
    QFETCH(QString, kind);
    QFETCH(QString, text);

    const QString path = m_dir.filePath(QStringLiteral("unusable.mp4"));
    const QString made = makeUnusablePart(kind, path);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const QRegularExpression expected = filledIn(text, {{QStringLiteral("part"), path}});

    // Reading a part and scanning a finished file for silence fail alike, in one sentence that names the file.
    const auto read = readAudioPart(path.toStdString());
    QVERIFY(!read);
    const QString readText = QString::fromStdString(read.error().text);
    QVERIFY2(expected.match(readText).hasMatch(), qPrintable(readText));
    QCOMPARE(QString::fromStdString(read.error().where), path);
    const auto scan = findSilence(path.toStdString());
    QVERIFY(!scan);
    QCOMPARE(QString::fromStdString(scan.error().text), readText);
    QCOMPARE(QString::fromStdString(scan.error().where), path);
}

void TestAudioParts::joinRefusalSaysWhatAndWhere_data()
{
    // What is joined: "good" a part of the noise, "other" a part of another sample rate and channel count, or a
    // kind of makeUnusablePart; "taken" makes the output a file that is there already.
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("writing");
    QTest::addColumn<QString>("text"); // a pattern: {output}, {bad} (the last part), {exists} (EEXIST's words)
    QTest::addColumn<QString>("where");

    QTest::newRow("an output that is there already")
        << QStringList{"good"} << true << true << QStringLiteral("録音ファイルを仕上げられませんでした（{exists}）")
        << "{output}";
    QTest::newRow("no parts") << QStringList{} << false << false << QStringLiteral("途中のファイルがありません")
                              << "{output}";
    QTest::newRow("only a part that is no media")
        << QStringList{"not media"} << false << false << "{bad} を読めません" + kTheirs << "{bad}";
    QTest::newRow("only video") << QStringList{"no audio"} << false << false
                                << QStringLiteral("{bad} に音声がありません") << "{bad}";
    QTest::newRow("a part of another format")
        << QStringList{"good", "other"} << false << false
        << QStringLiteral("{bad} の音声の形式が前の途中のファイルと違います") << "{bad}";
}

void TestAudioParts::joinRefusalSaysWhatAndWhere()
{
    QFETCH(QStringList, parts);
    QFETCH(bool, taken);
    QFETCH(bool, writing);
    QFETCH(QString, text);
    QFETCH(QString, where);

    std::vector<std::string> paths;
    for (int i = 0; i < parts.size(); ++i) {
        const QString path = m_dir.filePath(QStringLiteral("refused%1.mp4").arg(i));
        QString made;
        if (parts[i] == QLatin1String("good")) {
            made = part(QStringLiteral("refused%1.mp4").arg(i), 0, 2).isEmpty() ? QStringLiteral("no part") : QString();
        } else if (parts[i] == QLatin1String("other")) {
            made = testsupport::makeAacPart(path, 44100, 2, 2, 3);
        } else {
            made = makeUnusablePart(parts[i], path);
        }
        QVERIFY2(made.isEmpty(), qPrintable(made));
        paths.push_back(path.toStdString());
    }
    const QString output = m_dir.filePath(QStringLiteral("refused.m4a"));
    QFile::remove(output);
    if (taken) {
        QFile there(output);
        QVERIFY(there.open(QIODevice::WriteOnly));
    }
    const QString bad = paths.empty() ? QString() : QString::fromStdString(paths.back());
    const QString exists = QString::fromStdString(std::system_category().message(EEXIST));
    const QMap<QString, QString> values{
        {QStringLiteral("output"), output}, {QStringLiteral("bad"), bad}, {QStringLiteral("exists"), exists}};

    const auto joined = joinAudio(paths, output.toStdString(), {});

    QVERIFY(!joined);
    const QString said = QString::fromStdString(joined.error().failure.text);
    QVERIFY2(filledIn(text, values).match(said).hasMatch(), qPrintable(said));
    QCOMPARE(QString::fromStdString(joined.error().failure.where), values.value(where.mid(1, where.size() - 2)));
    QCOMPARE(joined.error().writing, writing);
    // Nothing of the join stays behind; a file that was there stays.
    QCOMPARE(QFile::exists(output), taken);
}

void TestAudioParts::finishSaysWhyEachPartIsSetAside_data()
{
    QTest::addColumn<QString>("kind"); // of makeUnusablePart, the second of two parts
    QTest::addColumn<QString>("reason"); // a pattern; {part} is the working file

    QTest::newRow("not media") << "not media" << "{part} を読めません" + kTheirs;
    QTest::newRow("video alone") << "no audio" << QStringLiteral("{part} に音声がありません");
    QTest::newRow("its first 500 bytes") << "cut500" << "{part} を読めません" + kTheirs;
}

void TestAudioParts::finishSaysWhyEachPartIsSetAside()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string finalPath = dir.filePath(QStringLiteral("lesson_20240506_0645.m4a")).toStdString();
    const WorkingFiles working(finalPath);
    const QString good = QString::fromStdString(working.part(1));
    const QString bad = QString::fromStdString(working.part(2));
    QString made = testsupport::makeAacPart(good, 48000, 2, 2, 11);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    made = makeUnusablePart(kind, bad);
    QVERIFY2(made.isEmpty(), qPrintable(made));

    QStringList lines;
    const FinishedRecording finished =
        finishRecording({good.toStdString(), bad.toStdString()}, finalPath, {},
                        [&](const std::string& line) { lines << QString::fromStdString(line); });

    QVERIFY(finished.made);
    QCOMPARE(finished.setAside.size(), std::size_t{1});
    const QString aside = QString::fromStdString(finished.setAside.front());
    // The line names where the part went, and why in one Japanese sentence naming the part, the library's words
    // only in parentheses after it.
    const QRegularExpression line = filledIn(
        QStringLiteral("途中のファイルを読めないため録音から除き、{aside} として残しました（") + reason
            + QStringLiteral("）"),
        {{QStringLiteral("aside"), aside}, {QStringLiteral("part"), bad}});
    QVERIFY2(std::any_of(lines.begin(), lines.end(),
                         [&line](const QString& said) { return line.match(said).hasMatch(); }),
             qPrintable(lines.join(QLatin1Char('\n'))));
}

void TestAudioParts::recordingsNeverShareAName()
{
    // Two recorders on one folder, due at the same second, and a file of the name from an earlier start.
    const std::string named = m_dir.filePath(QStringLiteral("lesson_20240506_0645.m4a")).toStdString();
    const std::vector<Tag> tags{{"title", "Programme A 20240506"}};
    const Expected<std::string, Failure> first = claimRecordingPath(named, tags);
    const Expected<std::string, Failure> second = claimRecordingPath(named, tags);
    QFile earlier(m_dir.filePath(QStringLiteral("lesson_20240506_0645_3.m4a")));
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.close();
    const Expected<std::string, Failure> third = claimRecordingPath(named, tags);

    QVERIFY(first && second && third);
    QCOMPARE(first.value(), named);
    QCOMPARE(QString::fromStdString(second.value()), m_dir.filePath(QStringLiteral("lesson_20240506_0645_2.m4a")));
    QCOMPARE(QString::fromStdString(third.value()), m_dir.filePath(QStringLiteral("lesson_20240506_0645_4.m4a")));
    // Each owner file names this process and the tags, and was not written over.
    QFile owner(QString::fromStdString(WorkingFiles(named).owner()));
    QVERIFY(owner.open(QIODevice::ReadOnly));
    QCOMPARE(owner.readAll(), QByteArray::number(::getpid()) + '\0' + "-metadata" + '\0' + "title=Programme A 20240506" + '\0');

    // A folder that is not there is named, not retried.
    const Expected<std::string, Failure> nowhere =
        claimRecordingPath(m_dir.filePath(QStringLiteral("missing/x.m4a")).toStdString(), tags);
    QVERIFY(!nowhere);
    const QString why = QString::fromStdString(nowhere.error().text);
    QVERIFY2(why.contains(QStringLiteral("missing/.x.m4a.owner")), qPrintable(why));
    QCOMPARE(QString::fromStdString(nowhere.error().where), m_dir.filePath(QStringLiteral("missing/.x.m4a.owner")));
}

void TestAudioParts::reportTellsFfmpegsReason_data()
{
    QTest::addColumn<QString>("stderr");
    QTest::addColumn<FfmpegReport::Fault>("fault");
    QTest::addColumn<QString>("reason");

    using Fault = FfmpegReport::Fault;
    QTest::newRow("a clean run") << "[info] Stream mapping:\n[info]   Stream #0:0 -> #0:0 (copy)\n" << Fault::None
                                 << QString();
    QTest::newRow("connection refused")
        << "[tcp @ 0x55724b108000] [error] Connection to tcp://127.0.0.1:9 failed: Connection refused\n"
           "[error] http://127.0.0.1:9/x.aac: Connection refused\n"
        << Fault::Network << "http://127.0.0.1:9/x.aac: Connection refused";
    QTest::newRow("disk full")
        << "[error] Error closing file /rec/.a.m4a.part1.mp4: No space left on device\n" << Fault::Local
        << "Error closing file /rec/.a.m4a.part1.mp4: No space left on device";
    QTest::newRow("the folder has gone")
        << "[error] /rec/.a.m4a.part2.mp4: No such file or directory\n" << Fault::Local
        << "/rec/.a.m4a.part2.mp4: No such file or directory";
    QTest::newRow("a missing file on the station's side is the station's")
        << "[error] http://x/live.m3u8: No such file or directory\n" << Fault::Network
        << "http://x/live.m3u8: No such file or directory";
    QTest::newRow("MP3 and the ADTS filter")
        << "[aac_adtstoasc @ 0x557b1ded1a80] [error] Codec 'mp3' (86017) is not supported by the bitstream filter "
           "'aac_adtstoasc'. Supported codecs are: aac (86018) \n[error] Error initializing bitstream filter: "
           "aac_adtstoasc\n[error] Error initializing output stream 0:0 -- \n[error] \n"
        << Fault::FilterRefused
        << "Codec 'mp3' (86017) is not supported by the bitstream filter 'aac_adtstoasc'. Supported codecs are: aac "
           "(86018)";
    QTest::newRow("FLAC, which MP4 holds only as an experiment")
        << "[mp4 @ 0x559a0396d8c0] [warning] track 0: codec frame size is not set\n[mp4 @ 0x559a0396d8c0] [error] flac "
           "in MP4 support is experimental, add '-strict -2' if you want to use it.\n[error] Could not write header "
           "for output file #0 (incorrect codec parameters ?): Experimental feature\n[error] Error initializing "
           "output stream 0:0 -- \n[error] \n"
        << Fault::CodecRefused << "flac in MP4 support is experimental, add '-strict -2' if you want to use it.";
    QTest::newRow("an input with no audio: a playlist read as lyrics")
        << "[lrc @ 0x557a038d0800] [warning] Format lrc detected only with low score of 5, misdetection possible!\n"
           "[info] Input #0, lrc, from 'http://x/listen':\n[info]   Stream #0:0: Subtitle: text\n[error] Output "
           "file #0 does not contain any stream\n"
        << Fault::NotAudio << "Output file #0 does not contain any stream";
    QTest::newRow("the input's first timestamp is no fault")
        << "[info] Input #0, hls, from 'http://x/live.m3u8':\n[info]   Duration: N/A, start: 36064.797289, bitrate: "
           "N/A\n[info] Output #0, mp4, to 'x.mp4':\n[info]   Duration: N/A, start: 5.000000, bitrate: N/A\n"
        << Fault::None << QString();
    QTest::newRow("a certificate")
        << "[tls @ 0x55e60697c100] [error] Peer certificate failed verification\n"
           "[error] https://127.0.0.1:8766/seg001.ts: Input/output error\n"
        << Fault::Certificate << "https://127.0.0.1:8766/seg001.ts: Input/output error";
    QTest::newRow("an HLS station's 503, which FFmpeg only warns of")
        << "[http @ 0x55c23819cf40] [warning] HTTP error 503 Service Unavailable\n"
           "[hls @ 0x55c2381a0000] [warning] Failed to reload playlist 0\n"
        << Fault::None << "HTTP error 503 Service Unavailable";
    QTest::newRow("an error outweighs a warned status")
        << "[http @ 0x55c23819cf40] [warning] HTTP error 404 Not Found\n"
           "[error] http://x/live.aac: Server returned 404 Not Found\n"
        << Fault::Network << "http://x/live.aac: Server returned 404 Not Found";
    QTest::newRow("lines broken across reads and by carriage returns")
        << "[error] Server returned 5\r\n[error] Server returned 503 Service Unavailable\r\n" << Fault::Network
        << "Server returned 503 Service Unavailable";
}

void TestAudioParts::reportTellsFfmpegsReason()
{
    QFETCH(QString, stderr);
    QFETCH(FfmpegReport::Fault, fault);
    QFETCH(QString, reason);

    FfmpegReport report;
    const QByteArray text = stderr.toUtf8();
    // As FFmpeg writes it: in pieces that need not end with a line.
    for (int i = 0; i < text.size(); i += 7) {
        // The cuts fall on bytes, so a line, its level mark or a "\r\n" can be split between two
        // calls. mid gives a shorter piece at the end.
        report.take(text.mid(i, 7).toStdString());
    }
    // The rows already end with a line break, so this adds an empty line, which must change
    // neither fault nor reason.
    report.take("\n");
    QCOMPARE(report.fault(), fault);
    QCOMPARE(QString::fromStdString(report.reason()), reason);
    // Only the input's own clock, as FFmpeg names it first.
    const bool stamped = stderr.contains(QStringLiteral("start: 36064"));
    // One row has such a stamp. Its text goes on with the output's "start: 5.000000", which must
    // not replace the input's.
    QCOMPARE(report.inputStart().has_value(), stamped);
    if (stamped) {
        QCOMPARE(*report.inputStart(), 36064.797289);
    }
}

void TestAudioParts::silenceInTheFinishedFileIsReported_data()
{
    // The working file's sound, one stretch after another: "tone:10" a 440 Hz tone, "null:40" digital silence,
    // "quiet:40" noise far below speech, for so many seconds.
    QTest::addColumn<QStringList>("sound");
    QTest::addColumn<QStringList>("silences");

    QTest::newRow("silence between tones")
        << QStringList{"tone:10", "null:40", "tone:10"} << QStringList{"00:10〜00:50"};
    QTest::newRow("quiet but not silent") << QStringList{"tone:10", "quiet:40", "tone:10"} << QStringList();
    QTest::newRow("29 s is a pause") << QStringList{"tone:10", "null:29", "tone:10"} << QStringList();
    QTest::newRow("two stretches") << QStringList{"tone:5", "null:31", "tone:5", "null:35", "tone:5"}
                                   << QStringList{"00:05〜00:36", "00:41〜01:16"};
    QTest::newRow("at the very end") << QStringList{"tone:20", "null:40"} << QStringList{"00:20〜01:00"};
    QTest::newRow("mostly silent") << QStringList{"tone:10", "null:80"} << QStringList{"00:10〜01:30"};
    QTest::newRow("no silence") << QStringList{"tone:30"} << QStringList();
}

void TestAudioParts::silenceInTheFinishedFileIsReported()
{
    QFETCH(QStringList, sound);
    QFETCH(QStringList, silences);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string finalPath = dir.filePath(QStringLiteral("lesson_20240506_0645.m4a")).toStdString();
    const QString part = QString::fromStdString(WorkingFiles(finalPath).part(1));
    QStringList arguments;
    QString inputs;
    double total = 0;
    double silent = 0;
    for (int i = 0; i < sound.size(); ++i) {
        const QString kind = sound[i].section(QLatin1Char(':'), 0, 0);
        const QString seconds = sound[i].section(QLatin1Char(':'), 1);
        const QString source = kind == QLatin1String("tone")
            ? QStringLiteral("sine=frequency=440:sample_rate=8000:duration=%1").arg(seconds)
            : kind == QLatin1String("null") ? QStringLiteral("anullsrc=r=8000:cl=mono:d=%1").arg(seconds)
                                            : QStringLiteral("anoisesrc=r=8000:a=0.003:d=%1:s=7").arg(seconds);
        arguments << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i") << source;
        inputs += QStringLiteral("[%1]").arg(i);
        total += seconds.toDouble();
        silent += kind == QLatin1String("null") && seconds.toDouble() >= 30 ? seconds.toDouble() : 0;
    }
    arguments << QStringLiteral("-filter_complex") << inputs + QStringLiteral("concat=n=%1:v=0:a=1").arg(sound.size())
              << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("24k")
              << QStringLiteral("-f") << QStringLiteral("mp4") << QStringLiteral("-movflags")
              << QStringLiteral("+frag_keyframe+empty_moov+default_base_moof") << QStringLiteral("-frag_duration")
              << QStringLiteral("1000000") << part;
    const QString made = ffmpeg(arguments);
    QVERIFY2(made.isEmpty(), qPrintable(made));

    QStringList lines;
    const FinishedRecording finished =
        finishRecording({part.toStdString()}, finalPath, {{"title", "Programme A 20240506"}},
                        [&](const std::string& line) { lines << QString::fromStdString(line); });

    QVERIFY(finished.made);
    QStringList found;
    for (const std::string& stretch : finished.silences) {
        found << QString::fromStdString(stretch);
    }
    QCOMPARE(found, silences);
    const QStringList said = lines.filter(QStringLiteral("無音"));
    QCOMPARE(said,
             silences.isEmpty()
                 ? QStringList()
                 : QStringList{QStringLiteral("録音の %1 が無音でした").arg(silences.join(QStringLiteral("、")))});
    // Within a frame or two at either end of each stretch.
    QVERIFY2(std::abs(finished.silentSeconds - silent) < 0.3 * (silences.size() + 1),
             qPrintable(QStringLiteral("%1 s found, %2 s made").arg(finished.silentSeconds).arg(silent)));
    QVERIFY2(std::abs(*finished.seconds - total) < 0.5, qPrintable(QString::number(*finished.seconds)));
}

void TestAudioParts::fileMomentsShowTheHourPastAnHour_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");

    QTest::newRow("start") << 0.0 << "00:00";
    QTest::newRow("rounded") << 189.6 << "03:10";
    QTest::newRow("last second of the hour") << 3599.0 << "59:59";
    QTest::newRow("the hour") << 3600.0 << "01:00:00";
    QTest::newRow("past it") << 3725.2 << "01:02:05";
}

void TestAudioParts::fileMomentsShowTheHourPastAnHour()
{
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(fileMomentText(seconds)), text);
}

QTEST_GUILESS_MAIN(TestAudioParts)
#include "tst_audio_parts.moc"
