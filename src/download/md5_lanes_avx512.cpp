// Compiled for AVX-512F (see CMakeLists.txt): only compressAvx512() lives
// here, and it runs only where runs(Kind::Avx512) said yes. No template of
// the standard library is used here either: the linker may keep any one
// copy of such a function for the whole program, and this file's would
// need AVX-512F. The rounds' templates are instantiated for this file's
// own Ops alone.
#include "download/md5_lanes.h"

// GCC 12's rotate intrinsic starts from an undefined vector it then
// overwrites whole, which its own warning takes for a read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "download/md5_rounds.h"

namespace pixmora {
namespace {

// Sixteen lanes in one vector; each round function is one ternary-logic
// instruction, and a rotate one instruction.
struct Ops {
  using Vector = __m512i;
  static Vector add(Vector x, Vector y) { return _mm512_add_epi32(x, y); }
  static Vector broadcast(uint32_t value) { return _mm512_set1_epi32(static_cast<int>(value)); }
  template <int Shift>
  static Vector rotate(Vector x) {
    return _mm512_rol_epi32(x, Shift);
  }
  static Vector roundF(Vector x, Vector y, Vector z) { return _mm512_ternarylogic_epi32(x, y, z, 0xca); }  // x ? y : z
  static Vector roundG(Vector x, Vector y, Vector z) { return _mm512_ternarylogic_epi32(z, x, y, 0xca); }  // z ? x : y
  static Vector roundH(Vector x, Vector y, Vector z) { return _mm512_ternarylogic_epi32(x, y, z, 0x96); }  // x ^ y ^ z
  static Vector roundI(Vector x, Vector y, Vector z) {
    return _mm512_ternarylogic_epi32(x, y, z, 0x39);  // y ^ (x | ~z)
  }
};

}  // namespace

void Md5Lanes::compressAvx512(State& state, const std::byte* data, const int32_t (&offsets)[kLanes],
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
    md5_rounds::md5Block<Ops>(a, b, c, d, m);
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
