// The playlist links of stations' "listen" buttons: what their text names, and how they are fetched.

#include "recording/stream_playlist.h"
#include "support/stream_server.h"
#include "support/tsan_qt_suppressions.h"

#include <QTest>
#include <cmath>

using testsupport::StreamServer;
using Response = StreamServer::Response;
using Kind = PlaylistText::Kind;
using Outcome = StreamAddress::Outcome;
using namespace std::chrono_literals;

// Makes the type usable as a test table column: addColumn and QFETCH carry values through Qt's
// metatype system. The macro specialises a Qt template, so it has to stand at global scope,
// outside the unnamed namespace below.
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Outcome)

namespace {

const QString kBase = QStringLiteral("http://radio.example/listen/station.pls?id=7");

} // namespace

// Works from the inside out: what a playlist's text says, how a relative address joins a base,
// then the whole fetch against a local StreamServer, and last the addresses that must be handed
// back without any fetch. Each test is driven by a table, so a new case is normally just a new
// row.
class TestStreamPlaylist : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds a table by its name, the test's own plus _data, and runs the test once for
    // each row. The two have to be renamed together.
    void parsesPlaylists_data();
    void parsesPlaylists();
    void readsHlsPlaylists_data();
    void readsHlsPlaylists();
    void resolvesRelativeAddresses_data();
    void resolvesRelativeAddresses();
    void fetchesWithinItsBounds_data();
    void fetchesWithinItsBounds();
    void otherAddressesNeedNoNetwork_data();
    void otherAddressesNeedNoNetwork();
};

// Rows for the kind of a text and the stream addresses in it. An empty list with Kind::Streams
// means a playlist that names nothing usable, which callers can tell apart from
// Kind::NotAPlaylist.
void TestStreamPlaylist::parsesPlaylists_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("addresses");

    QTest::newRow("pls") << QByteArray("[playlist]\nNumberOfEntries=2\nFile1=http://a.example/live\nTitle1=A\n"
                                       "File2=https://b.example/live\nLength2=-1\nVersion=2\n")
                         << Kind::Streams << QStringList{"http://a.example/live", "https://b.example/live"};
    // The number in the key decides the order, not the line: file3 comes first in the text but
    // last in the result. The byte order mark, the case of the keys and the spaces around the
    // equals sign make no difference, and the rtsp entry is dropped.
    QTest::newRow("pls in its numbers' order, CRLF, odd case")
        << QByteArray("\xEF\xBB\xBF[Playlist]\r\nfile3=http://c.example/\r\nFILE1 = http://a.example/x\r\n"
                      "File2=rtsp://b.example/\r\n")
        << Kind::Streams << QStringList{"http://a.example/x", "http://c.example/"};
    // The three relative forms: beside the playlist, from the host's root, and another host that
    // takes over only the base's http scheme.
    QTest::newRow("pls with relative entries")
        << QByteArray("[playlist]\nFile1=stream.mp3\nFile2=/top\nFile3=//other.example/x\n") << Kind::Streams
        << QStringList{"http://radio.example/listen/stream.mp3", "http://radio.example/top", "http://other.example/x"};
    // Four ways for an entry to fall out: two schemes that are not accepted, no address, and a key
    // whose suffix is no number. The [playlist] header still makes the text a playlist.
    QTest::newRow("pls naming nothing usable")
        << QByteArray("[playlist]\nFile1=mms://a.example/\nFile2=file:///etc/passwd\nFile3=\nFilex=http://a/\n")
        << Kind::Streams << QStringList{};
    QTest::newRow("plain m3u") << QByteArray("http://a.example/live\n\nhttp://b.example/live\n") << Kind::Streams
                               << QStringList{"http://a.example/live", "http://b.example/live"};
    // From /listen/, ../a.aac climbs to the root. The rtmp entry is dropped without spoiling the
    // one before it.
    QTest::newRow("extended m3u") << QByteArray("#EXTM3U\n#EXTINF:-1,Radio A\n../a.aac\n#EXTINF:-1,B\nrtmp://b/\n")
                                  << Kind::Streams << QStringList{"http://radio.example/a.aac"};
    QTest::newRow("extended m3u naming nothing")
        << QByteArray("#EXTM3U\n#EXTINF:-1,Radio A\n") << Kind::Streams << QStringList{};
    // EXTM3U and EXTINF also occur in the ordinary extended list above, so they cannot mark HLS;
    // the EXT-X tags do. The segment seg1.ts must not be reported as a stream address.
    QTest::newRow("HLS media playlist") << QByteArray(
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\nseg1.ts\n")
                                        << Kind::Hls << QStringList{};
    // The variant's address is left out of addresses; readsHlsPlaylists checks the separate
    // variants list.
    QTest::newRow("HLS master playlist") << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\nlow/live.m3u8\n")
                                         << Kind::Hls << QStringList{};
    QTest::newRow("a web page") << QByteArray("  <!DOCTYPE html>\n<html><body>Listen</body></html>\n")
                                << Kind::NotAPlaylist << QStringList{};
    // A plain m3u has no header to recognise it by, so a sentence must not pass for a list with
    // one relative address.
    QTest::newRow("text with spaces") << QByteArray("Sorry, this station is off the air\n") << Kind::NotAPlaylist
                                      << QStringList{};
    // The length is given because the data holds zero bytes: without it QByteArray would stop at
    // the first one and keep just four bytes.
    QTest::newRow("audio") << QByteArray("ID3\x03\0\0\0\0\0\x0f\xff\xfb\x90", 14) << Kind::NotAPlaylist
                           << QStringList{};
    QTest::newRow("empty") << QByteArray("\n\n") << Kind::NotAPlaylist << QStringList{};
}

void TestStreamPlaylist::parsesPlaylists()
{
    QFETCH(QByteArray, text);
    QFETCH(Kind, kind);
    QFETCH(QStringList, addresses);

    // The view is built from pointer and size, so zero bytes inside the text reach the parser as
    // well.
    const PlaylistText playlist = parsePlaylist(std::string_view(text.constData(), text.size()), kBase.toStdString());
    QCOMPARE(playlist.kind, kind);
    QStringList found;
    for (const std::string& address : playlist.addresses) {
        found << QString::fromStdString(address);
    }
    QCOMPARE(found, addresses);
}

// A master playlist fills variants and leaves both durations at 0; a media playlist fills the
// durations and leaves variants empty.
void TestStreamPlaylist::readsHlsPlaylists_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("variants");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("target");

    // Sorted by bandwidth: 96000, 64000, 48000. The second entry has a comma inside its quoted
    // CODECS value ahead of BANDWIDTH, so attributes cannot be split at every comma.
    QTest::newRow("the highest bandwidth first, whatever the order listed")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=48000,CODECS=\"mp4a.40.2\"\nlow/live.m3u8\n"
                      "#EXT-X-STREAM-INF:CODECS=\"mp4a.40.5,mp4a.40.2\",BANDWIDTH=96000\nhigh/live.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=64000\nhttps://cdn.example/mid.m3u8\n")
        << QStringList{"http://radio.example/listen/high/live.m3u8", "https://cdn.example/mid.m3u8",
                       "http://radio.example/listen/low/live.m3u8"}
        << 0.0 << 0.0;
    // The sort has to keep the listed order for equal values.
    QTest::newRow("of equal bandwidths, the first listed")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=96000\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=96000\nb.m3u8\n")
        << QStringList{"http://radio.example/listen/a.m3u8", "http://radio.example/listen/b.m3u8"} << 0.0 << 0.0;
    // Only y has a usable bandwidth, 1000. The word lots and a twenty-digit value too large for 64
    // bits rank equally last, so x and z keep the order in which they are listed.
    QTest::newRow("a bandwidth that is no number ranks last; a bandwidth-like word inside quotes is none")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=lots\nx.m3u8\n"
                      "#EXT-X-STREAM-INF:NAME=\"BANDWIDTH=999999999\",BANDWIDTH=1000\ny.m3u8\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=99999999999999999999\nz.m3u8\n")
        << QStringList{"http://radio.example/listen/y.m3u8", "http://radio.example/listen/x.m3u8",
                       "http://radio.example/listen/z.m3u8"}
        << 0.0 << 0.0;
    // The 64000 entry is followed by another tag instead of an address. It is dropped, and
    // low.m3u8 belongs to the 48000 entry alone, so it appears once.
    QTest::newRow("a variant of another scheme, and one without an address, are left out")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=96000\nfile:///etc/passwd\n"
                      "#EXT-X-STREAM-INF:BANDWIDTH=64000\n#EXT-X-STREAM-INF:BANDWIDTH=48000\nlow.m3u8\n")
        << QStringList{"http://radio.example/listen/low.m3u8"} << 0.0 << 0.0;
    // 5.015 + 4.992 + 5 = 15.007. A title after the comma does not disturb the number, and a
    // duration may be written without decimals.
    QTest::newRow("a media playlist: the seconds it lists")
        << QByteArray("#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n"
                      "#EXTINF:5.015,\ns7.aac\n#EXTINF:4.992,title\ns8.aac\n#EXTINF:5,\ns9.aac\n")
        << QStringList{} << 15.007 << 5.0;
    // The negative duration and 1e9 are left out of the sum too, so 2.5 remains; an unreadable
    // target duration gives 0.
    QTest::newRow("durations that are no numbers count for nothing")
        << QByteArray("#EXTM3U\n#EXT-X-TARGETDURATION:x\n#EXTINF:-5,\na.ts\n#EXTINF:1e9,\nb.ts\n#EXTINF:2.5,\nc.ts\n")
        << QStringList{} << 2.5 << 0.0;
}

void TestStreamPlaylist::readsHlsPlaylists()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, variants);
    QFETCH(double, seconds);
    QFETCH(double, target);

    const PlaylistText playlist = parsePlaylist(std::string_view(text.constData(), text.size()), kBase.toStdString());
    QCOMPARE(playlist.kind, Kind::Hls);
    QStringList found;
    for (const std::string& variant : playlist.variants) {
        found << QString::fromStdString(variant);
    }
    QCOMPARE(found, variants);
    // The sum of decimal fractions is not exact in binary, hence the tolerance; on failure the
    // value found is printed.
    QVERIFY2(std::abs(playlist.seconds - seconds) < 1e-6, qPrintable(QString::number(playlist.seconds)));
    QCOMPARE(playlist.targetSeconds, target);
}

// In the rows on the base with path /b/c/d;p, the last segment d;p gives way to the relative path,
// while dot segments are taken out after joining.
void TestStreamPlaylist::resolvesRelativeAddresses_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("resolved");

    // RFC 3986, section 5.4.1, from its base.
    const QString rfc = QStringLiteral("http://a/b/c/d;p?q");
    QTest::newRow("g") << rfc << "g"
                       << "http://a/b/c/g";
    QTest::newRow("./g") << rfc << "./g"
                         << "http://a/b/c/g";
    QTest::newRow("g/") << rfc << "g/"
                        << "http://a/b/c/g/";
    QTest::newRow("/g") << rfc << "/g"
                        << "http://a/g";
    QTest::newRow("//g") << rfc << "//g"
                         << "http://g";
    // A query alone replaces the base's query and keeps its last segment, d;p.
    QTest::newRow("?y") << rfc << "?y"
                        << "http://a/b/c/d;p?y";
    QTest::newRow("g?y") << rfc << "g?y"
                         << "http://a/b/c/g?y";
    // The fragment is cut off, where the RFC's own result keeps it: it is never part of what is
    // requested from a server.
    QTest::newRow("g#s") << rfc << "g#s"
                         << "http://a/b/c/g";
    QTest::newRow("..") << rfc << ".."
                        << "http://a/b/";
    QTest::newRow("../g") << rfc << "../g"
                          << "http://a/b/g";
    // Two steps up from /b/c/ already reach the root; the third has nothing left to remove and is
    // ignored.
    QTest::newRow("../../../g") << rfc << "../../../g"
                                << "http://a/g";
    // The parameter belongs to its segment, so the two dots remove g;x=1 as a whole.
    QTest::newRow("g;x=1/../y") << rfc << "g;x=1/../y"
                                << "http://a/b/c/y";
    // The base plays no part here, yet the dot segments are still removed.
    QTest::newRow("absolute") << rfc << "https://b.example/x/../y"
                              << "https://b.example/y";
    // The slash between host and path has to be added, or the result would name the host
    // a.examplelive.
    QTest::newRow("a host without a path") << "http://a.example"
                                           << "live"
                                           << "http://a.example/live";
    QTest::newRow("a base without a scheme") << "/listen.pls"
                                             << "live"
                                             << "";
}

void TestStreamPlaylist::resolvesRelativeAddresses()
{
    QFETCH(QString, base);
    QFETCH(QString, relative);
    QFETCH(QString, resolved);

    QCOMPARE(QString::fromStdString(resolvedAddress(base.toStdString(), relative.toStdString())), resolved);
}

// Each row sets what the server answers at path, and what must come of it. The outcomes differ in
// meaning: AsGiven for an address that is no station playlist, NothingUsable for a playlist
// without a usable entry, Unread for a fetch that failed.
void TestStreamPlaylist::fetchesWithinItsBounds_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("answer"); // 0 the playlist, 1 silence, 2 a large body, 3 404, 4 a redirect, 5 audio
    QTest::addColumn<QByteArray>("body"); // {live} stands for the station's stream
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("url"); // {given} for the address as given, {live} for the stream
    QTest::addColumn<QString>("reason"); // part of it

    const QByteArray pls = "[playlist]\nFile1={live}\n";
    QTest::newRow(".pls") << "a/listen.pls" << 0 << pls << Outcome::FromPlaylist << "{live}"
                          << "";
    // From /a/listen.m3u, ../live leads to /live, where {live} points.
    QTest::newRow("relative .m3u") << "a/listen.m3u" << 0 << QByteArray("#EXTM3U\n../live\n") << Outcome::FromPlaylist
                                   << "{live}"
                                   << "";
    // Resolved against where the redirect led, not the link.
    QTest::newRow("redirected .m3u") << "elsewhere/listen.m3u" << 4 << QByteArray("#EXTM3U\n../live\n")
                                     << Outcome::FromPlaylist << "{live}"
                                     << "";
    // Fetched like the others, but its text turns out to be HLS, so the address given is kept
    // rather than one of its segments.
    QTest::newRow("HLS is left alone") << "radio/live.m3u8" << 0
                                       << QByteArray("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\ns.ts\n")
                                       << Outcome::AsGiven << "{given}"
                                       << "";
    QTest::newRow("a web page is left alone")
        << "listen.pls" << 0 << QByteArray("<html></html>") << Outcome::AsGiven << "{given}"
        << "";
    QTest::newRow("nothing usable") << "listen.pls" << 0 << QByteArray("[playlist]\nFile1=mms://x/\n")
                                    << Outcome::NothingUsable << "{given}"
                                    << "";
    // The second in this text comes from the timeout the test sets; change both together.
    QTest::newRow("never answers") << "listen.pls" << 1 << QByteArray() << Outcome::Unread << "{given}"
                                   << "1 秒以内に読めませんでした";
    QTest::newRow("too large") << "listen.m3u" << 2 << QByteArray() << Outcome::Unread << "{given}"
                               << "64 KiB";
    // A stream at live pace does not come to 64 KiB within the second.
    QTest::newRow("audio at a playlist's address") << "live.m3u" << 5 << QByteArray() << Outcome::Unread << "{given}"
                                                   << "以内に読めませんでした";
    // With the .pls extension an error answer is reported; the same 404 at an .m3u8 address, in
    // the next row, is not.
    QTest::newRow("404") << "listen.pls" << 3 << QByteArray() << Outcome::Unread << "{given}"
                         << "404";
    // Most likely the HLS station itself, which FFmpeg then reads and retries.
    QTest::newRow("unanswered .m3u8") << "radio/live.m3u8" << 3 << QByteArray() << Outcome::AsGiven << "{given}"
                                      << "";
}

// Starts a new server for each row, sets up one answer, resolves the address, then checks the
// result, the requests the server saw and the log line made from the result.
void TestStreamPlaylist::fetchesWithinItsBounds()
{
    QFETCH(QString, path);
    QFETCH(int, answer);
    QFETCH(QByteArray, body);
    QFETCH(Outcome, outcome);
    QFETCH(QString, url);
    QFETCH(QString, reason);

    StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    const QString live = server.url(QStringLiteral("live"));
    const QByteArray text = body.replace("{live}", live.toUtf8());
    switch (answer) {
    case 0:
        server.route(path, Response::document("audio/x-scpls", text));
        break;
    case 1:
        server.route(path, Response::silent());
        break;
    case 2:
        // 70 KiB exceeds the 64 KiB limit named in the expected reason, so the usable address at
        // the very end must not be found.
        server.route(path, Response::document("audio/x-mpegurl", QByteArray(70 * 1024, 'a') + "\nhttp://x/\n"));
        break;
    case 3:
        server.route(path, Response::status(404));
        break;
    case 4:
        // The stream is at /b/live then.
        server.route(path, Response::redirect(QStringLiteral("b/c/listen.m3u")));
        // The playlist is now at /b/c/listen.m3u, so its ../live means /b/live; resolved against
        // the link in path it would come out as /live.
        server.route(QStringLiteral("b/c/listen.m3u"), Response::document("audio/x-mpegurl", text));
        break;
    case 5:
        server.route(path, Response::endless());
        break;
    }
    const QString given = server.url(path);
    PlaylistLimits limits;
    // Shortened so that the silent and endless rows end soon. The other limits keep their
    // defaults, which the size row relies on.
    limits.timeout = 1s;
    const StreamAddress address = resolveStreamAddress(given.toStdString(), limits);

    QCOMPARE(address.outcome, outcome);
    const QString expected =
        QString(url)
            .replace(QStringLiteral("{given}"), given)
            .replace(QStringLiteral("{live}"), answer == 4 ? server.url(QStringLiteral("b/live")) : live);
    QCOMPARE(QString::fromStdString(address.url), expected);
    QVERIFY2(QString::fromStdString(address.reason).contains(reason), address.reason.c_str());
    // One request per address, whatever the outcome: a failed fetch is not repeated here.
    QCOMPARE(server.requestCount(path), 1);
    // The stream is only named, not opened; connecting to it is left to the recording.
    QCOMPARE(server.requestCount(QStringLiteral("live")), 0);

    // The line the log gets names the playlist, and the stream when there is one.
    const QString line = QString::fromStdString(playlistLine(given.toStdString(), address, "そのまま録音します"));
    if (outcome == Outcome::AsGiven) {
        // An address kept as given has nothing to report, so it adds no line to the log.
        QCOMPARE(line, QString());
    } else {
        QVERIFY2(line.startsWith(QStringLiteral("再生リスト ") + given + QLatin1Char(' ')), qPrintable(line));
        // Reads as an implication: only an outcome of FromPlaylist has to end with the stream's
        // address.
        QVERIFY2(outcome != Outcome::FromPlaylist || line.endsWith(QStringLiteral("の放送アドレス: ") + expected),
                 qPrintable(line));
    }
}

// Addresses whose form alone settles that they are no playlist link.
void TestStreamPlaylist::otherAddressesNeedNoNetwork_data()
{
    QTest::addColumn<QString>("url");

    // Nothing listens on port 1: an attempt to fetch would come back Unread.
    QTest::newRow("a stream") << "http://127.0.0.1:1/live.mp3";
    // Only the path's extension counts; here the path is /live, and .pls stands in the query.
    QTest::newRow("an extension in the query only") << "http://127.0.0.1:1/live?format=.pls";
    // There is no path at all, so the .pls that ends the host name must not be taken for a file's
    // extension.
    QTest::newRow("an extension in the host only") << "http://radio.pls";
    // The path does end in .pls, but the scheme rules out fetching it.
    QTest::newRow("not http") << "rtsp://127.0.0.1:1/listen.pls";
}

void TestStreamPlaylist::otherAddressesNeedNoNetwork()
{
    QFETCH(QString, url);

    const StreamAddress address = resolveStreamAddress(url.toStdString());
    // The outcome is what shows that no fetch was tried, as a failed one would give Unread for
    // these extensions.
    QCOMPARE(address.outcome, Outcome::AsGiven);
    QCOMPARE(QString::fromStdString(address.url), url);
}

// Runs with a QCoreApplication, so these tests need no display. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestStreamPlaylist)
#include "tst_stream_playlist.moc"
