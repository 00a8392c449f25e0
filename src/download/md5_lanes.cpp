// Compiled for AVX-512F (see CMakeLists.txt): only compress() lives here,
// and it runs only where supported() said yes. No template of the standard
// library is used here either: the linker may keep any one copy of such a
// function for the whole program, and this file's would need AVX-512F.
#include "download/md5_lanes.h"

// GCC 12's rotate intrinsic starts from an undefined vector it then
// overwrites whole, which its own warning takes for a read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace pixmora {
namespace {

// The sines' table of RFC 1321.
constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One step: a = b + ((a + f + sine + word) <<< shift).
template <int Shift>
inline __m512i step(__m512i a, __m512i b, __m512i f, __m512i word, uint32_t sine) {
  __m512i sum =
      _mm512_add_epi32(_mm512_add_epi32(a, f), _mm512_add_epi32(word, _mm512_set1_epi32(static_cast<int>(sine))));
  return _mm512_add_epi32(b, _mm512_rol_epi32(sum, Shift));
}

// The four rounds' functions, each one ternary-logic instruction.
inline __m512i roundF(__m512i x, __m512i y, __m512i z) {
  return _mm512_ternarylogic_epi32(x, y, z, 0xca);
}  // x ? y : z
inline __m512i roundG(__m512i x, __m512i y, __m512i z) {
  return _mm512_ternarylogic_epi32(z, x, y, 0xca);
}  // z ? x : y
inline __m512i roundH(__m512i x, __m512i y, __m512i z) {
  return _mm512_ternarylogic_epi32(x, y, z, 0x96);
}  // x ^ y ^ z
inline __m512i roundI(__m512i x, __m512i y, __m512i z) {
  return _mm512_ternarylogic_epi32(x, y, z, 0x39);
}  // y ^ (x | ~z)

}  // namespace

void Md5Lanes::compress(State& state, const std::byte* data, const int32_t (&offsets)[kLanes],
                        const uint32_t (&blocks)[kLanes]) {
  __m512i a = _mm512_loadu_si512(state[0]);
  __m512i b = _mm512_loadu_si512(state[1]);
  __m512i c = _mm512_loadu_si512(state[2]);
  __m512i d = _mm512_loadu_si512(state[3]);
  const __m512i lanesAt = _mm512_loadu_si512(offsets);
  const __m512i lanesBlocks = _mm512_loadu_si512(blocks);
  uint32_t most = 0;
  for (uint32_t lane : blocks) most = lane > most ? lane : most;
  for (uint32_t block = 0; block < most; ++block) {
    const __mmask16 active = _mm512_cmpgt_epu32_mask(lanesBlocks, _mm512_set1_epi32(static_cast<int>(block)));
    const std::byte* base = data + static_cast<size_t>(block) * 64;
    __m512i m[16];
    for (int w = 0; w < 16; ++w) {
      m[w] = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), active,
                                         _mm512_add_epi32(lanesAt, _mm512_set1_epi32(w * 4)), base, 1);
    }
    const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
    // Round 1: words in order.
    for (int i = 0; i < 16; i += 4) {
      a = step<7>(a, b, roundF(b, c, d), m[i], kSines[i]);
      d = step<12>(d, a, roundF(a, b, c), m[i + 1], kSines[i + 1]);
      c = step<17>(c, d, roundF(d, a, b), m[i + 2], kSines[i + 2]);
      b = step<22>(b, c, roundF(c, d, a), m[i + 3], kSines[i + 3]);
    }
    // Round 2: words 5i + 1.
    for (int i = 16; i < 32; i += 4) {
      a = step<5>(a, b, roundG(b, c, d), m[(5 * i + 1) % 16], kSines[i]);
      d = step<9>(d, a, roundG(a, b, c), m[(5 * (i + 1) + 1) % 16], kSines[i + 1]);
      c = step<14>(c, d, roundG(d, a, b), m[(5 * (i + 2) + 1) % 16], kSines[i + 2]);
      b = step<20>(b, c, roundG(c, d, a), m[(5 * (i + 3) + 1) % 16], kSines[i + 3]);
    }
    // Round 3: words 3i + 5.
    for (int i = 32; i < 48; i += 4) {
      a = step<4>(a, b, roundH(b, c, d), m[(3 * i + 5) % 16], kSines[i]);
      d = step<11>(d, a, roundH(a, b, c), m[(3 * (i + 1) + 5) % 16], kSines[i + 1]);
      c = step<16>(c, d, roundH(d, a, b), m[(3 * (i + 2) + 5) % 16], kSines[i + 2]);
      b = step<23>(b, c, roundH(c, d, a), m[(3 * (i + 3) + 5) % 16], kSines[i + 3]);
    }
    // Round 4: words 7i.
    for (int i = 48; i < 64; i += 4) {
      a = step<6>(a, b, roundI(b, c, d), m[(7 * i) % 16], kSines[i]);
      d = step<10>(d, a, roundI(a, b, c), m[(7 * (i + 1)) % 16], kSines[i + 1]);
      c = step<15>(c, d, roundI(d, a, b), m[(7 * (i + 2)) % 16], kSines[i + 2]);
      b = step<21>(b, c, roundI(c, d, a), m[(7 * (i + 3)) % 16], kSines[i + 3]);
    }
    // Lanes out of blocks keep their state.
    a = _mm512_mask_add_epi32(a0, active, a, a0);
    b = _mm512_mask_add_epi32(b0, active, b, b0);
    c = _mm512_mask_add_epi32(c0, active, c, c0);
    d = _mm512_mask_add_epi32(d0, active, d, d0);
  }
  _mm512_storeu_si512(state[0], a);
  _mm512_storeu_si512(state[1], b);
  _mm512_storeu_si512(state[2], c);
  _mm512_storeu_si512(state[3], d);
}

}  // namespace pixmora
