/*
 * Qt Test cases that start a loopback StreamServer, act as its client and check what arrives: raw
 * AAC and MP3 streams, documents, status codes, redirects, stalls, TLS and HLS stations. A case
 * registers routes or a station, then requests them through get() or fetch(), whose bodies gather
 * in m_bodies under their reply until the case inspects them. Small parsers here measure ADTS
 * frames and playlists, while ffprobe and ffmpeg run as child processes to judge timestamps, bit
 * rates and the tone actually heard. Waiting for network replies must spin the event loop, whereas
 * waiting for a tool blocks this thread, so the server has to answer tools without this thread's
 * event loop.
 */
#include "support/stream_server.h"
#include "support/tone_check.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cctype>
#include <memory>

using testsupport::StreamServer;
using Response = StreamServer::Response;
using namespace std::chrono_literals;

// QtTest stores data columns as QVariant, so types passed to addColumn and QFETCH have to be known
// to the meta-type system.
Q_DECLARE_METATYPE(StreamServer::Response)
Q_DECLARE_METATYPE(StreamServer::Outage)
Q_DECLARE_METATYPE(StreamServer::Audio)

namespace {

// Upper limit for one wait, in milliseconds. The QTRY macros return as soon as their condition
// holds, so the generous value costs time only when a case fails.
constexpr int kWaitMs = 20000;

// Seconds of audio in the complete ADTS frames of `data`; -1 when the frames do not follow each other.
double adtsSeconds(const QByteArray& data)
{
    // The walk goes from header to header by the length each one declares, so a single wrong
    // length shows up as a missing syncword at the next step. Empty input gives 0, which lets the
    // cases poll a body that is still growing.
    double seconds = 0;
    int offset = 0;
    // Seven bytes are the shortest ADTS header. Fewer bytes left over belong to a header that is
    // still arriving, so they are left uncounted rather than treated as an error.
    while (offset + 7 <= data.size()) {
        const auto* header = reinterpret_cast<const unsigned char*>(data.constData() + offset);
        // The syncword is twelve set bits: the whole first byte and the upper half of the second.
        // The mask leaves out the low four bits, which carry other header fields.
        if (header[0] != 0xFF || (header[1] & 0xF0) != 0xF0) {
            return -1;
        }
        // The 13-bit frame length, header included, is spread over three bytes: the low two bits
        // of byte 3, all of byte 4 and the high three bits of byte 5. With 0x80, 0x2E, 0x7F that
        // is 0 + 368 + 3 = 371 bytes.
        const int length = ((header[3] & 0x03) << 11) | (header[4] << 3) | (header[5] >> 5);
        // A frame cannot be shorter than its own header. The check also keeps the loop moving,
        // since a length of 0 would leave the offset where it is for good.
        if (length < 7) {
            return -1;
        }
        // The last frame has only partly arrived, which is normal while a stream is being read, so
        // the seconds counted so far stand.
        if (offset + length > data.size()) {
            break;
        }
        // The tone is 44.1 kHz; 1024 samples per raw data block.
        seconds += 1024.0 * ((header[6] & 0x03) + 1) / 44100.0;
        offset += length;
    }
    return seconds;
}

constexpr double kFrameSeconds = 1024.0 / 44100.0;
// Limit for one wait on a tool, in milliseconds. Starting, finishing and the wait after a kill
// each get the full limit, so a hanging tool can take longer than this in total.
constexpr int kToolWaitMs = 60000;

// Runs a tool to its end; its standard output, or a null array with the reason in `error`.
QByteArray runTool(const QString& program, const QStringList& arguments, QString* error)
{
    // Blocks until the tool ends and does not run this thread's event loop meanwhile. Callers tell
    // failure from success by isNull() alone, so each failing path returns a null array and fills
    // `error`, which must point to a valid string.
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(kToolWaitMs) || !process.waitForFinished(kToolWaitMs)) {
        // A QProcess should not be destroyed while its child runs, so the killed child is waited
        // for before the function returns.
        process.kill();
        process.waitForFinished(kToolWaitMs);
        *error = program + QStringLiteral(" did not run to its end: ") + process.errorString();
        return {};
    }
    // The exit code means something only after a normal exit, so a crash is checked for first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return {};
    }
    const QByteArray output = process.readAllStandardOutput();
    // A tool may succeed without printing anything. QByteArray("") is empty but not null, which
    // keeps that case apart from the null array that reports a failure.
    return output.isNull() ? QByteArray("") : output;
}

// A live playlist as a client reads it.
struct Playlist
{
    // Stays -1 when the text has no media sequence line, for instance because the request failed
    // and the body is empty.
    int sequence = -1;
    bool ended = false;
    QStringList segments;
    // Filled from the #EXTINF lines, independently of `segments`. The two lists match by index
    // only when the playlist is well formed, so the cases compare both sizes before pairing them.
    QList<double> durations;
};

// Reads just the tags the cases need and skips other lines that begin with '#'. A non-empty line
// without '#' is taken as a segment address. Lines are split at '\n' alone, so a '\r' would stay
// part of the segment's name and make comparisons fail.
Playlist parsePlaylist(const QByteArray& text)
{
    Playlist playlist;
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith("#EXT-X-MEDIA-SEQUENCE:")) {
            // The tag with its colon is 22 characters long, so the number starts at index 22.
            playlist.sequence = line.mid(22).toInt();
        } else if (line.startsWith("#EXT-X-ENDLIST")) {
            playlist.ended = true;
        } else if (line.startsWith("#EXTINF:")) {
            // The duration lies between the 8-character tag and the comma. In "#EXTINF:2.000," the
            // comma is at 13, so five characters from index 8 give "2.000". Without a comma the
            // length is negative and mid() takes the rest of the line.
            playlist.durations.append(line.mid(8, line.indexOf(',') - 8).toDouble());
        } else if (!line.isEmpty() && !line.startsWith('#')) {
            playlist.segments.append(QString::fromUtf8(line));
        }
    }
    return playlist;
}

// Turns {0, 1, 2} into "0 1 2" for failure messages, and for comparisons whose failure should show
// both sequences in full.
QString stepsText(const QVector<int>& steps)
{
    QStringList texts;
    for (const int step : steps) {
        texts.append(QString::number(step));
    }
    return texts.join(QLatin1Char(' '));
}

} // namespace

// QtTest runs the private slots as cases. A slot named with `_data` fills the table for its
// namesake, which then runs once per row, with init() and cleanup() around each row so that no
// reply or body carries over from one to the next.
class TestStreamServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void endlessStreamStartsPromptlyAndKeepsPace();
    void finiteStreamEndsAfterItsLength_data();
    void finiteStreamEndsAfterItsLength();
    void stallKeepsConnectionOpenWithoutData_data();
    void stallKeepsConnectionOpenWithoutData();
    void documentIsServedWithItsType_data();
    void documentIsServedWithItsType();
    void stallLimitEndsTheStall_data();
    void stallLimitEndsTheStall();
    void streamEndsAsTheClientsVersionAllows_data();
    void streamEndsAsTheClientsVersionAllows();
    void statusIsAnswered_data();
    void statusIsAnswered();
    void redirectIsFollowed();
    void redirectLoopIsTooManyRedirects_data();
    void redirectLoopIsTooManyRedirects();
    void silentRouteNeverAnswers();
    void requestsAreCountedPerPath();
    void disconnectAllEndsOpenStreams();
    void destructionStopsTheServer();
    void httpsIsRejectedUnlessItsCertificateIsTrusted();

    void hlsPlaylistSlidesWithTheClock_data();
    void hlsPlaylistSlidesWithTheClock();
    void hlsSegmentsContinueEachOthersTimestamps();
    void ffmpegRecordsTheHlsStationFromItsBacklog();
    void stationOutageDoesWhatItSays_data();
    void stationOutageDoesWhatItSays();
    void stationSegmentFaultsDoWhatTheySay();
    void liveStreamPlaysTheSteppedTone_data();
    void liveStreamPlaysTheSteppedTone();
    void heardSecondsTellRepeatsAndGaps_data();
    void heardSecondsTellRepeatsAndGaps();
    void broadcasterVariantIsEncryptedPackedAudio_data();
    void broadcasterVariantIsEncryptedPackedAudio();
    void broadcasterVariantGoesDown();
    void broadcasterSilenceIsDigitalSilence();

private:
    // The body of a GET that the server answers in full.
    QByteArray fetch(const QString& url, int* code = nullptr);
    // Starts a GET whose body collects into m_bodies[reply].
    QNetworkReply* get(const QString& url, QNetworkRequest request = QNetworkRequest());
    static int status(QNetworkReply* reply);

    // Owns the replies it hands out as their parent, so the cases never delete one themselves.
    // Replies stay usable until cleanup() resets the manager.
    std::unique_ptr<QNetworkAccessManager> m_manager;
    // Filled by the handler that get() installs, which drains the reply as data comes in. A case
    // must therefore read the body here and not from the reply, which would already be empty.
    QHash<QNetworkReply*, QByteArray> m_bodies;
};

// Runs before each row. The keys left in m_bodies are addresses of replies deleted with the
// previous manager, and a new reply may be given the same address, so the map has to be cleared or
// old bytes would be counted as new ones.
void TestStreamServer::init()
{
    m_manager = std::make_unique<QNetworkAccessManager>();
    m_bodies.clear();
}

// Deletes the manager and with it the replies and their handlers, including those of streams that
// never end by themselves.
void TestStreamServer::cleanup()
{
    m_manager.reset();
}

// Overwrites the address in `request` but keeps its headers, attributes and TLS configuration,
// which is how cases pass a redirect policy or a trusted certificate. Returns at once; the
// transfer advances only while the event loop runs.
QNetworkReply* TestStreamServer::get(const QString& url, QNetworkRequest request)
{
    request.setUrl(QUrl(url));
    QNetworkReply* reply = m_manager->get(request);
    // The reply is the sender, so its deletion also removes this connection and the captured
    // pointer is not used afterwards. Reading on every signal lets cases poll the body of a stream
    // that has no end.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { m_bodies[reply] += reply->readAll(); });
    return reply;
}

// Gives 0 while no status line has arrived or when the connection closed without one, because an
// absent attribute converts to 0. The cases rely on that to recognise a request closed without an
// answer.
int TestStreamServer::status(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Runs the event loop in short slices until the reply is finished or kWaitMs has passed. It does
// not fail the test by itself: after a timeout `code` is -1 and the bytes received so far are
// returned, and a connection closed without an answer gives 0. Cases that care must compare the
// code.
QByteArray TestStreamServer::fetch(const QString& url, int* code)
{
    QNetworkReply* reply = get(url);
    QElapsedTimer clock;
    clock.start();
    while (!reply->isFinished() && clock.elapsed() < kWaitMs) {
        QTest::qWait(10);
    }
    if (code) {
        *code = reply->isFinished() ? status(reply) : -1;
    }
    // value() gives an empty body when nothing arrived, without adding an entry to the map.
    return m_bodies.value(reply);
}

void TestStreamServer::endlessStreamStartsPromptlyAndKeepsPace()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), Response::endless());

    QElapsedTimer clock;
    // Started before the request, so the elapsed time covers the whole transfer and can safely
    // serve as a lower bound at the end.
    clock.start();
    QNetworkReply* reply = get(server.url(QStringLiteral("live")));
    // Attached before the event loop runs again, so the signal for the headers cannot slip by
    // between the request and the spy.
    QSignalSpy headers(reply, &QNetworkReply::metaDataChanged);
    QTRY_VERIFY_WITH_TIMEOUT(headers.count() > 0, kWaitMs);
    QCOMPARE(status(reply), 200);
    QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("audio/aac"));

    // Past the two-second tone, so the frames must also run on across the loop.
    QTRY_VERIFY_WITH_TIMEOUT(adtsSeconds(m_bodies[reply]) >= 3.0, kWaitMs);
    QVERIFY(!reply->isFinished());
    // Audio beyond the first second is only sent as the clock moves on, so three seconds cannot
    // arrive in much under two.
    QVERIFY2(clock.elapsed() >= 1900, qPrintable(QString::number(clock.elapsed())));
}

void TestStreamServer::finiteStreamEndsAfterItsLength_data()
{
    QTest::addColumn<double>("seconds");
    // Half a second fits in what the server sends at once, so this row ends without pacing. The
    // other row needs both the pacing and a second pass through the two-second tone.
    QTest::newRow("within the first burst") << 0.5;
    QTest::newRow("paced and across the tone's loop") << 2.5;
}

void TestStreamServer::finiteStreamEndsAfterItsLength()
{
    QFETCH(double, seconds);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("short"), Response::finite(seconds));

    QNetworkReply* reply = get(server.url(QStringLiteral("short")));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kWaitMs);
    // A stream cut in the middle would also finish, but with an error, so this tells a proper end
    // from a dropped connection.
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(status(reply), 200);
    const double received = adtsSeconds(m_bodies[reply]);
    // The server has to send the first whole number of frames that covers the length. For 2.5 s
    // that is 108 frames or 2.508 s; 107 would fall short and 109 would exceed the bound.
    QVERIFY2(received >= seconds && received < seconds + kFrameSeconds, qPrintable(QString::number(received)));
}

void TestStreamServer::stallKeepsConnectionOpenWithoutData_data()
{
    QTest::addColumn<double>("seconds");
    QTest::newRow("after a second and a half of audio") << 1.5;
    // With 0 seconds the wait for audio passes on an empty body, so this row checks that headers
    // alone arrive and nothing follows them.
    QTest::newRow("right after the headers") << 0.0;
}

void TestStreamServer::stallKeepsConnectionOpenWithoutData()
{
    QFETCH(double, seconds);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("stuck"), Response::stall(seconds));

    QNetworkReply* reply = get(server.url(QStringLiteral("stuck")));
    // The headers must reach the client although the response never completes, so the status is
    // polled instead of waiting for the reply to finish.
    QTRY_COMPARE_WITH_TIMEOUT(status(reply), 200, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(adtsSeconds(m_bodies[reply]) >= seconds, kWaitMs);
    const qsizetype bytes = m_bodies[reply].size();
    // A live stream would have sent another half second meanwhile.
    QTest::qWait(600);
    // Compares bytes rather than seconds, since adtsSeconds() would overlook part of a frame that
    // trickled in during the wait.
    QCOMPARE(m_bodies[reply].size(), bytes);
    QVERIFY(!reply->isFinished());
    // The stall sets in at the first frame that covers the requested length: 65 frames or 1.509 s
    // for 1.5 s.
    QVERIFY(adtsSeconds(m_bodies[reply]) < seconds + kFrameSeconds);
}

void TestStreamServer::documentIsServedWithItsType_data()
{
    QTest::addColumn<Response>("response");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("body");

    // The body contains bytes outside ASCII, so a text conversion on the way out would change it
    // and fail the byte comparison.
    const QByteArray page = "<!DOCTYPE html>\n<html><body>\xe6\xba\x96\xe5\x82\x99\xe4\xb8\xad</body></html>\n";
    QTest::newRow("web page") << Response::document("text/html; charset=utf-8", page) << 200
                              << QStringLiteral("text/html; charset=utf-8") << page;
    QTest::newRow("error page") << Response::document("text/html", "<p>gone</p>", 410) << 410
                                << QStringLiteral("text/html") << QByteArrayLiteral("<p>gone</p>");
    // One segment is given without a leading slash and one with it. Both are expected with exactly
    // one slash in the playlist, which makes them absolute paths on the server.
    QTest::newRow("HLS playlist") << Response::hlsPlaylist({QStringLiteral("s0.aac"), QStringLiteral("/s1.aac")}, 2.0)
                                  << 200 << QStringLiteral("application/vnd.apple.mpegurl")
                                  << QByteArrayLiteral("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                                                       "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.000,\n/s0.aac\n"
                                                       "#EXTINF:2.000,\n/s1.aac\n");
}

void TestStreamServer::documentIsServedWithItsType()
{
    QFETCH(Response, response);
    QFETCH(int, code);
    QFETCH(QString, type);
    QFETCH(QByteArray, body);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("doc"), response);

    QNetworkReply* reply = get(server.url(QStringLiteral("doc")));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kWaitMs);
    QCOMPARE(status(reply), code);
    QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(), type);
    QCOMPARE(m_bodies[reply], body);

    // The head alone for HEAD, with the length the body would have.
    QNetworkReply* head = m_manager->head(QNetworkRequest(QUrl(server.url(QStringLiteral("doc")))));
    QTRY_VERIFY_WITH_TIMEOUT(head->isFinished(), kWaitMs);
    QCOMPARE(status(head), code);
    // For the page this length counts bytes, not characters, so it must equal the size of the
    // encoded body.
    QCOMPARE(head->header(QNetworkRequest::ContentLengthHeader).toInt(), body.size());
    // This reply was not made by get(), so no handler has drained it and bytes delivered as a body
    // would still be readable here.
    QVERIFY(head->readAll().isEmpty());
}

void TestStreamServer::stallLimitEndsTheStall_data()
{
    QTest::addColumn<bool>("endEarly");
    QTest::newRow("at its limit") << false;
    QTest::newRow("when asked") << true;
}

void TestStreamServer::stallLimitEndsTheStall()
{
    QFETCH(bool, endEarly);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("stuck"), Response::stall(0));
    server.route(QStringLiteral("live"), Response::endless());
    // The stalled request must be under way before the limit is set up, which the wait for its
    // status ensures.
    QNetworkReply* stuck = get(server.url(QStringLiteral("stuck")));
    QTRY_COMPARE_WITH_TIMEOUT(status(stuck), 200, kWaitMs);

    // Takes the paths whose stall it ends and how long to let it last. The row that ends early
    // gets 20 s, far beyond the time it takes to reach end(), so the check just after construction
    // and the early end are not mixed up with the timer.
    testsupport::StallLimit limit(server, {QStringLiteral("stuck")}, endEarly ? 20s : 300ms);
    QVERIFY(limit.lasting());
    if (endEarly) {
        // The limit has to count as over as soon as end() returns, before the client has noticed
        // that its connection is finished.
        limit.end();
        QVERIFY(!limit.lasting());
    }

    QTRY_VERIFY_WITH_TIMEOUT(stuck->isFinished(), kWaitMs);
    QVERIFY(!limit.lasting());
    // Ending the stall must not release audio that was held back; the client gets its headers and
    // then the end.
    QVERIFY(m_bodies[stuck].isEmpty());
    // The stalled path is gone; the others still answer.
    QNetworkReply* again = get(server.url(QStringLiteral("stuck")));
    QTRY_VERIFY_WITH_TIMEOUT(again->isFinished(), kWaitMs);
    // The route has been removed, so the path is answered like one that was never registered. A
    // retrying client would see an error instead of a second stall.
    QCOMPARE(status(again), 404);
    // An endless stream never finishes, so a first complete frame is the sign that this route
    // still works.
    QNetworkReply* live = get(server.url(QStringLiteral("live")));
    QTRY_VERIFY_WITH_TIMEOUT(adtsSeconds(m_bodies[live]) > 0, kWaitMs);
}

void TestStreamServer::streamEndsAsTheClientsVersionAllows_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("chunked");
    // HTTP/1.1 can mark the end of a body of unknown length with an empty chunk. HTTP/1.0 has no
    // chunked coding, so there the closing connection is the only end mark.
    QTest::newRow("HTTP/1.1: closing chunk") << QByteArrayLiteral("HTTP/1.1") << true;
    QTest::newRow("HTTP/1.0: the close alone") << QByteArrayLiteral("HTTP/1.0") << false;
}

void TestStreamServer::streamEndsAsTheClientsVersionAllows()
{
    QFETCH(QByteArray, version);
    QFETCH(bool, chunked);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("short"), Response::finite(0.3));

    // A bare socket shows the bytes as sent. QNetworkAccessManager would decode the chunks and
    // hide the very framing this case checks.
    QTcpSocket socket;
    QByteArray response;
    connect(&socket, &QTcpSocket::readyRead, this, [&] { response += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    // Written before the connection is up; the socket buffers the request and sends it once
    // connected. There is no "Connection: close" header, so the server has to close on its own for
    // the next wait to succeed.
    socket.write("GET /short " + version + "\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, kWaitMs);
    // Bytes may remain in the buffer after the disconnect, so one last read completes the
    // response.
    response += socket.readAll();

    const int headEnd = response.indexOf("\r\n\r\n");
    QVERIFY(headEnd > 0);
    const QByteArray head = response.left(headEnd);
    QByteArray body = response.mid(headEnd + 4);
    QVERIFY2(head.startsWith(version + " 200 OK\r\n"), head.constData());
    // A client that announced HTTP/1.0 must not get the header, since it would take the chunk
    // sizes for audio.
    QCOMPARE(head.contains("\r\nTransfer-Encoding: chunked"), chunked);
    if (chunked) {
        // Undoes the chunked coding: a size in hexadecimal, CRLF, that many bytes, CRLF. For
        // "5\r\nhello\r\n" the size ends at 1, the data starts at 3, the closing CRLF is at 8, and
        // 1 + 4 + 5 = 10 bytes are removed before the next round.
        QByteArray joined;
        for (;;) {
            const int sizeEnd = body.indexOf("\r\n");
            // A missing line end, or an empty size line, would mean that the previous chunk's size
            // was wrong.
            QVERIFY(sizeEnd > 0);
            bool ok = false;
            const int size = body.left(sizeEnd).toInt(&ok, 16);
            QVERIFY(ok);
            if (size == 0) {
                // The closing chunk is "0", its line end and one empty line. Comparing all that
                // remains also shows that no bytes follow it.
                QCOMPARE(body.mid(sizeEnd), QByteArrayLiteral("\r\n\r\n"));
                break;
            }
            QCOMPARE(body.mid(sizeEnd + 2 + size, 2), QByteArrayLiteral("\r\n"));
            joined += body.mid(sizeEnd + 2, size);
            body.remove(0, sizeEnd + 4 + size);
        }
        body = joined;
    }
    const double received = adtsSeconds(body);
    // Both framings must yield the same audio: 0.3 s is covered by 13 frames, which last 0.302 s.
    QVERIFY2(received >= 0.3 && received < 0.3 + kFrameSeconds, qPrintable(QString::number(received)));
}

void TestStreamServer::statusIsAnswered_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("code");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::newRow("path without a route") << QStringLiteral("nowhere") << 404 << QNetworkReply::ContentNotFoundError;
    QTest::newRow("403") << QStringLiteral("forbidden") << 403 << QNetworkReply::ContentAccessDenied;
    QTest::newRow("503") << QStringLiteral("busy") << 503 << QNetworkReply::ServiceUnavailableError;
    // A 200 answer made by Response::status() is a complete response with a short text body, so it
    // finishes without an error, unlike a stream.
    QTest::newRow("200 without audio") << QStringLiteral("plain") << 200 << QNetworkReply::NoError;
}

void TestStreamServer::statusIsAnswered()
{
    QFETCH(QString, path);
    QFETCH(int, code);
    QFETCH(QNetworkReply::NetworkError, error);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("forbidden"), Response::status(403));
    server.route(QStringLiteral("busy"), Response::status(503));
    server.route(QStringLiteral("plain"), Response::status(200));
    server.route(QStringLiteral("live"), Response::endless());

    QNetworkReply* reply = get(server.url(path));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kWaitMs);
    QCOMPARE(status(reply), code);
    QCOMPARE(reply->error(), error);
    // The body repeats the code in plain text, so for the unrouted path it begins with "404 ".
    QVERIFY(m_bodies[reply].startsWith(QByteArray::number(code) + ' '));

    // The fallback answers every path without a route, and only those.
    server.setFallback(Response::status(410));
    // Asks for a path that no route covers. The fallback was set after the server had begun
    // answering, so it must apply to later requests without a restart.
    QNetworkReply* other = get(server.url(QStringLiteral("elsewhere")));
    QTRY_VERIFY_WITH_TIMEOUT(other->isFinished(), kWaitMs);
    QCOMPARE(status(other), 410);
}

void TestStreamServer::redirectIsFollowed()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("old"), Response::redirect(QStringLiteral("new")));
    server.route(QStringLiteral("new"), Response::finite(0.2));

    QNetworkRequest request;
    // Under a manual policy the reply would finish on the redirect itself. This policy follows it,
    // except from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = get(server.url(QStringLiteral("old")), request);
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kWaitMs);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // After following redirects the reply reports the address that finally answered, not the one
    // asked for.
    QCOMPARE(reply->url(), QUrl(server.url(QStringLiteral("new"))));
    QVERIFY(adtsSeconds(m_bodies[reply]) >= 0.2);
    // One request per hop: the server counts the redirecting path and its target separately, and
    // the client must not have asked either of them twice.
    QCOMPARE(server.requestCount(QStringLiteral("old")), 1);
    QCOMPARE(server.requestCount(QStringLiteral("new")), 1);
}

void TestStreamServer::redirectLoopIsTooManyRedirects_data()
{
    QTest::addColumn<QString>("next");
    QTest::newRow("to itself") << QStringLiteral("a");
    QTest::newRow("through another path") << QStringLiteral("b");
}

void TestStreamServer::redirectLoopIsTooManyRedirects()
{
    QFETCH(QString, next);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("a"), Response::redirect(next));
    // This route always leads back to the first path and uses 307 instead of the default code. In
    // the row where the first path points to itself, it is never asked.
    server.route(QStringLiteral("b"), Response::redirect(QStringLiteral("a"), 307));

    // With 5 redirects allowed the client makes 6 requests, and the sixth answer is one redirect
    // too many. Between two paths that is a, b, a, b, a, b; for the self loop all six go to the
    // first path.
    const int allowed = 5;
    QNetworkRequest request;
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(allowed);
    QNetworkReply* reply = get(server.url(QStringLiteral("a")), request);
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kWaitMs);
    QCOMPARE(reply->error(), QNetworkReply::TooManyRedirectsError);
    // The first request and every redirect followed.
    QCOMPARE(server.requestCount(QStringLiteral("a")) + server.requestCount(QStringLiteral("b")), allowed + 1);
    // Guards the data rows themselves: the second path must have been asked exactly when the loop
    // is meant to run through it.
    QCOMPARE(server.requestCount(QStringLiteral("b")) > 0, next == QStringLiteral("b"));
}

void TestStreamServer::silentRouteNeverAnswers()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("quiet"), Response::silent());

    QNetworkReply* reply = get(server.url(QStringLiteral("quiet")));
    // Waiting for the count proves that the request reached the server, so the quiet that follows
    // is the route's doing and not a connection still being set up.
    QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(QStringLiteral("quiet")), 1, kWaitMs);
    QTest::qWait(500);
    QVERIFY(!reply->isFinished());
    // Tests the attribute for validity because status() would turn a missing one into 0. No status
    // line at all distinguishes this route from a stall, which sends its headers first.
    QVERIFY(!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    QVERIFY(m_bodies[reply].isEmpty());
}

void TestStreamServer::requestsAreCountedPerPath()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QCOMPARE(server.url(QStringLiteral("a")), QStringLiteral("http://127.0.0.1:%1/a").arg(server.port()));
    // A leading slash makes no difference, neither here nor when routes are registered and counted
    // below.
    QCOMPARE(server.url(QStringLiteral("/a")), server.url(QStringLiteral("a")));
    server.route(QStringLiteral("/a"), Response::status(200));
    server.route(QStringLiteral("b"), Response::status(200));

    QNetworkRequest request;
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("kelbaru-test/1"));
    // The second path carries a query. It must reach the same route as the first and be counted
    // with it.
    const QStringList paths = {QStringLiteral("a"), QStringLiteral("a?take=2"), QStringLiteral("b")};
    for (const QString& path : paths) {
        QNetworkReply* reply = get(server.url(path), request);
        // Each request finishes before the next starts, so the order of the server's log is fixed
        // and the indexes below are reliable.
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kWaitMs);
        QCOMPARE(status(reply), 200);
    }
    QCOMPARE(server.requestCount(QStringLiteral("a")), 2);
    QCOMPARE(server.requestCount(QStringLiteral("/b")), 1);
    QCOMPARE(server.requestCount(QStringLiteral("c")), 0);

    const QList<StreamServer::Request> seen = server.requests();
    QCOMPARE(seen.size(), 3);
    // The second request was the one with the query, and the log keeps the path without it.
    QCOMPARE(seen[1].path, QStringLiteral("/a"));
    QCOMPARE(seen[2].path, QStringLiteral("/b"));
    QCOMPARE(seen[2].method, QByteArrayLiteral("GET"));
    QCOMPARE(seen[2].header("User-Agent"), QByteArrayLiteral("kelbaru-test/1"));
}

void TestStreamServer::disconnectAllEndsOpenStreams()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), Response::endless());

    QNetworkReply* first = get(server.url(QStringLiteral("live")));
    QNetworkReply* second = get(server.url(QStringLiteral("live")));
    // Both streams must be delivering audio before they are cut, otherwise the case could pass on
    // connections that had not been answered yet.
    QTRY_VERIFY_WITH_TIMEOUT(adtsSeconds(m_bodies[first]) > 0 && adtsSeconds(m_bodies[second]) > 0, kWaitMs);
    server.disconnectAll();
    QTRY_VERIFY_WITH_TIMEOUT(first->isFinished() && second->isFinished(), kWaitMs);

    // Still listening afterwards.
    QNetworkReply* again = get(server.url(QStringLiteral("live")));
    QTRY_VERIFY_WITH_TIMEOUT(adtsSeconds(m_bodies[again]) > 0, kWaitMs);
    // The count includes the two streams that were cut, so disconnectAll() closes connections
    // without resetting the log.
    QCOMPARE(server.requestCount(QStringLiteral("live")), 3);
}

void TestStreamServer::destructionStopsTheServer()
{
    auto server = std::make_unique<StreamServer>();
    QVERIFY2(server->isListening(), qPrintable(server->errorString()));
    server->route(QStringLiteral("live"), Response::endless());
    // Taken now because the address is needed once more after the server is gone.
    const QString url = server->url(QStringLiteral("live"));

    QNetworkReply* reply = get(url);
    QTRY_VERIFY_WITH_TIMEOUT(adtsSeconds(m_bodies[reply]) > 0, kWaitMs);
    // Destroying the server has to end the stream still open on it; otherwise the reply would hang
    // until its wait runs out.
    server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kWaitMs);

    QNetworkReply* late = get(url);
    QTRY_VERIFY_WITH_TIMEOUT(late->isFinished(), kWaitMs);
    // Refusal, rather than a timeout or an empty answer, shows that the listening port itself was
    // released.
    QCOMPARE(late->error(), QNetworkReply::ConnectionRefusedError);
}

void TestStreamServer::httpsIsRejectedUnlessItsCertificateIsTrusted()
{
    StreamServer server(StreamServer::Scheme::Https);
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QVERIFY(server.url(QStringLiteral("live")).startsWith(QStringLiteral("https://127.0.0.1:")));
    server.route(QStringLiteral("live"), Response::finite(0.2));

    // Uses the default set of certificate authorities, which does not vouch for the server's own
    // certificate, so the handshake fails before an HTTP request is sent.
    QNetworkReply* verifying = get(server.url(QStringLiteral("live")));
    QTRY_VERIFY_WITH_TIMEOUT(verifying->isFinished(), kWaitMs);
    QCOMPARE(verifying->error(), QNetworkReply::SslHandshakeFailedError);

    // The same server passes once its certificate is trusted, so the rejection above was the
    // verification and not a broken TLS setup.
    // A fresh connection, since the manager would reuse the one whose configuration failed.
    m_manager->clearConnectionCache();
    QNetworkRequest request;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the authorities of this one request with the server's certificate and leaves the
    // process-wide default alone. The host name is still verified, so the certificate must also be
    // valid for 127.0.0.1.
    tls.setCaCertificates({server.certificate()});
    request.setSslConfiguration(tls);
    QNetworkReply* trusting = get(server.url(QStringLiteral("live")), request);
    QTRY_VERIFY_WITH_TIMEOUT(trusting->isFinished(), kWaitMs);
    QCOMPARE(trusting->error(), QNetworkReply::NoError);
    QCOMPARE(status(trusting), 200);
    QVERIFY(adtsSeconds(m_bodies[trusting]) >= 0.2);
}

void TestStreamServer::hlsPlaylistSlidesWithTheClock_data()
{
    QTest::addColumn<double>("segmentSeconds");
    QTest::addColumn<int>("listed");
    QTest::newRow("1 s segments, the newest 3") << 1.0 << 3;
    QTest::newRow("2 s segments, the newest 5") << 2.0 << 5;
}

void TestStreamServer::hlsPlaylistSlidesWithTheClock()
{
    QFETCH(double, segmentSeconds);
    QFETCH(int, listed);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QString error;
    // Returns the playlist's path relative to the server's root, or an empty string with the
    // reason in `error`.
    const QString path = server.addHlsStation(QStringLiteral("radio"), segmentSeconds, listed, &error);
    QVERIFY2(!path.isEmpty(), qPrintable(error));
    QCOMPARE(path, QStringLiteral("radio/live.m3u8"));
    // Made with its backlog already broadcast.
    const double born = server.stationSeconds(QStringLiteral("radio"));
    // The station must start with enough finished segments to fill its playlist, but not many
    // more. For 3 segments of 1 s its clock reads from 3 up to 8 s, for 5 of 2 s from 10 up to 15
    // s.
    QVERIFY2(born >= listed * segmentSeconds && born < listed * segmentSeconds + 5, qPrintable(QString::number(born)));

    QList<int> sequences;
    QElapsedTimer clock;
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            QTest::qWait(static_cast<int>(2500 * segmentSeconds));
        }
        // The station's clock runs on during the request. Readings before and after it bracket the
        // moment of the answer, so the checks below hold however slow the machine is.
        const double before = server.stationSeconds(QStringLiteral("radio"));
        int code = 0;
        const Playlist playlist = parsePlaylist(fetch(server.url(path), &code));
        const double after = server.stationSeconds(QStringLiteral("radio"));
        QCOMPARE(code, 200);
        QVERIFY(!playlist.ended);
        QCOMPARE(playlist.segments.size(), listed);
        QCOMPARE(playlist.durations.size(), listed);
        for (int i = 0; i < listed; ++i) {
            // Segment names carry their media sequence number: with sequence 4 and 3 listed, the
            // playlist names seg4, seg5 and seg6.
            QCOMPARE(playlist.segments[i], QStringLiteral("seg%1.ts").arg(playlist.sequence + i));
            // Segments are cut on frame boundaries, so their length may be off by a frame or so;
            // 0.05 s is a little over two frames.
            QVERIFY2(qAbs(playlist.durations[i] - segmentSeconds) < 0.05,
                     qPrintable(QString::number(playlist.durations[i])));
        }
        // Segment n ends n segment lengths into the audio, give or take a frame: the newest listed had
        // ended on the station's clock when it answered, and the one after it had not.
        const int broadcast = playlist.sequence + listed;
        // With sequence 4, 3 listed and 1 s segments, 7 segments have ended. The clock after the
        // answer must then read at least 6.95 s and the clock before it less than 8.05 s.
        QVERIFY2(broadcast * segmentSeconds <= after + 0.05 && (broadcast + 1) * segmentSeconds + 0.05 > before,
                 qPrintable(QStringLiteral("%1 segments at %2–%3 s").arg(broadcast).arg(before).arg(after)));
        sequences.append(playlist.sequence);
        // Runs from the first answer to the final comparison. For 1 s segments and 2.6 s elapsed,
        // at most 3 new segments are accepted, the extra one because a boundary may fall anywhere
        // in the interval.
        if (round == 0) {
            clock.start();
        }
    }
    // The wait was two and a half segments, so two or more had ended meanwhile; no more than the
    // time that really passed allows.
    QVERIFY2(sequences[1] - sequences[0] >= 2
                 && sequences[1] - sequences[0] <= clock.elapsed() / (1000 * segmentSeconds) + 1,
             qPrintable(QStringLiteral("%1 → %2 in %3 ms").arg(sequences[0]).arg(sequences[1]).arg(clock.elapsed())));

    // A segment whose time has not come is not there yet; one that has left the playlist still is.
    int code = 0;
    // With sequence 6 and 3 listed, the newest is seg8 and this asks for seg12. The distance
    // leaves over two segment lengths for the request itself, so a slow run does not make the
    // segment come due.
    fetch(server.url(QStringLiteral("radio/seg%1.ts").arg(sequences[1] + listed + 3)), &code);
    QCOMPARE(code, 404);
    // The sequence has grown by at least two since the first round, so segment 0 is certainly no
    // longer listed. Late clients can still fetch it.
    QVERIFY(!fetch(server.url(QStringLiteral("radio/seg0.ts")), &code).isEmpty());
    QCOMPARE(code, 200);
}

void TestStreamServer::hlsSegmentsContinueEachOthersTimestamps()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QString error;
    const QString path = server.addHlsStation(QStringLiteral("radio"), 1.0, 4, &error);
    QVERIFY2(!path.isEmpty(), qPrintable(error));
    const Playlist playlist = parsePlaylist(fetch(server.url(path)));
    QCOMPARE(playlist.segments.size(), 4);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // No segment has been measured yet; the comparison starts with the second one.
    qint64 previousEnd = -1;
    for (const QString& segment : playlist.segments) {
        QFile file(dir.filePath(segment));
        QVERIFY(file.open(QIODevice::WriteOnly));
        int code = 0;
        file.write(fetch(server.url(QStringLiteral("radio/") + segment), &code));
        // Closing flushes the file, which has to happen before another process reads it.
        file.close();
        QCOMPARE(code, 200);
        // Asks for the start and duration of every audio packet along with the codec's name, as
        // bare comma-separated lines without section titles.
        const QByteArray packets = runTool(
            QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("a"),
             QStringLiteral("-show_entries"), QStringLiteral("stream=codec_name:packet=pts,duration"),
             QStringLiteral("-of"), QStringLiteral("csv=p=0"), file.fileName()},
            &error);
        QVERIFY2(!packets.isNull(), qPrintable(error));
        // Packet lines ("pts,duration,") and the stream's codec, among empty lines for side data.
        QList<QByteArray> lines;
        bool aac = false;
        for (const QByteArray& line : packets.split('\n')) {
            aac = aac || line.trimmed() == "aac";
            // Keeps the lines that start with a digit, which drops the codec's name and packets
            // without a timestamp. The cast matters because isdigit() must not be given a negative
            // char.
            if (!line.isEmpty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
                lines.append(line);
            }
        }
        QVERIFY2(aac, packets.constData());
        // A second of audio is about 43 frames, so a handful of packets would mean that the
        // segment was cut short or read wrongly.
        QVERIFY2(lines.size() > 10, packets.constData());
        const qint64 first = lines.first().split(',').value(0).toLongLong();
        const QList<QByteArray> last = lines.last().split(',');
        // 90 kHz: hours into the encoder's run, not zero.
        QVERIFY2(first > qint64(3600) * 90000, lines.first().constData());
        if (previousEnd >= 0) {
            // Frames of 1024/44100 s are not whole ticks, so each timestamp is rounded on its own.
            QVERIFY2(
                qAbs(first - previousEnd) <= 2,
                qPrintable(
                    QStringLiteral("%1 ends at %2, the next starts at %3").arg(segment).arg(previousEnd).arg(first)));
        }
        // The last packet's start plus its duration is where the next segment has to begin. A
        // frame lasts about 2089.8 ticks, so a lost or doubled frame is far outside the tolerance
        // of 2.
        previousEnd = last.value(0).toLongLong() + last.value(1).toLongLong();
    }
}

void TestStreamServer::ffmpegRecordsTheHlsStationFromItsBacklog()
{
    // Five listed segments of 2 s form a backlog as long as the whole recording, which is why
    // reading it can be faster than real time.
    constexpr double segmentSeconds = 2.0;
    constexpr int seconds = 10;
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QString error;
    const QString path = server.addHlsStation(QStringLiteral("radio"), segmentSeconds, 5, &error);
    QVERIFY2(!path.isEmpty(), qPrintable(error));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString recording = dir.filePath(QStringLiteral("x.m4a"));

    QElapsedTimer clock;
    clock.start();
    // Read before FFmpeg starts, so its start-up time cannot make the backlog look longer than it
    // was.
    const double connected = server.stationSeconds(QStringLiteral("radio"));
    // As the recorder runs it.
    const QByteArray output =
        runTool(QStringLiteral("ffmpeg"),
                {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-v"),
                 QStringLiteral("error"), QStringLiteral("-i"), server.url(path), QStringLiteral("-t"),
                 QString::number(seconds), QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-bsf:a"),
                 QStringLiteral("aac_adtstoasc"), QStringLiteral("-f"), QStringLiteral("mp4"), recording},
                &error);
    const qint64 wallMs = clock.elapsed();
    QVERIFY2(!output.isNull(), qPrintable(error));

    const testsupport::HeardSeconds heard = testsupport::heardSeconds(recording);
    QVERIFY2(heard.error.isEmpty(), qPrintable(heard.error));
    const QString steps = stepsText(heard.steps);
    QCOMPARE(testsupport::repeatedSeconds(heard.steps), 0);
    QCOMPARE(testsupport::missingSeconds(heard.steps), 0);
    // The copy begins and ends at frames and not at changes of the tone, so a second at either
    // edge may be split or left out.
    QVERIFY2(heard.steps.size() >= seconds - 1 && heard.steps.size() <= seconds + 1, qPrintable(steps));

    // The first second heard was broadcast this long before FFmpeg connected: the backlog it read at
    // once, so it needed less than the recording's length in real time.
    const int nowStep = static_cast<int>(connected) % testsupport::kSteppedToneSteps;
    // Distance from the first step heard to the current one, on a tone that repeats. The number of
    // steps is added first because the remainder of a negative number is negative in C++. With N
    // steps, now at 1 and first heard N - 2, the result is 3.
    const int backlog =
        (nowStep - heard.steps.first() + testsupport::kSteppedToneSteps) % testsupport::kSteppedToneSteps;
    qInfo("backlog %d s, %d s recorded in %lld ms: %s", backlog, seconds, static_cast<long long>(wallMs),
          qPrintable(steps));
    // Playback has to begin at least one full segment behind the station's clock, as a client
    // starting at the live edge would not read any backlog.
    QVERIFY2(backlog >= segmentSeconds, qPrintable(steps));
    QVERIFY2(wallMs < seconds * 1000, qPrintable(QString::number(wallMs)));
}

void TestStreamServer::stationOutageDoesWhatItSays_data()
{
    QTest::addColumn<StreamServer::Outage>("outage");
    QTest::addColumn<int>("playlistCode"); // 0: closed without an answer
    QTest::addColumn<int>("segmentCode");
    QTest::addColumn<bool>("segmentWhole"); // meanwhile, or once the outage ends
    QTest::addColumn<bool>("playlistMoves");
    using Outage = StreamServer::Outage;
    // The last column is looked at only when the playlist is answered with 200, so in this row and
    // the next it has no effect.
    QTest::newRow("503") << Outage::Unavailable << 503 << 503 << false << true;
    // The cut treats the two requests differently: the playlist gets no answer at all, while the
    // segment gets its headers and then loses the connection part way through the body.
    QTest::newRow("cut") << Outage::Cut << 0 << 200 << false << true;
    QTest::newRow("stall") << Outage::Stall << 200 << 200 << true << true;
    // Only the playlist stands still; the segments it names are served as usual, so a client sees
    // no error, just nothing new.
    QTest::newRow("frozen playlist") << Outage::Frozen << 200 << 200 << true << false;
}

void TestStreamServer::stationOutageDoesWhatItSays()
{
    QFETCH(StreamServer::Outage, outage);
    QFETCH(int, playlistCode);
    QFETCH(int, segmentCode);
    QFETCH(bool, segmentWhole);
    QFETCH(bool, playlistMoves);
    using Outage = StreamServer::Outage;
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QString error;
    const QString station = QStringLiteral("radio");
    const QString path = server.addHlsStation(station, 1.0, 3, &error);
    QVERIFY2(!path.isEmpty(), qPrintable(error));
    const Playlist before = parsePlaylist(fetch(server.url(path)));
    QCOMPARE(before.segments.size(), 3);
    const QString segmentUrl = server.url(station + QLatin1Char('/') + before.segments.first());
    // A body counts as whole when the reply finished without an error and its size equals the
    // announced length. The check for an empty body keeps a missing length, which reads as 0, from
    // passing.
    const auto whole = [this](QNetworkReply* reply) {
        return reply->isFinished() && reply->error() == QNetworkReply::NoError && !m_bodies[reply].isEmpty()
            && m_bodies[reply].size() == reply->header(QNetworkRequest::ContentLengthHeader).toInt();
    };

    // A segment held by a stall when the outage begins: a cut closes it, anything else lets it through.
    // Read by hand, since QNetworkAccessManager would ask again when its connection closes.
    server.setOutage(station, Outage::Stall);
    QTcpSocket held;
    QByteArray heldAnswer;
    connect(&held, &QTcpSocket::readyRead, this, [&] { heldAnswer += held.readAll(); });
    held.connectToHost(QHostAddress::LocalHost, server.port());
    held.write("GET /" + (station + QLatin1Char('/') + before.segments.first()).toUtf8()
               + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Means something only once the end of the headers has arrived; before that the search gives
    // -1 and the slice starts inside them. The case waits for the headers before using it.
    const auto heldBody = [&] { return heldAnswer.mid(heldAnswer.indexOf("\r\n\r\n") + 4); };
    // Counts the held answer as complete when the server has closed the connection and the body
    // has the announced size. "Content-Length: " is 16 characters long, and the number runs from
    // there to the next '\r'.
    const auto heldWhole = [&] {
        const int at = heldAnswer.indexOf("Content-Length: ");
        return held.state() == QAbstractSocket::UnconnectedState && at > 0
            && heldBody().size() == heldAnswer.mid(at + 16, heldAnswer.indexOf('\r', at) - at - 16).toInt();
    };
    QTRY_VERIFY_WITH_TIMEOUT(heldAnswer.contains("\r\n\r\n"), kWaitMs);
    QVERIFY2(heldAnswer.startsWith("HTTP/1.1 200 OK\r\n"), heldAnswer.constData());
    QTest::qWait(300);
    // The headers came through but no body did, and the connection is still open: the segment is
    // truly held when the outage is switched.
    QVERIFY(heldBody().isEmpty());
    QCOMPARE(held.state(), QAbstractSocket::ConnectedState);
    // In the stall row this sets the same outage again, and the held segment must stay held; it is
    // released at the end of the case.
    server.setOutage(station, outage);
    if (outage == Outage::Cut) {
        QTRY_COMPARE_WITH_TIMEOUT(held.state(), QAbstractSocket::UnconnectedState, kWaitMs);
        QVERIFY(heldBody().isEmpty());
    } else if (outage != Outage::Stall) {
        QTRY_VERIFY_WITH_TIMEOUT(heldWhole(), kWaitMs);
    }

    // Requests while it lasts.
    QNetworkReply* playlist = get(server.url(path));
    QNetworkReply* segment = get(segmentUrl);
    QTRY_VERIFY_WITH_TIMEOUT(playlist->isFinished(), kWaitMs);
    QCOMPARE(status(playlist), playlistCode);
    QCOMPARE(playlist->error() == QNetworkReply::NoError, playlistCode == 200);
    // A stalled segment shows its status but never finishes, and a refused one finishes, so either
    // sign ends the wait.
    QTRY_VERIFY_WITH_TIMEOUT(status(segment) != 0 || segment->isFinished(), kWaitMs);
    QCOMPARE(status(segment), segmentCode);
    // Longer than one segment of 1 s, so a playlist that follows the clock has to move at least
    // once in this time.
    QTest::qWait(1500);
    if (segmentCode == 200 && !segmentWhole) {
        // Cut half way through its body.
        QVERIFY(segment->isFinished());
        QVERIFY(segment->error() != QNetworkReply::NoError);
        QVERIFY(!m_bodies[segment].isEmpty());
        // The length was announced in full, so a client can tell from the headers that part of the
        // segment is missing.
        QVERIFY(m_bodies[segment].size() < segment->header(QNetworkRequest::ContentLengthHeader).toInt());
    }
    if (segmentWhole && outage != Outage::Stall) {
        QVERIFY(whole(segment));
    }
    // Of the outages tested, the stall alone leaves the request open; the others have either
    // answered or closed it by now.
    QCOMPARE(segment->isFinished(), outage != Outage::Stall);
    QCOMPARE(held.state() == QAbstractSocket::UnconnectedState, outage != Outage::Stall);
    if (playlistCode == 200) {
        // Away for a second and a half: the playlist moved on with the clock, unless frozen.
        const Playlist later = parsePlaylist(fetch(server.url(path)));
        const Playlist during = parsePlaylist(m_bodies[playlist]);
        QCOMPARE(later.segments.size(), 3);
        // Compares the answer from the start of the outage with one made after the wait, both
        // while the outage lasts.
        QCOMPARE(later.sequence > during.sequence, playlistMoves);
    }

    // Back: held segments go out, and the playlist names the newest segments, the ones missed included.
    QTest::qWait(500);
    server.setOutage(station, Outage::None);
    if (outage == Outage::Stall) {
        QTRY_VERIFY_WITH_TIMEOUT(heldWhole() && whole(segment), kWaitMs);
    }
    const double clockBefore = server.stationSeconds(station);
    int code = 0;
    const Playlist after = parsePlaylist(fetch(server.url(path), &code));
    QCOMPARE(code, 200);
    // The waits since `before` add up to 300 + 1500 + 500 ms, so at least two 1 s segments have
    // ended since. From sequence 4 the playlist must have reached 6 or more.
    QVERIFY2(after.sequence >= before.sequence + 2,
             qPrintable(QStringLiteral("%1 → %2").arg(before.sequence).arg(after.sequence)));
    // The list must be current, not merely further on. With sequence 6 the newest segment ends at
    // 9 s and the next at 10 s, so the clock read before the request must be below 10.05 s.
    QVERIFY2(after.sequence + 3 + 1 + 0.05 > clockBefore, qPrintable(QString::number(clockBefore)));
    // The same segment that was refused, cut or held during the outage is asked for again and must
    // now come complete.
    QNetworkReply* again = get(segmentUrl);
    QTRY_VERIFY_WITH_TIMEOUT(whole(again), kWaitMs);
}

void TestStreamServer::stationSegmentFaultsDoWhatTheySay()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QString error;
    const QString station = QStringLiteral("radio");
    const QString path = server.addHlsStation(station, 1.0, 5, &error);
    QVERIFY2(!path.isEmpty(), qPrintable(error));
    const Playlist playlist = parsePlaylist(fetch(server.url(path)));
    QCOMPARE(playlist.segments.size(), 5);

    // Listed, but every third one is not there.
    server.setMissingSegments(station, 3);
    QByteArray served;
    for (int i = 0; i < playlist.segments.size(); ++i) {
        const int sequence = playlist.sequence + i;
        int code = 0;
        const QByteArray body = fetch(server.url(station + QLatin1Char('/') + playlist.segments[i]), &code);
        // Numbering starts at 0, so the third, sixth and ninth segments are seg2, seg5 and seg8.
        // The rule goes by sequence number, not by position in the playlist.
        QCOMPARE(code, (sequence + 1) % 3 == 0 ? 404 : 200);
        // Keeps the first body that was served, for comparison with the slowed one below.
        if (code == 200 && served.isEmpty()) {
            served = body;
        }
    }
    QVERIFY(!served.isEmpty());

    // Slower than its length: the whole body, spread over the length by the pace. Only a lower bound is checked,
    // which no load on the machine can break.
    server.setMissingSegments(station, 0);
    server.setSegmentPace(station, 0.5);
    // Picks the same segment whose body was kept above: the first listed one, or the next if that
    // was missing. With sequence 5, seg5 was missing and the choice is seg6. Two neighbours are
    // never both missing.
    const int first = playlist.sequence + ((playlist.sequence + 1) % 3 == 0 ? 1 : 0);
    QElapsedTimer clock;
    clock.start();
    QNetworkReply* slow = get(server.url(station + QStringLiteral("/seg%1.ts").arg(first)));
    QTRY_VERIFY_WITH_TIMEOUT(status(slow) == 200, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(slow->isFinished(), kWaitMs);
    // At a pace of 0.5 one second of audio takes about two seconds to send; 1.5 s leaves room for
    // a first piece sent at once.
    QVERIFY2(clock.elapsed() >= 1500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(slow->error(), QNetworkReply::NoError);
    // The pace may change the timing but not the bytes.
    QCOMPARE(m_bodies[slow], served);
}

void TestStreamServer::liveStreamPlaysTheSteppedTone_data()
{
    QTest::addColumn<StreamServer::Audio>("audio");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("extension");
    QTest::newRow("ADTS") << StreamServer::Audio::SteppedAac << QStringLiteral("audio/aac") << QStringLiteral("aac");
    QTest::newRow("MP3") << StreamServer::Audio::SteppedMp3 << QStringLiteral("audio/mpeg") << QStringLiteral("mp3");
}

void TestStreamServer::liveStreamPlaysTheSteppedTone()
{
    QFETCH(StreamServer::Audio, audio);
    QFETCH(QString, type);
    QFETCH(QString, extension);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), Response::endless(audio));
    // A GET would never finish on an endless stream. A HEAD request yields the content type and
    // ends.
    QNetworkReply* head = m_manager->head(QNetworkRequest(QUrl(server.url(QStringLiteral("live")))));
    QTRY_VERIFY_WITH_TIMEOUT(head->isFinished(), kWaitMs);
    QCOMPARE(head->header(QNetworkRequest::ContentTypeHeader).toString(), type);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QList<testsupport::HeardSeconds> heard;
    // The second take connects later than the first. A server that restarted its tone for each
    // client would give it the same first step, while a live one gives it a later step.
    for (int take = 0; take < 2; ++take) {
        const QString recording = dir.filePath(QStringLiteral("%1.%2").arg(take).arg(extension));
        const double connecting = server.liveSeconds();
        QString error;
        QVERIFY2(!runTool(QStringLiteral("ffmpeg"),
                          {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-v"),
                           QStringLiteral("error"), QStringLiteral("-i"), server.url(QStringLiteral("live")),
                           QStringLiteral("-t"), QStringLiteral("3.5"), QStringLiteral("-c"), QStringLiteral("copy"),
                           recording},
                          &error)
                      .isNull(),
                 qPrintable(error));
        // Every frame whole, so the decoder has nothing to say.
        QByteArray complaints =
            runTool(QStringLiteral("ffmpeg"),
                    {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"),
                     recording, QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")},
                    &error);
        QVERIFY2(complaints.isEmpty() && !complaints.isNull(), qPrintable(error + QString::fromUtf8(complaints)));
        heard.append(testsupport::heardSeconds(recording));
        QVERIFY2(heard.last().error.isEmpty(), qPrintable(heard.last().error));
        const QString steps = stepsText(heard.last().steps);
        // At least three whole steps must be recognisable in 3.5 s, since the pieces at both ends
        // may be too short to name.
        QVERIFY2(heard.last().steps.size() >= 3, qPrintable(steps));
        QVERIFY2(testsupport::repeatedSeconds(heard.last().steps) == 0, qPrintable(steps));
        QVERIFY2(testsupport::missingSeconds(heard.last().steps) == 0, qPrintable(steps));
        // Live: from the second before the connection on the server's clock, whichever take it is. A
        // first piece too short to name, or a slow start of FFmpeg, makes it a little later.
        const int expected = static_cast<int>(std::max(0.0, connecting - 1)) % testsupport::kSteppedToneSteps;
        // How many steps after the expected one the recording begins, counted around the repeating
        // tone so that the result is never negative.
        const int later =
            (heard.last().steps.first() - expected + testsupport::kSteppedToneSteps) % testsupport::kSteppedToneSteps;
        QVERIFY2(later <= 3, qPrintable(QStringLiteral("from %1 s: %2").arg(connecting).arg(steps)));
    }
}

void TestStreamServer::heardSecondsTellRepeatsAndGaps_data()
{
    QTest::addColumn<QVector<int>>("segments");
    QTest::addColumn<int>("repeated");
    QTest::addColumn<int>("missing");
    QTest::addColumn<double>("spanned"); // broadcast seconds from the first heard to the last; -1: not asked
    QTest::newRow("in order") << QVector<int>{0, 1, 2, 3, 4} << 0 << 0 << 5.0;
    // Steps 2 and 3 are heard twice, which makes two repeated seconds and no missing ones.
    QTest::newRow("two seconds again") << QVector<int>{0, 1, 2, 3, 2, 3, 4} << 2 << 0 << -1.0;
    // Steps 3 and 4 are left out. The span still counts them: from the start of 0 to the end of 6
    // is 7 s, although just 5 s were heard.
    QTest::newRow("two seconds missing") << QVector<int>{0, 1, 2, 5, 6} << 0 << 2 << 7.0;
    // Segments are cut on frames, so the ones after the first begin a little before their second does.
    QTest::newRow("from the second on, two missing") << QVector<int>{1, 2, 5, 6} << 0 << 2 << 6.0;
}

void TestStreamServer::heardSecondsTellRepeatsAndGaps()
{
    QFETCH(QVector<int>, segments);
    QFETCH(int, repeated);
    QFETCH(int, missing);
    QFETCH(double, spanned);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QString error;
    // One-second segments hold one step each; the backlog holds all the ones used.
    QVERIFY2(!server.addHlsStation(QStringLiteral("radio"), 1.0, 8, &error).isEmpty(), qPrintable(error));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile joined(dir.filePath(QStringLiteral("joined.ts")));
    QVERIFY(joined.open(QIODevice::WriteOnly));
    // MPEG-TS segments can be joined by appending their bytes, so any order, repetition or gap can
    // be built this way. A segment's number is also the step it carries here.
    for (const int index : segments) {
        int code = 0;
        joined.write(fetch(server.url(QStringLiteral("radio/seg%1.ts").arg(index)), &code));
        QCOMPARE(code, 200);
    }
    // The file has to be flushed and closed before its contents are analysed.
    joined.close();

    const testsupport::HeardSeconds heard = testsupport::heardSeconds(joined.fileName());
    QVERIFY2(heard.error.isEmpty(), qPrintable(heard.error));
    // Recognising the right steps comes first; the counts below would mean little if the sequence
    // itself were wrong.
    QCOMPARE(stepsText(heard.steps), stepsText(segments));
    QCOMPARE(testsupport::repeatedSeconds(heard.steps), repeated);
    QCOMPARE(testsupport::missingSeconds(heard.steps), missing);
    if (spanned >= 0) {
        QVERIFY2(std::abs(testsupport::spannedSeconds(heard) - spanned) < 0.2,
                 qPrintable(QString::number(testsupport::spannedSeconds(heard))));
    }

    // A file that does not exist must be reported through `error` and leave no steps. Otherwise a
    // recording that was never made could pass as one without repeats or gaps.
    const testsupport::HeardSeconds nothing = testsupport::heardSeconds(dir.filePath(QStringLiteral("absent.ts")));
    QVERIFY(!nothing.error.isEmpty());
    QVERIFY(nothing.steps.isEmpty());
}

// Runs the cases under a QCoreApplication, which supplies the event loop the network classes need
// without requiring a display.
QTEST_GUILESS_MAIN(TestStreamServer)
#include "tst_stream_server.moc"

namespace {

// FFmpeg reads `url` (an HLS playlist) as the recorder does, `options` before it, into `output`; its stderr.
QString ffmpegCopy(const QString& url, const QStringList& options, double seconds, const QString& output)
{
    // The exit code is not examined, so a failed run shows only in the returned log and in a
    // missing or unusable recording. FFmpeg applies options to the file named after them, so
    // `options` has to stand before "-i". The "-y" lets a caller reuse the same output name, as
    // the silence case does.
    QProcess process;
    process.start(QStringLiteral("ffmpeg"),
                  QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                              QStringLiteral("level+info")}
                      + options
                      + QStringList{QStringLiteral("-i"), url, QStringLiteral("-t"), QString::number(seconds),
                                    QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-bsf:a"),
                                    QStringLiteral("aac_adtstoasc"), QStringLiteral("-f"), QStringLiteral("mp4"),
                                    QStringLiteral("-y"), output});
    if (!process.waitForFinished(kToolWaitMs)) {
        // As in runTool(), the child must be gone before its QProcess is destroyed; whatever it
        // had logged by then is still returned.
        process.kill();
        process.waitForFinished(kToolWaitMs);
    }
    return QString::fromUtf8(process.readAllStandardError());
}

// The average bit rate of a file's first audio stream, as ffprobe reads it, in kb/s; -1 when it cannot.
double audioKbps(const QString& path)
{
    QString error;
    const QByteArray text =
        runTool(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                 QStringLiteral("a:0"), QStringLiteral("-show_entries"), QStringLiteral("stream=bit_rate"),
                 QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1:nokey=1"), path},
                &error);
    // A failed run gives empty text and an unknown rate is not a number; neither converts, so both
    // end in -1. A plain "96000" gives 96.
    bool number = false;
    const double bits = QString::fromUtf8(text).trimmed().toDouble(&number);
    return number ? bits / 1000 : -1;
}

// The first timestamp FFmpeg reads from an input, as it says it: "Duration: N/A, start: 20006.000000".
double inputStart(const QString& ffmpegLog)
{
    // The marker is 9 characters long and the value runs to the next comma, so ", start:
    // 20006.000000, bitrate" yields 20006. The first match is used, and a log without one gives
    // -1. It depends on the info level that ffmpegCopy() sets.
    const int at = ffmpegLog.indexOf(QStringLiteral(", start: "));
    return at < 0 ? -1 : ffmpegLog.mid(at + 9, ffmpegLog.indexOf(QLatin1Char(','), at + 9) - at - 9).toDouble();
}

} // namespace

void TestStreamServer::broadcasterVariantIsEncryptedPackedAudio_data()
{
    QTest::addColumn<int>("kbps");
    QTest::newRow("48 kb/s") << 48;
    QTest::newRow("96 kb/s") << 96;
}

void TestStreamServer::broadcasterVariantIsEncryptedPackedAudio()
{
    QFETCH(int, kbps);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QString error;
    const QString station = QStringLiteral("radio");
    // Returns the path of the master playlist, which lists the variants; the playlist with the
    // segments is found through variantPlaylist().
    const QString master = server.addBroadcasterStation(station, 1.0, 6, &error);
    QVERIFY2(!master.isEmpty(), qPrintable(error));
    QCOMPARE(master, QStringLiteral("radio/master.m3u8"));

    // The master names both variants, the lower first, relative to itself.
    int code = 0;
    const QByteArray masterText = fetch(server.url(master), &code);
    QCOMPARE(code, 200);
    QVERIFY2(masterText.contains("#EXT-X-STREAM-INF:BANDWIDTH=48000") && masterText.contains("BANDWIDTH=96000")
                 && masterText.indexOf("48k/live.m3u8") < masterText.indexOf("96k/live.m3u8"),
             masterText.constData());

    const QString variant = StreamServer::variantPlaylist(station, kbps);
    const QByteArray text = fetch(server.url(variant), &code);
    QCOMPARE(code, 200);
    QVERIFY2(text.contains("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\""), text.constData());
    const Playlist playlist = parsePlaylist(text);
    QCOMPARE(playlist.segments.size(), 6);
    QVERIFY2(playlist.segments.first().endsWith(QStringLiteral(".aac")), qPrintable(playlist.segments.first()));
    // Keeps the first two parts of the path, so "radio/96k/live.m3u8" gives "radio/96k/". The key
    // and the segments are named relative to the variant's playlist and have to be resolved
    // against this directory.
    const QString directory = variant.section(QLatin1Char('/'), 0, 1) + QLatin1Char('/');
    // An AES-128 key is exactly 16 raw bytes; a key sent as text or with a line end would have
    // another size.
    QCOMPARE(fetch(server.url(directory + QStringLiteral("key.bin")), &code).size(), 16);
    QCOMPARE(code, 200);
    // Encrypted: neither the ID3 tag nor an ADTS frame shows.
    const QByteArray segment = fetch(server.url(directory + playlist.segments.first()), &code);
    QCOMPARE(code, 200);
    // AES-128 segments in HLS are encrypted in blocks of 16 bytes with padding, so their size is a
    // multiple of 16. The lower bound rules out an empty or token answer.
    QVERIFY(segment.size() % 16 == 0 && segment.size() > 1000);
    QVERIFY(!segment.startsWith("ID3"));
    QCOMPARE(adtsSeconds(segment), -1.0);

    // FFmpeg decrypts it, takes the ID3 timestamps for the stream's clock, and hears the tone at the variant's rate.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString recording = dir.filePath(QStringLiteral("x.m4a"));
    const QString log = ffmpegCopy(server.url(variant), {}, 4, recording);
    // The segments carry their clock in the ID3 tag, so a large start time shows that the tag was
    // decrypted and read. Without it the clock would not start this high.
    QVERIFY2(inputStart(log) > 20000, qPrintable(log));
    const testsupport::HeardSeconds heard = testsupport::heardSeconds(recording);
    QVERIFY2(heard.error.isEmpty(), qPrintable(heard.error + log));
    QCOMPARE(testsupport::repeatedSeconds(heard.steps), 0);
    QCOMPARE(testsupport::missingSeconds(heard.steps), 0);
    QVERIFY2(heard.steps.size() >= 3, qPrintable(stepsText(heard.steps)));
    const double rate = audioKbps(recording);
    // A quarter either way allows for the encoder's variation: 36 to 60 for the 48 kb/s variant
    // and 72 to 120 for the other. The ranges do not overlap, so a mix-up of the variants would
    // fail.
    QVERIFY2(rate > kbps * 0.75 && rate < kbps * 1.25, qPrintable(QString::number(rate)));
}

void TestStreamServer::broadcasterVariantGoesDown()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QString error;
    const QString station = QStringLiteral("radio");
    QVERIFY2(!server.addBroadcasterStation(station, 1.0, 6, &error).isEmpty(), qPrintable(error));
    // Asks one variant for its playlist, its key and an early segment, and returns the three codes
    // in that order.
    const auto codes = [&](int kbps) {
        QList<int> answered;
        const QString directory = station + QStringLiteral("/%1k/").arg(kbps);
        int code = 0;
        fetch(server.url(directory + QStringLiteral("live.m3u8")), &code);
        answered << code;
        fetch(server.url(directory + QStringLiteral("key.bin")), &code);
        answered << code;
        fetch(server.url(directory + QStringLiteral("seg1.aac")), &code);
        answered << code;
        return answered;
    };
    // Shows first that all three addresses exist, so the 404 codes that follow come from the
    // switch and not from a wrong path.
    QCOMPARE(codes(96), QList<int>({200, 200, 200}));
    server.setVariantDown(station, 96, true);
    QCOMPARE(codes(96), QList<int>({404, 404, 404}));
    // The failure is confined to one variant. A client can then recover by changing to the other,
    // which the master playlist checked below still names.
    QCOMPARE(codes(48), QList<int>({200, 200, 200}));
    int code = 0;
    fetch(server.url(station + QStringLiteral("/master.m3u8")), &code);
    QCOMPARE(code, 200);
    server.setVariantDown(station, 96, false);
    QCOMPARE(codes(96), QList<int>({200, 200, 200}));
}

void TestStreamServer::broadcasterSilenceIsDigitalSilence()
{
    constexpr double segmentSeconds = 1.0;
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QString error;
    const QString station = QStringLiteral("radio");
    QVERIFY2(!server.addBroadcasterStation(station, segmentSeconds, 6, &error).isEmpty(), qPrintable(error));
    const QString variant = server.url(StreamServer::variantPlaylist(station, 96));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The newest segment, decoded: its samples, and the peak of them.
    const auto newestPeak = [&](int* samples) {
        const QString recording = dir.filePath(QStringLiteral("newest.m4a"));
        // Index -1 makes FFmpeg begin with the last segment listed. Taking 0.9 of a segment's
        // length keeps the recording inside that one segment, so older audio cannot mix in.
        const QString log = ffmpegCopy(variant, {QStringLiteral("-live_start_index"), QStringLiteral("-1")},
                                       segmentSeconds * 0.9, recording);
        QString failure;
        const QByteArray pcm = runTool(QStringLiteral("ffmpeg"),
                                       {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"),
                                        QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), recording,
                                        QStringLiteral("-f"), QStringLiteral("s16le"), QStringLiteral("-")},
                                       &failure);
        *samples = static_cast<int>(pcm.size() / 2);
        int peak = 0;
        // Samples are two bytes each, and the bound ignores a single odd byte at the end.
        for (int i = 0; i + 1 < pcm.size(); i += 2) {
            const auto sample =
                static_cast<qint16>(static_cast<quint8>(pcm[i]) | (static_cast<quint8>(pcm[i + 1]) << 8));
            // Widened to int before taking the magnitude, since 32768 does not fit in 16 bits. The
            // bytes 0x18 0xFC form 0xFC18, which is -1000, and count as a peak of 1000.
            peak = std::max(peak, std::abs(int(sample)));
        }
        return peak;
    };
    int samples = 0;
    QVERIFY2(newestPeak(&samples) > 1000, "the tone before the silence");
    // At 44.1 kHz, 0.9 s is 39690 samples per channel, so 20000 shows that a good part of the
    // segment was decoded without depending on the exact count.
    QVERIFY(samples > 20000);

    // The segment being broadcast at this moment, which still began with the tone. At 9.4 s that
    // is segment 9. With six listed, the newest is sequence + 5, so the wait below ends once
    // segment 10 or a later one is listed.
    const int silentFrom = static_cast<int>(server.stationSeconds(station) / segmentSeconds);
    server.setSilence(station, true);
    // Until the newest listed segment is one broadcast since.
    QTRY_VERIFY_WITH_TIMEOUT(parsePlaylist(fetch(variant)).sequence + 5 > silentFrom, kWaitMs);
    // Zeros, in as many samples as the tone's: healthy frames, not missing ones.
    QCOMPARE(newestPeak(&samples), 0);
    QVERIFY(samples > 20000);
}
