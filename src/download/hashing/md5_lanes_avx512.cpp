// Compiled for AVX-512F (see CMakeLists.txt): only compressAvx512() lives
// here, and it runs only where runs(Kind::Avx512) said yes. No template of
// the standard library is used here either: the linker may keep any one
// copy of such a function for the whole program, and this file's would
// need AVX-512F. The rounds' templates are instantiated for this file's
// own Ops alone.
#include "download/hashing/md5_lanes.h"

// GCC 12's rotate intrinsic starts from an undefined vector it then
// overwrites whole, which its own warning takes for a read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "download/hashing/md5_rounds.h"

namespace pixmora {
namespace {

// Sixteen lanes in one vector; each round function is one ternary-logic
// instruction, and a rotate one instruction.
struct Ops {
  using Vector = __m512i;
  static constexpr int kWidth = 16;
  static Vector load(const void* from) { return _mm512_loadu_si512(from); }
  static void store(void* to, Vector x) { _mm512_storeu_si512(to, x); }
  static Vector add(Vector x, Vector y) { return _mm512_add_epi32(x, y); }
  static Vector broadcast(uint32_t value) { return _mm512_set1_epi32(static_cast<int>(value)); }
  // The lanes with more than `block` blocks.
  static __mmask16 activeIn(Vector blocks, uint32_t block) { return _mm512_cmpgt_epu32_mask(blocks, broadcast(block)); }
  static Vector gather(const std::byte* base, Vector at, __mmask16 active) {
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), active, at, base, 1);
  }
  // old + x in the active lanes, old in the others.
  static Vector addWhere(__mmask16 active, Vector old, Vector x) { return _mm512_mask_add_epi32(old, active, x, old); }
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
  md5_rounds::compressLanes<Ops>(state, data, offsets, blocks, 0);
}

}  // namespace pixmora
