/*
 * Turns text into a hash for in-memory tables, under a key drawn on the first call and shared by
 * all KeyedTextHash objects from then on. The text goes through SipState in eight-byte words, and
 * the state is folded into one number. Equal texts hash alike within a process but, as a rule, not
 * in the next one, so a hash must not be stored or passed on.
 */
#include "settings/keyed_hash.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <sys/random.h>
#include <unistd.h>

namespace {

using Key = std::array<std::uint64_t, 2>;

Key randomKey()
{
    Key key{};
    // With GRND_NONBLOCK the call returns instead of waiting; an error or a short count both lead
    // to the fallback, which overwrites both halves.
    if (::getrandom(key.data(), sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
        // Early in boot there may be no entropy yet; the clock and the process still differ between runs.
        key[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        key[1] = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL;
    }
    return key;
}

std::uint64_t rotl(std::uint64_t x, int b)
{
    // b must be 1 to 63: with 0 or 64 one shift would be by 64, which is undefined.
    return (x << b) | (x >> (64 - b));
}

struct SipState
{
    std::uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = rotl(v1, 13) ^ v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotl(v1, 17) ^ v2;
        v2 = rotl(v2, 32);
    }

    void absorb(std::uint64_t m)
    {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// SipHash-1-3, as hash tables facing untrusted keys commonly use it.
std::uint64_t sipHash13(const Key& key, std::string_view text)
{
    SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
               key[1] ^ 0x7465646279746573ULL};
    const std::size_t whole = text.size() & ~std::size_t(7);
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        for (int b = 0; b < 8; ++b) {
            m |= std::uint64_t(static_cast<unsigned char>(text[i + static_cast<std::size_t>(b)])) << (8 * b);
        }
        s.absorb(m);
    }
    // The length's low byte goes on top and the up to seven leftover bytes below it: 11 bytes
    // leave 3 here under a top byte of 11. Without the length, texts differing only in trailing
    // NULs could give the same words.
    std::uint64_t last = std::uint64_t(text.size() & 0xFF) << 56;
    for (std::size_t i = whole; i < text.size(); ++i) {
        last |= std::uint64_t(static_cast<unsigned char>(text[i])) << (8 * (i - whole));
    }
    s.absorb(last);
    s.v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace

std::size_t KeyedTextHash::operator()(std::string_view text) const noexcept
{
    static const Key key = randomKey();
    return static_cast<std::size_t>(sipHash13(key, text));
}
