/*
 * Runs StreamProbe against a StreamServer on this machine and checks the verdict, the HTTP status
 * and the requests that the server counted. A test with a server registers its routes before it
 * calls probe(), which returns only once it has a verdict. The time-out is part of what is tested:
 * a probe that should decide early gets 20 s, one facing a silent server gets 300 ms or 1 s and
 * has to sit it out. The table-driven tests carry whole route lists and outcomes through QTest's
 * data columns, so both types are declared as metatypes.
 */
#include "player/stream_probe.h"
#include "support/queued_input.h"
#include "support/stream_server.h"

#include <QPushButton>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QVector>
#include <thread>

using testsupport::StreamServer;
using Outcome = StreamProbe::Outcome;
using Response = StreamServer::Response;
using namespace std::chrono_literals;

namespace {

// A path and what the server answers there. Order matters in a list of them: judgesFinalResponse()
// starts at the first.
struct Route
{
    QString path;
    Response response;
};
using Routes = QVector<Route>;

// Long enough never to be reached on a loaded machine, so that a verdict other than TimedOut
// proves the probe did not sit out its time-out.
constexpr auto kGenerousTimeout = 20s;

// With 2 hops and target "live" this gives hop0 to hop1 and hop1 to live. The target itself gets
// no route, so a caller that wants it to answer appends one.
Routes redirectChain(int hops, const QString& target)
{
    Routes routes;
    for (int i = 0; i < hops; ++i)
        routes.append({QStringLiteral("hop%1").arg(i),
                       Response::redirect(i + 1 < hops ? QStringLiteral("hop%1").arg(i + 1) : target)});
    return routes;
}

// Listening without a port number makes the system pick a free one. The server closes when it goes
// out of scope, after the number has been read, so a connection to that port is refused.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

// Lets QCOMPARE name the outcomes it compares.
char* toString(const StreamProbe::Outcome& outcome)
{
    // QTest releases the returned text with delete[], so each name has to be a qstrdup() copy and
    // not a literal.
    switch (outcome) {
    case Outcome::Reachable:
        return qstrdup("Reachable");
    case Outcome::HttpError:
        return qstrdup("HttpError");
    case Outcome::NetworkError:
        return qstrdup("NetworkError");
    case Outcome::TimedOut:
        return qstrdup("TimedOut");
    }
    return qstrdup("?");
}

// Needed for addColumn() and QFETCH to store these types, and has to stand at global scope, before
// their first use there.
Q_DECLARE_METATYPE(Routes)
Q_DECLARE_METATYPE(StreamProbe::Outcome)

class TestPlayerProbe : public QObject
{
    Q_OBJECT

private slots:
    void judgesFinalResponse_data();
    void judgesFinalResponse();
    void followsRedirectToAnotherHost();
    void refusedConnectionFails();
    void verifiesCertificates_data();
    void verifiesCertificates();
    void unusableAddressFails_data();
    void unusableAddressFails();
    void silentServerTimesOut();
    void waitDefersOnlyUserInput();
};

void TestPlayerProbe::judgesFinalResponse_data()
{
    QTest::addColumn<Routes>("routes");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("finalPath"); // the route the probe must have reached

    const Route live{"live", Response::endless()};
    QTest::newRow("endless stream") << Routes{live} << Outcome::Reachable << 200 << "live";
    // The body never comes, so the probe has to judge by the headers alone.
    QTest::newRow("headers, then silence")
        << Routes{{"live", Response::stall(0)}} << Outcome::Reachable << 200 << "live";
    QTest::newRow("short file") << Routes{{"live", Response::finite(0.5)}} << Outcome::Reachable << 200 << "live";
    // 399 is the last status that counts as reachable and 400, in the next loop, the first that
    // does not.
    for (int code : {204, 399})
        QTest::addRow("%d", code) << Routes{{"live", Response::status(code)}} << Outcome::Reachable << code << "live";
    for (int code : {400, 403, 404, 500, 503, 599})
        QTest::addRow("%d", code) << Routes{{"live", Response::status(code)}} << Outcome::HttpError << code << "live";
    // The status expected is the stream's 200, not the code of the redirect that led to it.
    for (int code : {301, 302, 303, 307, 308})
        QTest::addRow("%d to the stream", code)
            << Routes{{"hop0", Response::redirect("live", code)}, live} << Outcome::Reachable << 200 << "live";
    QTest::newRow("redirect to a missing stream")
        << Routes{{"hop0", Response::redirect("gone")}} << Outcome::HttpError << 404 << "gone";
    // If the limit were 3, hop0, hop1, hop2 and then live would use exactly three redirects and
    // pass. One more hop goes over it.
    const Routes longest = redirectChain(StreamProbe::maxRedirects, "live") + Routes{live};
    const Routes tooLong = redirectChain(StreamProbe::maxRedirects + 1, "live") + Routes{live};
    const Routes loop{{"hop0", Response::redirect("hop1")}, {"hop1", Response::redirect("hop0")}};
    QTest::newRow("longest chain allowed") << longest << Outcome::Reachable << 200 << "live";
    // No stream is reached, so the empty path skips the request count, and the status is the
    // redirect's own 302.
    QTest::newRow("chain too long") << tooLong << Outcome::NetworkError << 302 << "";
    QTest::newRow("redirect loop") << loop << Outcome::NetworkError << 302 << "";
}

void TestPlayerProbe::judgesFinalResponse()
{
    QFETCH(Routes, routes);
    QFETCH(Outcome, outcome);
    QFETCH(int, status);
    QFETCH(QString, finalPath);

    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    for (const Route& route : routes)
        server.route(route.path, route.response);

    StreamProbe probe(kGenerousTimeout);
    const StreamProbe::Result result = probe.probe(QUrl(server.url(routes.first().path)));

    // Checked ahead of the comparisons because its failure message carries the probe's own detail.
    QVERIFY2(result.outcome == outcome, qPrintable(result.detail));
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.reachable(), outcome == Outcome::Reachable);
    QCOMPARE(result.httpStatus, status);
    // Exactly one request: the probe got there and did not ask twice.
    if (!finalPath.isEmpty())
        QCOMPARE(server.requestCount(finalPath), 1);
}

void TestPlayerProbe::followsRedirectToAnotherHost()
{
    // "localhost" and "127.0.0.1" are different origins to a browser, though one server here.
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("moved"), Response::redirect(QStringLiteral("live")));
    server.route(QStringLiteral("live"), Response::endless());

    StreamProbe probe(kGenerousTimeout);
    const auto result = probe.probe(QUrl(QStringLiteral("http://localhost:%1/moved").arg(server.port())));

    QCOMPARE(result.outcome, Outcome::Reachable);
    QCOMPARE(server.requestCount(QStringLiteral("live")), 1);
    // A client fills in Host from the URL it requests, so this value shows that the last request
    // had left "localhost".
    QCOMPARE(server.requests().last().header("host"), QStringLiteral("127.0.0.1:%1").arg(server.port()).toUtf8());
}

void TestPlayerProbe::refusedConnectionFails()
{
    StreamProbe probe(kGenerousTimeout);
    const auto result = probe.probe(QUrl(QStringLiteral("http://127.0.0.1:%1/live").arg(closedPort())));

    QCOMPARE(result.outcome, Outcome::NetworkError);
    QVERIFY(!result.detail.isEmpty());
}

void TestPlayerProbe::verifiesCertificates_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<Outcome>("outcome");

    QTest::newRow("self-signed, unknown") << false << Outcome::NetworkError;
    QTest::newRow("self-signed, trusted") << true << Outcome::Reachable;
}

void TestPlayerProbe::verifiesCertificates()
{
    QFETCH(bool, trusted);
    QFETCH(Outcome, outcome);

    StreamServer server(StreamServer::Scheme::Https);
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), Response::endless());

    // The default configuration is shared by the whole process, so it is kept here to be put back
    // afterwards.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    if (trusted) {
        QSslConfiguration withServer = original;
        withServer.addCaCertificate(server.certificate());
        QSslConfiguration::setDefaultConfiguration(withServer);
    }
    StreamProbe probe(kGenerousTimeout);
    const auto result = probe.probe(QUrl(server.url(QStringLiteral("live"))));
    // Restored before the comparison, since a failing QCOMPARE returns at once and would leave the
    // certificate in place for later tests.
    QSslConfiguration::setDefaultConfiguration(original);

    QCOMPARE(result.outcome, outcome);
}

void TestPlayerProbe::unusableAddressFails_data()
{
    QTest::addColumn<QString>("address");

    QTest::newRow("empty") << QString();
    QTest::newRow("no scheme") << QStringLiteral("radio.example/live");
    // The bracket opens an IPv6 address that is never closed, so QUrl holds no valid URL.
    QTest::newRow("not a url") << QStringLiteral("http://[::1");
    QTest::newRow("scheme without HTTP") << QStringLiteral("rtsp://127.0.0.1/live");
}

void TestPlayerProbe::unusableAddressFails()
{
    QFETCH(QString, address);

    StreamProbe probe(kGenerousTimeout);
    QCOMPARE(probe.probe(QUrl(address)).outcome, Outcome::NetworkError);
}

void TestPlayerProbe::silentServerTimesOut()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), Response::silent());

    StreamProbe probe(300ms);
    const auto result = probe.probe(QUrl(server.url(QStringLiteral("live"))));

    QCOMPARE(result.outcome, Outcome::TimedOut);
    // The request did arrive, so the time-out was spent waiting for an answer and not for a
    // connection.
    QCOMPARE(server.requestCount(QStringLiteral("live")), 1);
}

// While probe() waits, calls queued from other threads must still run, but a click has to stay
// queued until it has returned.
void TestPlayerProbe::waitDefersOnlyUserInput()
{
    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), Response::silent());

    QPushButton button(QStringLiteral("button"));
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));

    bool probing = true;
    int clicksWhileProbing = 0;
    int clicks = 0;
    bool queuedCallWhileProbing = false;
    connect(&button, &QPushButton::clicked, this, [&] {
        ++clicks;
        clicksWhileProbing += probing ? 1 : 0;
    });
    // A zero timer fires only when events are processed, which puts this code inside the probe's
    // wait.
    QTimer::singleShot(0, this, [&] {
        testsupport::queueClick(&button);
        // Queueing does not wait for the receiver, so joining here cannot deadlock although the
        // call is meant for this very thread.
        std::thread([&] {
            QMetaObject::invokeMethod(
                this, [&] { queuedCallWhileProbing = probing; }, Qt::QueuedConnection);
        }).join();
    });

    StreamProbe probe(1s);
    QCOMPARE(probe.probe(QUrl(server.url(QStringLiteral("live")))).outcome, Outcome::TimedOut);
    // Cleared before events are processed again, so that a click delivered from here on counts as
    // deferred.
    probing = false;

    QVERIFY(queuedCallWhileProbing);
    QCOMPARE(clicks, 0);
    // Processes events until the held-back click arrives, which shows it was delayed and not lost.
    QTRY_COMPARE(clicks, 1);
    QCOMPARE(clicksWhileProbing, 0);
}

// The button needs a QApplication, which this macro creates when the test links Qt Widgets.
QTEST_MAIN(TestPlayerProbe)
#include "tst_player_probe.moc"
