#include "player/stream_probe.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <functional>

namespace {

bool isRedirect(int status)
{
    switch (status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
        return true;
    default:
        return false;
    }
}

} // namespace

StreamProbe::StreamProbe(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
{
}

StreamProbe::Result StreamProbe::probe(const QUrl& url)
{
    if (!url.isValid() || url.isRelative())
        return Result{Outcome::NetworkError, 0, url.isValid() ? QStringLiteral("no scheme") : url.errorString()};

    QEventLoop loop;
    Result result;
    bool decided = false;
    QNetworkReply* reply = nullptr;
    int redirects = 0;

    auto decide = [&](Outcome outcome, int status, const QString& detail) {
        if (decided)
            return;
        decided = true;
        result = Result{outcome, status, detail};
        loop.quit();
    };
    auto close = [&] {
        if (!reply)
            return;
        // A live stream's body never ends; stop receiving it without hearing from it again.
        reply->disconnect(&loop);
        if (reply->error() == QNetworkReply::NoError) // a failing reply is already closing
            reply->abort();
        reply->deleteLater();
        reply = nullptr;
    };

    // Redirects are followed here rather than by the manager: Qt 5.15 ends a chain of redirects
    // on one host, when the server closes each connection, with an empty "success" after a few hops.
    std::function<void(const QUrl&)> get;
    auto judgeHeaders = [&] {
        const QVariant attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = attribute.isValid() ? attribute.toInt() : 0;
        if (decided || status < 200)
            return; // not there yet; 1xx answers are interim
        if (isRedirect(status) && reply->hasRawHeader("Location")) {
            const QUrl target = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
            close();
            if (++redirects > maxRedirects)
                decide(Outcome::NetworkError, status, QStringLiteral("too many redirects"));
            else
                get(target);
            return;
        }
        if (status >= 400 && status <= 599)
            decide(Outcome::HttpError, status, reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        else
            decide(Outcome::Reachable, status, {});
    };
    get = [&](const QUrl& target) {
        QNetworkRequest request(target);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        reply = m_manager.get(request);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, judgeHeaders);
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, judgeHeaders);
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&, hop = reply] {
            judgeHeaders();
            if (reply == hop) // no next hop was started
                decide(Outcome::NetworkError, 0, hop->errorString());
        });
    };

    get(url);
    QTimer::singleShot(m_timeout, &loop, [&] { decide(Outcome::TimedOut, 0, QStringLiteral("timed out")); });
    if (!decided)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    close();
    return result;
}
