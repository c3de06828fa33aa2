#include "support/stream_server.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTest>
#include <memory>

using testsupport::StreamServer;
using Response = StreamServer::Response;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(StreamServer::Response)

namespace {

constexpr int kWaitMs = 20000;

// Seconds of audio in the complete ADTS frames of `data`; -1 when the frames do not follow each other.
double adtsSeconds(const QByteArray& data)
{
    double seconds = 0;
    int offset = 0;
    while (offset + 7 <= data.size()) {
        const auto* header = reinterpret_cast<const unsigned char*>(data.constData() + offset);
        if (header[0] != 0xFF || (header[1] & 0xF0) != 0xF0) {
            return -1;
        }
        const int length = ((header[3] & 0x03) << 11) | (header[4] << 3) | (header[5] >> 5);
        if (length < 7) {
            return -1;
        }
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

} // namespace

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

private:
    // Starts a GET whose body collects into m_bodies[reply].
    QNetworkReply* get(const QString& url, QNetworkRequest request = QNetworkRequest());
    static int status(QNetworkReply* reply);

    std::unique_ptr<QNetworkAccessManager> m_manager;
    QHash<QNetworkReply*, QByteArray> m_bodies;
};

void TestStreamServer::init()
{
    m_manager = std::make_unique<QNetworkAccessManager>();
    m_bodies.clear();
}

void TestStreamServer::cleanup()
{
    m_manager.reset();
}

QNetworkReply* TestStreamServer::get(const QString& url, QNetworkRequest request)
{
    request.setUrl(QUrl(url));
    QNetworkReply* reply = m_manager->get(request);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { m_bodies[reply] += reply->readAll(); });
    return reply;
}

int TestStreamServer::status(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

void TestStreamServer::endlessStreamStartsPromptlyAndKeepsPace()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), Response::endless());

    QElapsedTimer clock;
    clock.start();
    QNetworkReply* reply = get(server.url(QStringLiteral("live")));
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
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(status(reply), 200);
    const double received = adtsSeconds(m_bodies[reply]);
    QVERIFY2(received >= seconds && received < seconds + kFrameSeconds, qPrintable(QString::number(received)));
}

void TestStreamServer::stallKeepsConnectionOpenWithoutData_data()
{
    QTest::addColumn<double>("seconds");
    QTest::newRow("after a second and a half of audio") << 1.5;
    QTest::newRow("right after the headers") << 0.0;
}

void TestStreamServer::stallKeepsConnectionOpenWithoutData()
{
    QFETCH(double, seconds);
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("stuck"), Response::stall(seconds));

    QNetworkReply* reply = get(server.url(QStringLiteral("stuck")));
    QTRY_COMPARE_WITH_TIMEOUT(status(reply), 200, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(adtsSeconds(m_bodies[reply]) >= seconds, kWaitMs);
    const qsizetype bytes = m_bodies[reply].size();
    // A live stream would have sent another half second meanwhile.
    QTest::qWait(600);
    QCOMPARE(m_bodies[reply].size(), bytes);
    QVERIFY(!reply->isFinished());
    QVERIFY(adtsSeconds(m_bodies[reply]) < seconds + kFrameSeconds);
}

void TestStreamServer::documentIsServedWithItsType_data()
{
    QTest::addColumn<Response>("response");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("body");

    const QByteArray page = "<!DOCTYPE html>\n<html><body>\xe6\xba\x96\xe5\x82\x99\xe4\xb8\xad</body></html>\n";
    QTest::newRow("web page") << Response::document("text/html; charset=utf-8", page) << 200
                              << QStringLiteral("text/html; charset=utf-8") << page;
    QTest::newRow("error page") << Response::document("text/html", "<p>gone</p>", 410) << 410
                                << QStringLiteral("text/html") << QByteArrayLiteral("<p>gone</p>");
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
    QCOMPARE(head->header(QNetworkRequest::ContentLengthHeader).toInt(), body.size());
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
    QNetworkReply* stuck = get(server.url(QStringLiteral("stuck")));
    QTRY_COMPARE_WITH_TIMEOUT(status(stuck), 200, kWaitMs);

    testsupport::StallLimit limit(server, {QStringLiteral("stuck")}, endEarly ? 20s : 300ms);
    QVERIFY(limit.lasting());
    if (endEarly) {
        limit.end();
        QVERIFY(!limit.lasting());
    }

    QTRY_VERIFY_WITH_TIMEOUT(stuck->isFinished(), kWaitMs);
    QVERIFY(!limit.lasting());
    QVERIFY(m_bodies[stuck].isEmpty());
    // The stalled path is gone; the others still answer.
    QNetworkReply* again = get(server.url(QStringLiteral("stuck")));
    QTRY_VERIFY_WITH_TIMEOUT(again->isFinished(), kWaitMs);
    QCOMPARE(status(again), 404);
    QNetworkReply* live = get(server.url(QStringLiteral("live")));
    QTRY_VERIFY_WITH_TIMEOUT(adtsSeconds(m_bodies[live]) > 0, kWaitMs);
}

void TestStreamServer::streamEndsAsTheClientsVersionAllows_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("chunked");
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

    QTcpSocket socket;
    QByteArray response;
    connect(&socket, &QTcpSocket::readyRead, this, [&] { response += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    socket.write("GET /short " + version + "\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, kWaitMs);
    response += socket.readAll();

    const int headEnd = response.indexOf("\r\n\r\n");
    QVERIFY(headEnd > 0);
    const QByteArray head = response.left(headEnd);
    QByteArray body = response.mid(headEnd + 4);
    QVERIFY2(head.startsWith(version + " 200 OK\r\n"), head.constData());
    QCOMPARE(head.contains("\r\nTransfer-Encoding: chunked"), chunked);
    if (chunked) {
        QByteArray joined;
        for (;;) {
            const int sizeEnd = body.indexOf("\r\n");
            QVERIFY(sizeEnd > 0);
            bool ok = false;
            const int size = body.left(sizeEnd).toInt(&ok, 16);
            QVERIFY(ok);
            if (size == 0) {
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
    QVERIFY(m_bodies[reply].startsWith(QByteArray::number(code) + ' '));

    // The fallback answers every path without a route, and only those.
    server.setFallback(Response::status(410));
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
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = get(server.url(QStringLiteral("old")), request);
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kWaitMs);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->url(), QUrl(server.url(QStringLiteral("new"))));
    QVERIFY(adtsSeconds(m_bodies[reply]) >= 0.2);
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
    server.route(QStringLiteral("b"), Response::redirect(QStringLiteral("a"), 307));

    const int allowed = 5;
    QNetworkRequest request;
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(allowed);
    QNetworkReply* reply = get(server.url(QStringLiteral("a")), request);
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kWaitMs);
    QCOMPARE(reply->error(), QNetworkReply::TooManyRedirectsError);
    // The first request and every redirect followed.
    QCOMPARE(server.requestCount(QStringLiteral("a")) + server.requestCount(QStringLiteral("b")), allowed + 1);
    QCOMPARE(server.requestCount(QStringLiteral("b")) > 0, next == QStringLiteral("b"));
}

void TestStreamServer::silentRouteNeverAnswers()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("quiet"), Response::silent());

    QNetworkReply* reply = get(server.url(QStringLiteral("quiet")));
    QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(QStringLiteral("quiet")), 1, kWaitMs);
    QTest::qWait(500);
    QVERIFY(!reply->isFinished());
    QVERIFY(!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    QVERIFY(m_bodies[reply].isEmpty());
}

void TestStreamServer::requestsAreCountedPerPath()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QCOMPARE(server.url(QStringLiteral("a")), QStringLiteral("http://127.0.0.1:%1/a").arg(server.port()));
    QCOMPARE(server.url(QStringLiteral("/a")), server.url(QStringLiteral("a")));
    server.route(QStringLiteral("/a"), Response::status(200));
    server.route(QStringLiteral("b"), Response::status(200));

    QNetworkRequest request;
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("kelbaru-test/1"));
    const QStringList paths = {QStringLiteral("a"), QStringLiteral("a?take=2"), QStringLiteral("b")};
    for (const QString& path : paths) {
        QNetworkReply* reply = get(server.url(path), request);
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kWaitMs);
        QCOMPARE(status(reply), 200);
    }
    QCOMPARE(server.requestCount(QStringLiteral("a")), 2);
    QCOMPARE(server.requestCount(QStringLiteral("/b")), 1);
    QCOMPARE(server.requestCount(QStringLiteral("c")), 0);

    const QList<StreamServer::Request> seen = server.requests();
    QCOMPARE(seen.size(), 3);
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
    QTRY_VERIFY_WITH_TIMEOUT(adtsSeconds(m_bodies[first]) > 0 && adtsSeconds(m_bodies[second]) > 0, kWaitMs);
    server.disconnectAll();
    QTRY_VERIFY_WITH_TIMEOUT(first->isFinished() && second->isFinished(), kWaitMs);

    // Still listening afterwards.
    QNetworkReply* again = get(server.url(QStringLiteral("live")));
    QTRY_VERIFY_WITH_TIMEOUT(adtsSeconds(m_bodies[again]) > 0, kWaitMs);
    QCOMPARE(server.requestCount(QStringLiteral("live")), 3);
}

void TestStreamServer::destructionStopsTheServer()
{
    auto server = std::make_unique<StreamServer>();
    QVERIFY2(server->isListening(), qPrintable(server->errorString()));
    server->route(QStringLiteral("live"), Response::endless());
    const QString url = server->url(QStringLiteral("live"));

    QNetworkReply* reply = get(url);
    QTRY_VERIFY_WITH_TIMEOUT(adtsSeconds(m_bodies[reply]) > 0, kWaitMs);
    server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), kWaitMs);

    QNetworkReply* late = get(url);
    QTRY_VERIFY_WITH_TIMEOUT(late->isFinished(), kWaitMs);
    QCOMPARE(late->error(), QNetworkReply::ConnectionRefusedError);
}

void TestStreamServer::httpsIsRejectedUnlessItsCertificateIsTrusted()
{
    StreamServer server(StreamServer::Scheme::Https);
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    QVERIFY(server.url(QStringLiteral("live")).startsWith(QStringLiteral("https://127.0.0.1:")));
    server.route(QStringLiteral("live"), Response::finite(0.2));

    QNetworkReply* verifying = get(server.url(QStringLiteral("live")));
    QTRY_VERIFY_WITH_TIMEOUT(verifying->isFinished(), kWaitMs);
    QCOMPARE(verifying->error(), QNetworkReply::SslHandshakeFailedError);

    // The same server passes once its certificate is trusted, so the rejection above was the
    // verification and not a broken TLS setup.
    // A fresh connection, since the manager would reuse the one whose configuration failed.
    m_manager->clearConnectionCache();
    QNetworkRequest request;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({server.certificate()});
    request.setSslConfiguration(tls);
    QNetworkReply* trusting = get(server.url(QStringLiteral("live")), request);
    QTRY_VERIFY_WITH_TIMEOUT(trusting->isFinished(), kWaitMs);
    QCOMPARE(trusting->error(), QNetworkReply::NoError);
    QCOMPARE(status(trusting), 200);
    QVERIFY(adtsSeconds(m_bodies[trusting]) >= 0.2);
}

QTEST_GUILESS_MAIN(TestStreamServer)
#include "tst_stream_server.moc"
