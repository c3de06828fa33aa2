#include "recording/recording_job.h"
#include "settings/ini_file.h"
#include "support/stream_server.h"
#include "support/tsan_qt_suppressions.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <ctime>

using testsupport::StreamServer;
using Response = StreamServer::Response;
using Outcome = RecordingResult::Outcome;
using namespace std::chrono_literals;


namespace {

// The system clock, remembering its first reading: the start moment the job stamps everything with.
class WatchedClock final : public Clock
{
public:
    time_point now() const override
    {
        const time_point reading = std::chrono::system_clock::now();
        if (!m_first) {
            m_first = reading;
        }
        return reading;
    }

    time_point first() const { return m_first.value_or(time_point{}); }

private:
    mutable std::optional<time_point> m_first;
};

QString stamp(Clock::time_point moment, const char* pattern)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    return QString::fromUtf8(buffer, static_cast<int>(std::strftime(buffer, sizeof buffer, pattern, &local)));
}

// ffprobe's view of a file's container: duration, tags, format name.
QJsonObject probeFormat(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_format"), QStringLiteral("-of"),
                 QStringLiteral("json"), path});
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        return {};
    }
    return QJsonDocument::fromJson(probe.readAllStandardOutput()).object().value(QStringLiteral("format")).toObject();
}

double probedSeconds(const QString& path)
{
    return probeFormat(path).value(QStringLiteral("duration")).toString().toDouble();
}

} // namespace

class TestRecordingFfmpeg : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void lateStartRecordsTheRestTagged();
    void fullMinuteRecording();
    void failuresLeaveNoFile_data();
    void failuresLeaveNoFile();
    void stalledStreamIsBrokenOff();
    void readTimeoutEndsStalledRecordingPlayable();
    void interruptFinalisesRecording();
    void droppedStreamIsReported();

private:
    RecordingResult record(const QString& data4, const QString& url, std::chrono::seconds late,
                           const QString& ffmpegdir = QStringLiteral("ffmpeg -hide_banner -loglevel error"));

    std::unique_ptr<StreamServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    WatchedClock m_clock;
    PosixProcessLauncher m_launcher;
    ProgrammeFields m_programme;
    RecordingPolicy m_policy;
    QStringList m_log;
    Clock::time_point m_due;
};

void TestRecordingFfmpeg::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(), "ffmpeg is not in PATH");
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty(), "ffprobe is not in PATH");
}

void TestRecordingFfmpeg::init()
{
    m_server = std::make_unique<StreamServer>();
    QVERIFY2(m_server->isListening(), qPrintable(m_server->errorString()));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_clock = WatchedClock();
    m_programme = {"06:45", "1", "lesson", "0", "Programme A"};
    m_policy = RecordingPolicy{};
    m_log.clear();
}

// Records the current programme as if its start had been due `late` ago, with the real FFmpeg.
RecordingResult TestRecordingFfmpeg::record(const QString& data4, const QString& url, std::chrono::seconds late,
                                            const QString& ffmpegdir)
{
    const QString text =
        QStringLiteral("[SECTION1]\nffmpegdir = %1\ndata4 = %2\nstreamurl = %3\n").arg(ffmpegdir, data4, url);
    const auto settings = IniFile::parse(text.toStdString(), "settings_kelbaru.ini");
    if (!settings) {
        qFatal("test settings do not load: %s", settings.error().message().c_str());
    }
    RecordingJob job(
        settings.value(), m_clock, m_launcher,
        [this](const std::string& line) { m_log << QString::fromStdString(line); }, [this] { return m_programme; }, {},
        m_policy);
    m_due = std::chrono::system_clock::now() - late;
    return job.run(m_due);
}

void TestRecordingFfmpeg::lateStartRecordsTheRestTagged()
{
    m_server->route(QStringLiteral("live.aac"), Response::endless());
    m_programme.title = "Programme \"A\" 朝の講座";
    m_programme.fileBase = "morning lesson";
    const QString prefix = m_dir->filePath(QStringLiteral("my recordings")) + QLatin1Char('/');
    QVERIFY(QDir().mkpath(prefix));

    // Due 55 s ago, the 1-minute programme has about 5 s left.
    const RecordingResult result = record(prefix, m_server->url(QStringLiteral("live.aac")), 55s);

    const Clock::time_point start = m_clock.first();
    const qint64 late = std::chrono::floor<std::chrono::seconds>(start - m_due).count();
    const auto asked = QString::number(60 - late);
    QVERIFY(late >= 55);
    const QString output = prefix + QStringLiteral("morning lesson") + stamp(start, "_%Y%m%d_%H%M.m4a");
    QCOMPARE(m_log,
             QStringList({QStringLiteral("開始が %1 秒遅れました 残り %2 秒を録音します").arg(late).arg(asked),
                          QStringLiteral("録音中です %1 秒").arg(asked),
                          QStringLiteral("録音終了") + stamp(start, " %Y%m%d_%H%M")}));
    QCOMPARE(result.outcome, Outcome::Recorded);
    QCOMPARE(QString::fromStdString(result.outputPath), output);

    const QJsonObject format = probeFormat(output);
    QVERIFY2(!format.isEmpty(), qPrintable(output));
    QVERIFY2(format.value(QStringLiteral("format_name")).toString().contains(QStringLiteral("m4a")),
             qPrintable(format.value(QStringLiteral("format_name")).toString()));
    const QJsonObject tags = format.value(QStringLiteral("tags")).toObject();
    QCOMPARE(tags.value(QStringLiteral("title")).toString(),
             QStringLiteral("Programme \"A\" 朝の講座") + stamp(start, " %Y%m%d"));
    QCOMPARE(tags.value(QStringLiteral("artist")).toString(), QStringLiteral("NHK"));
    QCOMPARE(tags.value(QStringLiteral("album")).toString(), QStringLiteral("NHK"));
    // MP4 keeps the track as a number, so the leading zero of "%d" does not come back.
    QCOMPARE(tags.value(QStringLiteral("track")).toString().toInt(), stamp(start, "%d").toInt());
    const double seconds = format.value(QStringLiteral("duration")).toString().toDouble();
    QVERIFY2(seconds > asked.toInt() - 1.0 && seconds < asked.toInt() + 1.0, qPrintable(QString::number(seconds)));
}

void TestRecordingFfmpeg::fullMinuteRecording()
{
    m_server->route(QStringLiteral("live.aac"), Response::endless());

    const RecordingResult result =
        record(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 0s);

    const Clock::time_point start = m_clock.first();
    const QString output = m_dir->filePath(QStringLiteral("lesson") + stamp(start, "_%Y%m%d_%H%M.m4a"));
    QCOMPARE(
        m_log,
        QStringList({QStringLiteral("録音中です 60 秒"), QStringLiteral("録音終了") + stamp(start, " %Y%m%d_%H%M")}));
    QCOMPARE(result.outcome, Outcome::Recorded);
    const QJsonObject format = probeFormat(output);
    QCOMPARE(format.value(QStringLiteral("tags")).toObject().value(QStringLiteral("title")).toString(),
             QStringLiteral("Programme A") + stamp(start, " %Y%m%d"));
    const double seconds = format.value(QStringLiteral("duration")).toString().toDouble();
    QVERIFY2(seconds > 59.0 && seconds < 61.0, qPrintable(QString::number(seconds)));
}

void TestRecordingFfmpeg::failuresLeaveNoFile_data()
{
    QTest::addColumn<QString>("directory"); // below the temporary directory
    QTest::addColumn<bool>("streamFound");

    QTest::newRow("stream answers 404") << QString() << false;
    QTest::newRow("output directory missing") << QStringLiteral("missing/") << true;
}

void TestRecordingFfmpeg::failuresLeaveNoFile()
{
    QFETCH(QString, directory);
    QFETCH(bool, streamFound);

    m_server->route(QStringLiteral("live.aac"), streamFound ? Response::endless() : Response::status(404));
    const QString prefix = m_dir->path() + QLatin1Char('/') + directory;

    const RecordingResult result = record(prefix, m_server->url(QStringLiteral("live.aac")), 55s);

    const QString output = QString::fromStdString(result.outputPath);
    QVERIFY(output.startsWith(prefix));
    QCOMPARE(m_log.size(), 5);
    QVERIFY2(m_log.at(1).startsWith(QStringLiteral("録音中です ")), qPrintable(m_log.at(1)));
    QCOMPARE(m_log.at(2), QStringLiteral("録音終了") + stamp(m_clock.first(), " %Y%m%d_%H%M"));
    const QRegularExpression failed(QStringLiteral("^FFmpeg がエラーで終了しました 終了コード [1-9][0-9]*: ")
                                    + QRegularExpression::escape(output) + QLatin1Char('$'));
    QVERIFY2(failed.match(m_log.at(3)).hasMatch(), qPrintable(m_log.at(3)));
    QCOMPARE(m_log.at(4), QStringLiteral("録音ファイルがありません: ") + output);
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    QVERIFY(!QFile::exists(output));
}

void TestRecordingFfmpeg::stalledStreamIsBrokenOff()
{
    // Two seconds of sound, then silence on an open connection: FFmpeg would wait for ever.
    m_server->route(QStringLiteral("live.aac"), Response::stall(2.0));
    m_policy.minimumOverrun = 2s;
    m_policy.secondInterruptAfter = 3s;
    m_policy.interruptGrace = 20s;

    const RecordingResult result =
        record(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 55s);

    const QString output = QString::fromStdString(result.outputPath);
    const int asked = 60 - static_cast<int>(std::chrono::floor<std::chrono::seconds>(m_clock.first() - m_due).count());
    QVERIFY2(m_log.size() == 5, qPrintable(m_log.join(QLatin1Char('\n'))));
    QCOMPARE(m_log.at(1), QStringLiteral("録音中です %1 秒").arg(asked));
    QCOMPARE(m_log.at(2), QStringLiteral("FFmpeg が %1 秒を過ぎても終わらないため中断します").arg(asked + 2));
    QCOMPARE(m_log.at(3), QStringLiteral("録音終了") + stamp(m_clock.first(), " %Y%m%d_%H%M"));
    QCOMPARE(m_log.at(4), QStringLiteral("録音ファイルは再生できない可能性があります: ") + output);
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
}

void TestRecordingFfmpeg::readTimeoutEndsStalledRecordingPlayable()
{
    // With a read time-out among its options FFmpeg ends a stalled recording itself, file complete.
    m_server->route(QStringLiteral("live.aac"), Response::stall(2.0));

    const RecordingResult result =
        record(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 30s,
               QStringLiteral("ffmpeg -hide_banner -loglevel error -rw_timeout 2000000"));

    const QString output = QString::fromStdString(result.outputPath);
    QVERIFY2(m_log.size() == 4, qPrintable(m_log.join(QLatin1Char('\n'))));
    QCOMPARE(m_log.at(2), QStringLiteral("録音終了") + stamp(m_clock.first(), " %Y%m%d_%H%M"));
    QVERIFY2(m_log.at(3).startsWith(QStringLiteral("録音が ")), qPrintable(m_log.at(3)));
    const double seconds = probedSeconds(output);
    QVERIFY2(seconds > 1.0 && seconds < 10.0, qPrintable(QString::number(seconds)));
}

void TestRecordingFfmpeg::interruptFinalisesRecording()
{
    m_server->route(QStringLiteral("live.aac"), Response::endless());
    const QString output = m_dir->filePath(QStringLiteral("interrupted.m4a"));
    auto child = m_launcher.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                                   m_server->url(QStringLiteral("live.aac")).toStdString(), "-t", "600", "-acodec",
                                   "copy", "-y", output.toStdString()});
    QVERIFY2(child.ok(), child.ok() ? "" : child.error().c_str());

    // Once audio reaches the file FFmpeg is in the middle of recording.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(output).size() > 0, 60000);
    child.value()->interrupt();
    const std::optional<ProcessExit> exit = child.value()->waitFor(60s);

    QVERIFY(exit.has_value());
    QVERIFY(probedSeconds(output) > 1.0);
}

void TestRecordingFfmpeg::droppedStreamIsReported()
{
    m_server->route(QStringLiteral("live.aac"), Response::finite(2.0));

    // Due 30 s ago: 30 s asked, the server closes after about 3.
    const RecordingResult result =
        record(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 30s);

    const QString output = QString::fromStdString(result.outputPath);
    QCOMPARE(m_log.size(), 4);
    QVERIFY2(m_log.at(1).startsWith(QStringLiteral("録音中です ")), qPrintable(m_log.at(1)));
    QCOMPARE(m_log.at(2), QStringLiteral("録音終了") + stamp(m_clock.first(), " %Y%m%d_%H%M"));
    const QRegularExpression early(QStringLiteral("^録音が [0-9]+ 秒で終わりました \\(予定 (29|30) 秒\\) "
                                                  "配信が途切れた可能性があります: ")
                                   + QRegularExpression::escape(output) + QLatin1Char('$'));
    QVERIFY2(early.match(m_log.at(3)).hasMatch(), qPrintable(m_log.at(3)));
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    QVERIFY(probedSeconds(output) > 1.0);
}

int main(int argc, char** argv)
{
    // Qt's own event dispatcher rather than GLib's, whose wake-ups between the stream server's thread
    // and ours ThreadSanitizer cannot follow into the uninstrumented library.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    TestRecordingFfmpeg test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_recording_ffmpeg.moc"
