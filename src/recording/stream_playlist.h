#pragma once

#include "recording/stop_signal.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A station's "listen" link is often a playlist (.pls, .m3u, an .m3u8 that only lists addresses) rather than its
// stream: FFmpeg and the player get nothing to record or play from it. Such a link is read here, and its first
// stream address used instead. Qt-free, so that the recording and the player share it.

// What a playlist's text holds.
struct PlaylistText
{
    enum class Kind
    {
        Streams, // a .pls or .m3u list; `addresses` holds its http and https entries, the first first
        Hls, // a live HLS playlist, which FFmpeg and the player read themselves
        NotAPlaylist, // a web page, audio, anything else
    };

    Kind kind = Kind::NotAPlaylist;
    std::vector<std::string> addresses; // absolute, resolved against the playlist's own address
    // Hls: a master playlist's variant playlists, resolved as `addresses` are, the highest BANDWIDTH first (of
    // equals, the one listed first); empty for a media playlist.
    std::vector<std::string> variants;
    // Hls: the seconds a media playlist lists (its EXTINF durations), and its target duration; 0 when it names none.
    double seconds = 0;
    double targetSeconds = 0;
};

// Reads a playlist's text as served from `base` (the address it came from, after redirects). Only http and https
// entries are kept: a player's other schemes (mms, rtsp, a local file) are of no use to FFmpeg's http reader.
PlaylistText parsePlaylist(std::string_view text, std::string_view base);

// `relative` as an address on the page at `base` (RFC 3986, section 5.2); empty when `base` has no scheme.
std::string resolvedAddress(std::string_view base, std::string_view relative);

struct PlaylistLimits
{
    // The whole fetch, connecting and any redirects included.
    std::chrono::milliseconds timeout{std::chrono::seconds(5)};
    // A playlist is a few lines; anything longer is taken for the stream itself.
    std::size_t largest = 64 * 1024;
};

// What became of a streamurl on its way to FFmpeg or the player.
struct StreamAddress
{
    enum class Outcome
    {
        AsGiven, // not a playlist link, or an HLS playlist: the address goes on unchanged
        FromPlaylist, // the playlist named `url`
        Unread, // the playlist could not be read (`reason`); the address goes on as given
        NothingUsable, // the playlist was read but names no http or https stream
    };

    Outcome outcome = Outcome::AsGiven;
    std::string url; // what to record or play from
    std::string reason; // Unread: why, in FFmpeg's or our words
    // AsGiven: the address was read and is an HLS playlist; for a master playlist, its variants as PlaylistText has
    // them (the player leaves the choice to its demuxer; a recording takes one).
    bool hls = false;
    std::vector<std::string> variants;
};

// An HLS playlist (master or media) as read from `url`, within the limits, as resolveStreamAddress reads one.
struct HlsRead
{
    bool read = false; // the text came, and it is an HLS playlist
    PlaylistText playlist;
    std::string reason; // when not read: why, in FFmpeg's or our words
};
HlsRead readHlsPlaylist(const std::string& url, const PlaylistLimits& limits = {}, const StopSignal* stop = nullptr);

// For a .pls, .m3u or .m3u8 link, fetches the playlist (http and https only, certificates checked, redirects
// followed) within the limits and takes its first stream address; any other address comes back as it is, without
// the network. Blocks the calling thread for no longer than limits.timeout and a moment; a fetch that does not end
// then (a name lookup that hangs) is let go to end on its own. Once `stop` is requested, returns within moments.
StreamAddress resolveStreamAddress(const std::string& url, const PlaylistLimits& limits = {},
                                   const StopSignal* stop = nullptr);

// The log's line for an address taken from a playlist, or for one that could not be read; empty for the others.
// `goingOn` ends the line of an unread playlist: what is done instead (「そのまま録音します」).
std::string playlistLine(const std::string& playlist, const StreamAddress& address, const std::string& goingOn);

// What a look at the station found before a recording.
struct StationLook
{
    bool reachable = false;
    std::string url; // what was looked at: the address, or the stream its playlist names
    std::string reason; // when not reachable: in FFmpeg's words or ours, e.g. 「404 Not Found」
};

// Asks the station once for its stream as a recording would (a playlist read first, certificates checked), and
// reads its first bytes: reachable when they come and are no web page. The whole look takes no longer than
// limits.timeout and a moment or two; once `stop` is requested, it returns within moments.
StationLook lookAtStation(const std::string& url, const PlaylistLimits& limits = {}, const StopSignal* stop = nullptr);
