#pragma once

#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>
#include <chrono>

// Asks the stream's server whether it answers, before the player is given the address.
//
// One HTTP GET, redirects followed as a browser follows them (to other hosts and schemes too, at
// most maxRedirects hops), certificates verified. The verdict comes from the final response's
// status as soon as its headers are in; the body is not read, since a live stream never ends.
// The whole exchange is bounded by the time-out.
//
// It runs on the GUI thread and waits in a local event loop that defers user input: the window
// keeps painting and keeps taking log lines from the monitor thread, while clicks wait until the
// probe is over.
class StreamProbe
{
public:
    enum class Outcome
    {
        Reachable,
        HttpError, // the final response's status was 400 to 599
        NetworkError, // no connection, bad address, TLS failure, too many redirects, ...
        TimedOut,
    };

    struct Result
    {
        Outcome outcome = Outcome::NetworkError;
        int httpStatus = 0; // of the final response; 0 when none arrived
        QString detail; // Qt's own words on what went wrong, for diagnosis

        bool reachable() const { return outcome == Outcome::Reachable; }
    };

    static constexpr std::chrono::milliseconds defaultTimeout{5000};
    static constexpr int maxRedirects = 20;

    explicit StreamProbe(std::chrono::milliseconds timeout = defaultTimeout);

    Result probe(const QUrl& url);

private:
    QNetworkAccessManager m_manager;
    std::chrono::milliseconds m_timeout;
};
