/*
 * Finds the first CR or LF in a byte range with ever narrower blocks: 128 and 32 bytes with AVX2,
 * 64 and 16 with SSE2, then single bytes. Each stage resumes where the last one stopped, with no
 * break behind it, and loads only whole blocks that fit before the end. On x86-64 the first call
 * picks the finder that all later calls use.
 */
#include "linebreaks.h"

#include <QtGlobal>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pq {

namespace {

const char* findLineBreakBytes(const char* p, const char* const end) {
    while (p < end && *p != '\r' && *p != '\n')
        ++p;
    return p;
}

#if defined(__x86_64__)
const char* findLineBreakSse2(const char* p, const char* const end) {
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const auto breaks = [&](const char* at) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_or_si128(_mm_cmpeq_epi8(c, cr), _mm_cmpeq_epi8(c, lf));
    };
    // A hit leaves p at the block's start, since the combined result has lost the position. With
    // the first break at p + 37, the next loop passes two blocks, then finds bit 5 and returns p +
    // 32 + 5.
    while (end - p >= 64) {
        const __m128i a = _mm_or_si128(breaks(p), breaks(p + 16));
        const __m128i b = _mm_or_si128(breaks(p + 32), breaks(p + 48));
        if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0)
            break;
        p += 64;
    }
    while (end - p >= 16) {
        if (const int mask = _mm_movemask_epi8(breaks(p)); mask != 0)
            return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
    return findLineBreakBytes(p, end);
}

__attribute__((target("avx2"))) inline __m256i breaksAvx2(const char* at, __m256i cr, __m256i lf) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_or_si256(_mm256_cmpeq_epi8(c, cr), _mm256_cmpeq_epi8(c, lf));
}

// Must run only after the processor check in chooseFinder: elsewhere these instructions fault.
__attribute__((target("avx2"))) const char* findLineBreakAvx2(const char* p,
                                                              const char* const end) {
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i lf = _mm256_set1_epi8('\n');
    while (end - p >= 128) {
        const __m256i a = _mm256_or_si256(breaksAvx2(p, cr, lf), breaksAvx2(p + 32, cr, lf));
        const __m256i b = _mm256_or_si256(breaksAvx2(p + 64, cr, lf), breaksAvx2(p + 96, cr, lf));
        if (!_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b)))
            break;
        p += 128;
    }
    while (end - p >= 32) {
        // Bit k stands for byte p + k, so the lowest set bit is the earliest break.
        if (const unsigned mask = unsigned(_mm256_movemask_epi8(breaksAvx2(p, cr, lf))); mask != 0)
            return p + __builtin_ctz(mask);
        p += 32;
    }
    return findLineBreakSse2(p, end);
}

using Finder = const char* (*)(const char*, const char*);

Finder chooseFinder() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && !narrowScansAsked() ? findLineBreakAvx2
                                                                 : findLineBreakSse2;
}
#endif

} // namespace

bool narrowScansAsked() {
    // Read once, so changing the variable after the first call has no effect.
    static const bool asked = qEnvironmentVariableIsSet("PQ_NARROW_SCANS");
    return asked;
}

const char* findLineBreak(const char* p, const char* end) {
#if defined(__x86_64__)
    static const Finder finder = chooseFinder();
    return finder(p, end);
#else
    return findLineBreakBytes(p, end);
#endif
}

} // namespace pq
