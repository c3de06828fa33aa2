#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace testsupport {

struct StreamServerState;
class StreamServerWorker;

// A stand-in for the broadcaster's stream server, on 127.0.0.1 and a free port.
//
// Its sockets live in a thread of its own, so a client keeps being served while the test thread is
// blocked (waiting for FFmpeg) or runs an event loop (libVLC, QNetworkAccessManager). The server
// stops when destroyed, and by itself ten minutes after it started (it closes every connection and
// refuses new ones), so a client that never lets go cannot hang a test run.
//
// Audio is a 440 Hz AAC tone in ADTS frames (audio/aac; mono at 44.1 kHz, or stereo at 48 kHz), made
// once per build with the real `ffmpeg` executable. A stream starts with one second of audio at once, as
// broadcast servers do to fill a player's buffer, then keeps pace with the clock and loops the tone.
// Audio bodies have no length:
// HTTP/1.1 clients get chunks, HTTP/1.0 clients a body that ends where the connection does. Every
// answer carries "Connection: close".
//
// Stations (addHlsStation(), and endless() with a stepped tone) behave as a broadcaster's do: their
// audio runs on their own clock whether anyone listens or not, so a client that comes back after a
// while has missed what was broadcast meanwhile. Their audio is the stepped tone of tone_check.h.
//
// Every method may be called from the test thread at any time. A changed route applies to requests
// that arrive afterwards; connections already being served keep their answer.
class StreamServer
{
public:
    enum class Scheme
    {
        Http,
        Https, // self-signed certificate for 127.0.0.1, made with the `openssl` executable
    };

    // What an endless stream plays.
    enum class Audio
    {
        // The 440 Hz tone in ADTS, from its start for every connection.
        Tone,
        // The same tone as a backup encoder sends it: 48 kHz stereo where Tone is 44.1 kHz mono.
        ToneStereo48k,
        // The stepped tone, live on the server's clock (which starts with the server): a connection gets
        // the last second broadcast at once, as broadcast servers fill a player's buffer, then the audio
        // as its time comes. So a client that connects again hears up to a second a second time.
        SteppedAac, // ADTS, audio/aac
        SteppedMp3, // MPEG-1 layer III frames, audio/mpeg
    };

    // What goes wrong with an HLS station, from the moment it is set until it is set otherwise. The
    // station's clock runs on meanwhile.
    enum class Outage
    {
        None,
        // The playlist and the segments answer 503.
        Unavailable,
        // Every open connection to the station closes at once; while it lasts, a playlist request is
        // closed unanswered and a segment request gets its head and half its body, then the close.
        Cut,
        // The playlist is served, but a segment request gets its head and nothing more while the
        // connection stays open. When the stall ends, the held segments are sent (or closed by a Cut).
        Stall,
        // The playlist stays as it was when the freeze began; the segments are still served.
        Frozen,
    };

    // What the server answers on one path.
    struct Response
    {
        enum class Kind
        {
            Endless,
            Finite,
            Stall,
            Status,
            Redirect,
            Silent,
            Document,
            // Station answers: a head and half the body, then the close (an empty body: the close alone);
            // a head and nothing until the station's stall ends; the body spread evenly over `seconds`.
            Broken,
            Held,
            Paced
        };

        // 200 and a live stream that ends only when the client closes (or disconnectAll(), or the server
        // stops).
        // A HEAD request to any of the three audio answers gets the head alone.
        static Response endless(Audio audio = Audio::Tone);
        // 200, `seconds` of audio at live pace; the connection closes once that much time has passed.
        static Response finite(double seconds, Audio audio = Audio::Tone);
        // 200, `seconds` of audio at live pace, then nothing more while the connection stays open (a
        // player keeps waiting in its playing state).
        static Response stall(double seconds, Audio audio = Audio::Tone);
        // Any status with a short text body, then the connection closes.
        static Response status(int code);
        // A redirect to another path of this server, e.g. redirect("b") on "a" and redirect("a") on "b"
        // for a loop.
        static Response redirect(const QString& toPath, int code = 302);
        // Reads the request and never answers; the connection stays open.
        static Response silent();
        // `code` with the given type and body, then the connection closes: a web page where a stream
        // was expected, a playlist.
        static Response document(const QByteArray& contentType, const QByteArray& body, int code = 200);
        // A live HLS playlist (no end) naming `segments`, paths of this server, each `segmentSeconds` long.
        // Players read it again every few seconds and find the same segments.
        static Response hlsPlaylist(const QStringList& segments, double segmentSeconds);

        // Made by the functions above.
        Kind kind = Kind::Status;
        int code = 404;
        double seconds = 0;
        QString location;
        QByteArray contentType;
        QByteArray body;
        Audio audio = Audio::Tone;
        QString station;
    };

    // One request as the server read it.
    struct Request
    {
        QByteArray method;
        QString path; // with its leading slash, without the query
        QHash<QByteArray, QByteArray> headers; // names in lower case

        QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    };

    // Returns once the server listens, or has failed to (see isListening()).
    explicit StreamServer(Scheme scheme = Scheme::Http);
    ~StreamServer();

    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    bool isListening() const;
    // Why the server does not listen; empty while it does.
    QString errorString() const;

    // `path` with or without its leading slash. Paths without a route answer 404 unless
    // setFallback() says otherwise.
    void route(const QString& path, const Response& response);
    void setFallback(const Response& response);

    // http(s)://127.0.0.1:<port>/<path>
    QString url(const QString& path) const;
    quint16 port() const;

    // Requests for `path` so far (redirect hops count on the path they came to). A request counts once
    // its head has been read, before it is answered, so a client that has its answer is counted.
    int requestCount(const QString& path) const;
    // Every request so far, in the order they were read.
    QList<Request> requests() const;

    // Closes every open connection, as a server that goes away mid-stream would; returns when they
    // are closed. The server keeps listening.
    void disconnectAll();

    // The certificate a client must trust to accept the HTTPS server; null for plain HTTP.
    QSslCertificate certificate() const;

    // A live HLS station: its playlist `<name>/live.m3u8` lists the newest `listed` segments of MPEG-TS
    // (AAC in ADTS, timestamps running on from one segment to the next from a large offset), each
    // about `segmentSeconds` long, named `<name>/seg<sequence>.ts`. A segment is listed once its end
    // has passed on the station's clock; the clock starts now, with `listed` segments already
    // broadcast, so a client gets that backlog at once and then follows in real time. Segments stay
    // available after they leave the playlist. Returns the playlist's path, or an empty text with
    // the reason in `error` (the segments are cut with the real `ffmpeg`). A station of the same name
    // is replaced.
    //   server.url(server.addHlsStation(QStringLiteral("radio"), 1.0))
    QString addHlsStation(const QString& name, double segmentSeconds = 4.0, int listed = 5, QString* error = nullptr);
    // A live station in the shape of the public broadcaster's: its master playlist `<name>/master.m3u8` names two
    // variants, 48 and 96 kb/s (BANDWIDTH 48000 and 96000, the lower listed first), at `<name>/48k/live.m3u8` and
    // `<name>/96k/live.m3u8`. Their segments `<variant>/seg<sequence>.aac` are packed audio: ADTS AAC (44.1 kHz mono,
    // the stepped tone at the variant's bit rate) after an ID3 tag that holds the segment's first timestamp (PRIV
    // com.apple.streaming.transportStreamTimestamp, from the same large offset as addHlsStation's), encrypted with
    // AES-128 under the key at `<variant>/key.bin` named by the playlist's EXT-X-KEY. Both variants carry the same
    // seconds of the broadcast in segments of the same length, so a client may go from one to the other. Otherwise as
    // addHlsStation: the newest `listed` segments are listed, sliding on the station's clock, and setOutage(),
    // setMissingSegments() and setSegmentPace() apply (an outage to the master playlist too). Returns the master
    // playlist's path, or an empty text with the reason in `error`.
    QString addBroadcasterStation(const QString& name, double segmentSeconds = 5.0, int listed = 6,
                                  QString* error = nullptr);
    // The path of a broadcaster station's variant playlist, 48 or 96 kb/s.
    static QString variantPlaylist(const QString& station, int kbps);
    // From now on, a variant's playlist, key and segments answer 404 (true) or as before (false).
    void setVariantDown(const QString& station, int kbps, bool down);
    // From the segment on air now until it is set otherwise, both variants broadcast digital silence: AAC frames
    // that decode to zeros, sent as the tone's are, in healthy segments.
    void setSilence(const QString& station, bool silent);
    // Takes effect for requests from now on, and at once for the station's open connections.
    void setOutage(const QString& station, Outage outage);
    // Faults of the station's segments that a client rides through on one connection, for requests from now on.
    // Every `every`-th segment (seg<n>.ts with n + 1 a multiple of it) answers 404 though the playlist lists it, as a
    // CDN that misses it does; 0 for none.
    void setMissingSegments(const QString& station, int every);
    // A segment's body goes out spread over its length divided by `pace` (0.7: a 1 s segment in about 1.4 s), as
    // over a line too slow for the station; 0 for at once. A client falls behind the live end, and the playlist
    // leaves it behind.
    void setSegmentPace(const QString& station, double pace);
    // The server's clock, which the live streams of the stepped tone follow: a connection made at
    // second t hears the tone from second t - 1 on (step n % 60 in second n).
    double liveSeconds() const;
    // The station's clock: seconds of its audio broadcast so far (second n of the audio plays step
    // n % 60 of the stepped tone); -1 for an unknown station.
    double stationSeconds(const QString& station) const;

private:
    std::shared_ptr<StreamServerState> m_state;
    QThread m_thread;
    StreamServerWorker* m_worker = nullptr;
    Scheme m_scheme;
    quint16 m_port = 0;
    QString m_error;
    QSslCertificate m_certificate;
};

// Ends a stall that a test made, after `limit` or earlier when asked: from then on `paths` answer 404,
// and every open connection is closed. So a client that waits for the stall to end makes the test
// fail rather than hang. Not copyable; end() and lasting() may be called from any thread.
class StallLimit
{
public:
    StallLimit(StreamServer& server, QStringList paths, std::chrono::milliseconds limit);
    ~StallLimit();

    StallLimit(const StallLimit&) = delete;
    StallLimit& operator=(const StallLimit&) = delete;

    // Returns once the stall has ended.
    void end();
    bool lasting() const;

private:
    StreamServer& m_server;
    const QStringList m_paths;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_endNow = false;
    std::atomic<bool> m_lasting{true};
    std::thread m_thread;
};

} // namespace testsupport
