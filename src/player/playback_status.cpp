/*
 * Keeps one mutex-guarded record of the current start, changed by requests and by reports. A
 * request that starts or stops raises the turn number, and a report carrying an older number is
 * dropped. A start stays under way while it plays, until a stop, a new address or its own end
 * clears it. Whether it found something to play, and why it had no sound, outlive that end until
 * the next accepted start wipes them.
 */
#include "player/playback_status.h"

bool PlaybackStatus::setUrl(const std::string& url)
{
    std::lock_guard lock(m_mutex);
    m_url = url;
    if (!m_starting && !m_playing)
        return false;
    ++m_turn;
    m_starting = false;
    m_playing = false;
    return true;
}

std::string PlaybackStatus::url() const
{
    std::lock_guard lock(m_mutex);
    return m_url;
}

PlaybackStatus::StartRequest PlaybackStatus::requestStart()
{
    std::lock_guard lock(m_mutex);
    if (m_url.empty())
        return {StartRequest::Answer::NoMedia, m_turn, {}};
    // Still set while the stream plays, so asking again during playback is a repeat too.
    if (m_starting)
        return {StartRequest::Answer::Repeat, m_turn, m_url};
    ++m_turn;
    m_starting = true;
    m_playing = false;
    m_played = false;
    m_noAudioOutput.clear();
    return {StartRequest::Answer::Started, m_turn, m_url};
}

void PlaybackStatus::requestStop()
{
    std::lock_guard lock(m_mutex);
    ++m_turn;
    m_starting = false;
    m_playing = false;
}

bool PlaybackStatus::isCurrent(Turn turn) const
{
    std::lock_guard lock(m_mutex);
    return turn == m_turn;
}

void PlaybackStatus::reportPlaying(Turn turn)
{
    std::lock_guard lock(m_mutex);
    // An end leaves the turn number as it is, so m_starting is what shuts out a late report of the
    // same turn.
    if (turn == m_turn && m_starting)
        m_playing = true;
}

void PlaybackStatus::reportPlayable(Turn turn)
{
    std::lock_guard lock(m_mutex);
    if (turn == m_turn && m_starting)
        m_played = true;
}

void PlaybackStatus::reportEnded(Turn turn)
{
    std::lock_guard lock(m_mutex);
    if (turn != m_turn)
        return;
    m_starting = false;
    m_playing = false;
}

void PlaybackStatus::reportNoAudioOutput(const std::string& reason)
{
    std::lock_guard lock(m_mutex);
    if (m_starting && m_noAudioOutput.empty())
        m_noAudioOutput = reason;
}

bool PlaybackStatus::isPlaying() const
{
    std::lock_guard lock(m_mutex);
    return m_playing;
}

bool PlaybackStatus::hasPlayedSinceStart() const
{
    std::lock_guard lock(m_mutex);
    return m_played;
}

std::string PlaybackStatus::noAudioOutput() const
{
    std::lock_guard lock(m_mutex);
    return m_noAudioOutput;
}
