#include "recording/stream_playlist.h"

#include "settings/settings_check.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// As for the recording's FFmpeg: the system's trusted authorities, as Debian keeps them.
constexpr const char* kCertificateStore = "/etc/ssl/certs/ca-certificates.crt";
// How long past its time-out a fetch is waited for: FFmpeg looks at its interrupt callback every 100 ms or so.
constexpr std::chrono::milliseconds kGrace{500};
constexpr std::chrono::milliseconds kStopSlice{100};

char lowerCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithNoCase(std::string_view text, std::string_view start)
{
    if (text.size() < start.size()) {
        return false;
    }
    for (std::size_t i = 0; i < start.size(); ++i) {
        if (lowerCase(text[i]) != lowerCase(start[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text)
{
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        lines.push_back(trimmed(text.substr(0, end)));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool isHttp(std::string_view address)
{
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (startsWithNoCase(address, scheme)) {
            const std::string_view rest = address.substr(scheme.size());
            return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
        }
    }
    return false;
}

// An entry that could be an address at all: one word of printable ASCII. A web page's lines are not.
bool looksLikeAddress(std::string_view entry)
{
    if (entry.empty()) {
        return false;
    }
    return std::all_of(entry.begin(), entry.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != '<' && c != '>' && c != '"' && c != '\\' && c != '{' && c != '}'
            && c != '`';
    });
}

// The scheme of an absolute reference ("http"), or empty.
std::string_view schemeOf(std::string_view reference)
{
    const std::size_t colon = reference.find(':');
    if (colon == std::string_view::npos || colon == 0 || reference.find_first_of("/?#") < colon) {
        return {};
    }
    const std::string_view scheme = reference.substr(0, colon);
    const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-'
            || c == '.';
    });
    const char first = scheme.front();
    return valid && ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) ? scheme : std::string_view();
}

// RFC 3986, section 5.2.4.
std::string withoutDotSegments(std::string_view path)
{
    std::string output;
    while (!path.empty()) {
        if (path.starts_with("../")) {
            path.remove_prefix(3);
        } else if (path.starts_with("./")) {
            path.remove_prefix(2);
        } else if (path.starts_with("/./")) {
            path.remove_prefix(2);
        } else if (path == "/.") {
            path = "/";
        } else if (path.starts_with("/../") || path == "/..") {
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            const std::size_t slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            const std::size_t next = path.find('/', 1);
            output += path.substr(0, next);
            path = next == std::string_view::npos ? std::string_view() : path.substr(next);
        }
    }
    return output;
}

// The value of attribute `name` in an HLS attribute list ("BANDWIDTH=96000,CODECS=\"mp4a.40.2\""), unquoted;
// empty when it is not there. A quoted value may hold commas.
std::string_view attributeOf(std::string_view list, std::string_view name)
{
    while (!list.empty()) {
        const std::size_t equals = list.find('=');
        if (equals == std::string_view::npos) {
            return {};
        }
        const std::string_view key = trimmed(list.substr(0, equals));
        list.remove_prefix(equals + 1);
        std::string_view value;
        if (list.starts_with('"')) {
            const std::size_t close = list.find('"', 1);
            value = list.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
            list.remove_prefix(close == std::string_view::npos ? list.size() : close + 1);
        } else {
            value = list.substr(0, list.find(','));
        }
        const std::size_t comma = list.find(',');
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (key.size() == name.size() && startsWithNoCase(key, name)) {
            return trimmed(value);
        }
    }
    return {};
}

// A number as an HLS tag writes it (decimal, perhaps with a fraction); nothing when it is none, or beyond any
// playlist's (a server's nonsense is not taken for a length).
std::optional<double> decimalOf(std::string_view text, double largest)
{
    std::size_t digits = 0;
    double whole = 0;
    double scale = 0;
    for (const char c : text) {
        if (c == '.' && scale == 0) {
            scale = 1;
            continue;
        }
        if (c < '0' || c > '9' || ++digits > 15) {
            return std::nullopt;
        }
        if (scale > 0) {
            scale /= 10;
            whole += (c - '0') * scale;
        } else {
            whole = whole * 10 + (c - '0');
        }
    }
    if (digits == 0 || whole > largest) {
        return std::nullopt;
    }
    return whole;
}

template <typename Usable>
void readHls(const std::vector<std::string_view>& lines, const Usable& usable, PlaylistText& playlist)
{
    playlist.kind = PlaylistText::Kind::Hls;
    // A BANDWIDTH beyond any audio's (a terabit) is a server's nonsense, and ranks as none.
    constexpr double kLargestBandwidth = 1e12;
    constexpr double kLongestSegment = 24 * 3600;
    std::vector<std::pair<double, std::string>> variants;
    std::optional<double> bandwidth; // of the EXT-X-STREAM-INF whose address comes next
    bool variantNext = false;
    for (const std::string_view line : lines) {
        if (startsWithNoCase(line, "#EXT-X-STREAM-INF:")) {
            bandwidth = decimalOf(attributeOf(line.substr(18), "BANDWIDTH"), kLargestBandwidth);
            variantNext = true;
        } else if (startsWithNoCase(line, "#EXTINF:")) {
            const std::string_view value = line.substr(8);
            if (const auto seconds = decimalOf(trimmed(value.substr(0, value.find(','))), kLongestSegment)) {
                playlist.seconds += *seconds;
            }
        } else if (startsWithNoCase(line, "#EXT-X-TARGETDURATION:")) {
            playlist.targetSeconds = decimalOf(trimmed(line.substr(22)), kLongestSegment).value_or(0);
        } else if (!line.empty() && line.front() != '#' && variantNext) {
            variantNext = false;
            if (std::string address = looksLikeAddress(line) ? usable(line) : std::string(); !address.empty()) {
                variants.emplace_back(bandwidth.value_or(0), std::move(address));
            }
        }
    }
    std::stable_sort(variants.begin(), variants.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& variant : variants) {
        playlist.variants.push_back(std::move(variant.second));
    }
}

// The text, or why it was not read: fetched on a thread of its own, since a name lookup may hang for longer than
// any bound, which FFmpeg's interrupt callback cannot break off.
struct Fetch
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false; // guarded by the mutex, as are the results below
    std::atomic<bool> givenUp{false};
    Steady::time_point deadline;

    std::string body;
    std::string location; // where the body came from, after redirects
    std::string mimeType; // as the server said it
    std::string error; // empty when the body is whole
    int status = 0; // FFmpeg's error of the opening, 0 when it opened
};

int interrupted(void* opaque)
{
    const auto* fetch = static_cast<const Fetch*>(opaque);
    return fetch->givenUp || Steady::now() >= fetch->deadline ? 1 : 0;
}

std::string ffmpegError(int status)
{
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(status, text.data(), text.size());
    return text.data();
}

std::string secondsText(std::chrono::milliseconds time)
{
    return std::to_string(std::max<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(time).count(), 1)) + " 秒";
}

// `headOnly`: the first limits.largest bytes are all that is wanted, of a body that may never end.
void runFetch(const std::shared_ptr<Fetch>& fetch, const std::string& url, const PlaylistLimits& limits, bool headOnly)
{
    static std::once_flag networkReady;
    std::call_once(networkReady, [] { avformat_network_init(); });

    AVDictionary* options = nullptr;
    const std::string microseconds =
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(limits.timeout).count());
    av_dict_set(&options, "timeout", microseconds.c_str(), 0);
    av_dict_set(&options, "rw_timeout", microseconds.c_str(), 0);
    // However the server redirects, nothing but the network is read.
    av_dict_set(&options, "protocol_whitelist", "http,https,tls,tcp", 0);
    // Shoutcast's metadata would be woven into the body; a playlist needs no range.
    av_dict_set(&options, "icy", "0", 0);
    av_dict_set(&options, "seekable", "0", 0);
    // FFmpeg trusts any certificate unless told otherwise.
    av_dict_set(&options, "tls_verify", "1", 0);
    if (::access(kCertificateStore, R_OK) == 0) {
        av_dict_set(&options, "ca_file", kCertificateStore, 0);
    }
    const AVIOInterruptCB callback{interrupted, fetch.get()};
    AVIOContext* io = nullptr;
    const int opened = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, &callback, &options);
    av_dict_free(&options);

    std::string body;
    std::string location;
    std::string mimeType;
    std::string error;
    if (opened < 0) {
        error = ffmpegError(opened);
    } else {
        std::array<unsigned char, 8192> buffer{};
        while (body.size() <= limits.largest) {
            const std::size_t wanted = std::min(buffer.size(), limits.largest + 1 - body.size());
            const int got = avio_read(io, buffer.data(), static_cast<int>(wanted));
            if (got == AVERROR_EOF || got == 0) {
                break;
            }
            if (got < 0) {
                error = ffmpegError(got);
                break;
            }
            body.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
        }
        if (headOnly) {
            body.resize(std::min(body.size(), limits.largest));
        } else if (body.size() > limits.largest) {
            error = std::to_string(limits.largest / 1024) + " KiB を超えています";
        }
        std::uint8_t* value = nullptr;
        if (av_opt_get(io, "location", AV_OPT_SEARCH_CHILDREN, &value) >= 0 && value) {
            location = reinterpret_cast<const char*>(value);
        }
        av_free(value);
        value = nullptr;
        if (av_opt_get(io, "mime_type", AV_OPT_SEARCH_CHILDREN, &value) >= 0 && value) {
            mimeType = reinterpret_cast<const char*>(value);
        }
        av_free(value);
        avio_closep(&io);
    }
    if (!error.empty() && Steady::now() >= fetch->deadline) {
        error = secondsText(limits.timeout) + "以内に読めませんでした";
    }
    {
        const std::lock_guard<std::mutex> lock(fetch->mutex);
        fetch->body = std::move(body);
        fetch->location = std::move(location);
        fetch->mimeType = std::move(mimeType);
        fetch->error = std::move(error);
        fetch->status = opened < 0 ? opened : 0;
        fetch->done = true;
    }
    fetch->ended.notify_all();
}

bool stopped(const StopSignal* stop)
{
    return stop && (stop->requested() || stop->endRequested());
}

// What a bounded fetch brought back: the body, or why there is none.
struct Fetched
{
    std::string body;
    std::string location; // after redirects; the address asked for when there were none
    std::string mimeType;
    std::string error; // empty when the body came
    int status = 0; // FFmpeg's error of the opening, 0 when it opened
};

// Fetches on a thread of its own and waits no longer than limits.timeout and a moment; a fetch that does not end
// then (a name lookup that hangs) is let go to end on its own. Once `stop` is requested, returns within moments.
Fetched fetchBounded(const std::string& url, const PlaylistLimits& limits, const StopSignal* stop, bool headOnly)
{
    auto fetch = std::make_shared<Fetch>();
    fetch->deadline = Steady::now() + limits.timeout;
    std::thread worker([fetch, url, limits, headOnly] { runFetch(fetch, url, limits, headOnly); });
    const Steady::time_point givingUp = fetch->deadline + kGrace;
    std::unique_lock<std::mutex> lock(fetch->mutex);
    while (!fetch->done && !stopped(stop) && Steady::now() < givingUp) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(givingUp - Steady::now());
        fetch->ended.wait_for(lock, std::clamp(left, 1ms, kStopSlice));
    }
    Fetched fetched;
    if (!fetch->done) {
        // It ends by itself once FFmpeg looks at its callback, or the lookup returns; nobody waits for it.
        fetch->givenUp = true;
        lock.unlock();
        worker.detach();
        fetched.error = stopped(stop) ? "中断しました" : secondsText(limits.timeout) + "以内に読めませんでした";
        return fetched;
    }
    fetched.body = std::move(fetch->body);
    fetched.location = fetch->location.empty() ? url : fetch->location;
    fetched.mimeType = fetch->mimeType;
    fetched.error = fetch->error;
    fetched.status = fetch->status;
    lock.unlock();
    worker.join();
    return fetched;
}

} // namespace

std::string resolvedAddress(std::string_view base, std::string_view relative)
{
    const std::string_view baseScheme = schemeOf(base);
    if (baseScheme.empty()) {
        return {};
    }
    // A fragment is the player's business, never the server's.
    relative = relative.substr(0, relative.find('#'));
    base = base.substr(0, base.find('#'));
    if (!schemeOf(relative).empty()) {
        const std::size_t colon = relative.find(':');
        const std::size_t pathAt =
            relative.substr(colon + 1).starts_with("//") ? relative.find_first_of("/?", colon + 3) : colon + 1;
        if (pathAt == std::string_view::npos) {
            return std::string(relative);
        }
        const std::size_t queryAt = relative.find('?', pathAt);
        return std::string(relative.substr(0, pathAt)) + withoutDotSegments(relative.substr(pathAt, queryAt - pathAt))
            + std::string(queryAt == std::string_view::npos ? std::string_view() : relative.substr(queryAt));
    }
    const std::string scheme(base.substr(0, baseScheme.size() + 1));
    if (relative.starts_with("//")) {
        return scheme + std::string(relative);
    }
    std::string_view rest = base.substr(scheme.size());
    std::string authority;
    if (rest.starts_with("//")) {
        const std::size_t end = rest.find_first_of("/?", 2);
        authority = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    const std::size_t baseQuery = rest.find('?');
    const std::string_view basePath = rest.substr(0, baseQuery);
    const std::size_t queryAt = relative.find('?');
    const std::string_view path = relative.substr(0, queryAt);
    const std::string query(queryAt == std::string_view::npos ? std::string_view() : relative.substr(queryAt));
    if (path.empty()) {
        return scheme + authority + std::string(basePath)
            + (query.empty() && baseQuery != std::string_view::npos ? std::string(rest.substr(baseQuery)) : query);
    }
    if (path.front() == '/') {
        return scheme + authority + withoutDotSegments(path) + query;
    }
    std::string merged;
    if (!authority.empty() && basePath.empty()) {
        merged = "/" + std::string(path);
    } else {
        const std::size_t slash = basePath.rfind('/');
        merged = std::string(slash == std::string_view::npos ? std::string_view() : basePath.substr(0, slash + 1))
            + std::string(path);
    }
    return scheme + authority + withoutDotSegments(merged) + query;
}

PlaylistText parsePlaylist(std::string_view text, std::string_view base)
{
    PlaylistText playlist;
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] == '<' || text.find('\0') != std::string_view::npos) {
        return playlist;
    }
    const std::vector<std::string_view> lines = linesOf(text.substr(first));
    const auto usable = [&](std::string_view entry) {
        const std::string address = resolvedAddress(base, entry);
        return isHttp(address) ? address : std::string();
    };

    if (startsWithNoCase(lines.front(), "[playlist]") && lines.front().size() == 10) {
        // FileN=address, in N's order whatever the order of the lines.
        std::vector<std::pair<long, std::string>> entries;
        for (const std::string_view line : lines) {
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos || !startsWithNoCase(line, "file")) {
                continue;
            }
            const std::string_view number = trimmed(line.substr(4, equals - 4));
            if (number.empty() || number.size() > 6
                || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            const std::string_view entry = trimmed(line.substr(equals + 1));
            if (!looksLikeAddress(entry)) {
                continue;
            }
            if (std::string address = usable(entry); !address.empty()) {
                entries.emplace_back(std::stol(std::string(number)), std::move(address));
            }
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        playlist.kind = PlaylistText::Kind::Streams;
        for (auto& entry : entries) {
            playlist.addresses.push_back(std::move(entry.second));
        }
        return playlist;
    }

    const bool extended = startsWithNoCase(lines.front(), "#EXTM3U");
    std::vector<std::string_view> entries;
    for (const std::string_view line : lines) {
        if (startsWithNoCase(line, "#EXT-X-")) {
            // HLS, which FFmpeg and the player follow themselves.
            readHls(lines, usable, playlist);
            return playlist;
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (!looksLikeAddress(line)) {
            if (!extended) {
                // Without its heading, a text with lines like these is no list of addresses.
                return playlist;
            }
            continue;
        }
        entries.push_back(line);
    }
    if (!extended && entries.empty()) {
        return playlist;
    }
    playlist.kind = PlaylistText::Kind::Streams;
    for (const std::string_view entry : entries) {
        if (std::string address = usable(entry); !address.empty()) {
            playlist.addresses.push_back(std::move(address));
        }
    }
    return playlist;
}

StreamAddress resolveStreamAddress(const std::string& url, const PlaylistLimits& limits, const StopSignal* stop)
{
    StreamAddress address{StreamAddress::Outcome::AsGiven, url, {}, false, {}};
    const settings_check::PlaylistLink link = settings_check::playlistLinkOf(url);
    if (!isHttp(url) || link == settings_check::PlaylistLink::None) {
        return address;
    }
    // An .m3u8 is nearly always the station's own HLS playlist, which FFmpeg and the player read, and wait for,
    // themselves: one that does not answer this look is no news for the log and not worth a second look.
    const auto unread = [&address, link](std::string reason) {
        if (link != settings_check::PlaylistLink::M3u8) {
            address.outcome = StreamAddress::Outcome::Unread;
            address.reason = std::move(reason);
        }
        return address;
    };

    const Fetched fetched = fetchBounded(url, limits, stop, false);
    if (!fetched.error.empty()) {
        return unread(fetched.error);
    }
    PlaylistText playlist = parsePlaylist(fetched.body, fetched.location);
    if (playlist.kind == PlaylistText::Kind::Hls) {
        address.hls = true;
        address.variants = std::move(playlist.variants);
        return address;
    }
    if (playlist.kind != PlaylistText::Kind::Streams) {
        return address;
    }
    if (playlist.addresses.empty()) {
        address.outcome = StreamAddress::Outcome::NothingUsable;
        return address;
    }
    address.outcome = StreamAddress::Outcome::FromPlaylist;
    address.url = playlist.addresses.front();
    return address;
}

std::string playlistLine(const std::string& playlist, const StreamAddress& address, const std::string& goingOn)
{
    switch (address.outcome) {
    case StreamAddress::Outcome::AsGiven:
        return {};
    case StreamAddress::Outcome::FromPlaylist:
        return "再生リスト " + playlist + " の放送アドレス: " + address.url;
    case StreamAddress::Outcome::Unread:
        return "再生リスト " + playlist + " を読めません（" + address.reason + "） " + goingOn;
    case StreamAddress::Outcome::NothingUsable:
        return "再生リスト " + playlist + " に http:// か https:// の放送アドレスがありません";
    }
    return {};
}

StationLook lookAtStation(const std::string& url, const PlaylistLimits& limits, const StopSignal* stop)
{
    StationLook look;
    look.url = url;
    const Steady::time_point deadline = Steady::now() + limits.timeout;
    const StreamAddress address = resolveStreamAddress(url, limits, stop);
    if (address.outcome == StreamAddress::Outcome::Unread) {
        look.reason = "再生リストを読めません: " + address.reason;
        return look;
    }
    if (address.outcome == StreamAddress::Outcome::NothingUsable) {
        look.reason = "再生リストに http:// か https:// の放送アドレスがありません";
        return look;
    }
    look.url = address.url;

    // The first bytes are enough to tell audio from a refusal or a web page; a live stream never ends by itself.
    PlaylistLimits head;
    head.timeout = std::max<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()), std::chrono::seconds(1));
    head.largest = 4096;
    const Fetched fetched = fetchBounded(address.url, head, stop, true);
    if (!fetched.error.empty()) {
        // FFmpeg says 「Server returned 404 Not Found」; the status is what the user can look up.
        constexpr std::string_view said = "Server returned ";
        look.reason = fetched.error.starts_with(said) ? fetched.error.substr(said.size()) : fetched.error;
        return look;
    }
    const std::string_view body = fetched.body;
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    const bool hls = first != std::string_view::npos && body.substr(first).starts_with("#EXTM3U");
    if (body.empty()) {
        look.reason = "音声が届きません";
        return look;
    }
    if (!hls
        && (startsWithNoCase(fetched.mimeType, "text/") || (first != std::string_view::npos && body[first] == '<'))) {
        look.reason = "音声ではありません"
            + (fetched.mimeType.empty() ? std::string() : "（" + std::string(fetched.mimeType.substr(0, 100)) + "）");
        return look;
    }
    look.reachable = true;
    return look;
}

HlsRead readHlsPlaylist(const std::string& url, const PlaylistLimits& limits, const StopSignal* stop)
{
    HlsRead read;
    if (!isHttp(url)) {
        read.reason = "http:// か https:// のアドレスではありません";
        return read;
    }
    const Fetched fetched = fetchBounded(url, limits, stop, false);
    if (!fetched.error.empty()) {
        read.reason = fetched.error;
        return read;
    }
    read.playlist = parsePlaylist(fetched.body, fetched.location);
    read.read = read.playlist.kind == PlaylistText::Kind::Hls;
    if (!read.read) {
        read.reason = "HLS の再生リストではありません";
    }
    return read;
}
