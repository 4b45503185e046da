// Byte scans of the deck reader over UTF-8 text, eight or sixteen bytes a
// step, and the hash of its short texts. Plain C++: nothing here touches the
// interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace deck {

constexpr uint64_t each_byte(unsigned char b) { return 0x0101010101010101ULL * b; }

// The bytes of w equal to c, as 0x80 in their place (exact: no carry
// between bytes).
inline uint64_t bytes_equal(uint64_t w, unsigned char c) {
    uint64_t t = w ^ each_byte(c);
    return ~(((t & each_byte(0x7F)) + each_byte(0x7F)) | t) & each_byte(0x80);
}

inline uint64_t load8(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The bytes among the 16 (or the `avail` < 16 left) from p on that are one
// of a, b, c, as bits of the result (bit i for p[i]).
inline uint32_t bytes_among16(const char *p, size_t avail, unsigned char a, unsigned char b, unsigned char c) {
    alignas(16) char tail[16] = {};
    if (avail < 16) {
        std::memcpy(tail, p, avail);
        p = tail;
    }
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128((const __m128i *) p);
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8((char) a)),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8((char) b))),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8((char) c)));
    uint32_t bits = (uint32_t) _mm_movemask_epi8(m);
#else
    uint32_t bits = 0;
    for (int half = 0; half < 2; ++half) {
        uint64_t w = load8(p + 8 * half);
        uint64_t m = bytes_equal(w, a) | bytes_equal(w, b) | bytes_equal(w, c);
        // one bit a byte: gather the bytes' top bits into the top byte
        bits |= (uint32_t) (((m >> 7) * 0x0102040810204080ULL) >> 56) << (8 * half);
    }
#endif
    // a zero byte of the padding matches none of the three unless asked for
    if (avail < 16)
        bits &= (1u << avail) - 1;
    return bits;
}

// Whether two short texts are equal: eight bytes a step (the last step may
// overlap the one before), a plain loop below eight.
inline bool same_text(const char *a, std::string_view b) {
    size_t n = b.size();
    if (n < 8) {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    for (size_t i = 0; i + 8 < n; i += 8)
        if (load8(a + i) != load8(b.data() + i))
            return false;
    return load8(a + n - 8) == load8(b.data() + n - 8);
}

// The place of the first c in a short text, or its size.
inline size_t place_of(std::string_view s, char c) {
    const char *p = s.data();
    size_t i = 0, n = s.size();
    if (n < 8) {
        for (; i < n; ++i)
            if (p[i] == c)
                return i;
        return n;
    }
    for (; i + 8 <= n; i += 8)
        if (uint64_t m = bytes_equal(load8(p + i), (unsigned char) c))
            return i + (size_t) (__builtin_ctzll(m) >> 3);
    if (i < n) {
        // the last eight bytes, less those already searched
        uint64_t m = bytes_equal(load8(p + n - 8), (unsigned char) c) & (~0ULL << (8 * (i - (n - 8))));
        if (m)
            return n - 8 + (size_t) (__builtin_ctzll(m) >> 3);
    }
    return n;
}

// Whether a short text holds c.
inline bool holds(std::string_view s, char c) { return place_of(s, c) < s.size(); }

// Hash of a deck's short texts (names, nets, setting keys), eight bytes a
// step. Its seed is drawn once per process, so a deck cannot be written to
// make many of its names fall on one place of the tables below.
extern const uint64_t text_hash_seed;
inline size_t text_hash(std::string_view s) {
    auto mix = [](uint64_t x) {
        x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ULL;
        return x ^ (x >> 29);
    };
    const auto *p = (const unsigned char *) s.data();
    size_t n = s.size();
    uint64_t h = text_hash_seed ^ (n * 0x9E3779B97F4A7C15ULL);
    for (; n >= 8; p += 8, n -= 8)
        h = mix(h ^ load8((const char *) p)) * 0x94D049BB133111EBULL;
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i)
        w |= (uint64_t) p[i] << (8 * i);
    return (size_t) mix(h ^ w);
}

} // namespace deck
