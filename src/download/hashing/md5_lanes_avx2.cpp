// Compiled for AVX2 (see CMakeLists.txt): only compressAvx2() lives here,
// and it runs only where runs(Kind::Avx2) said yes. No template of the
// standard library is used here either: the linker may keep any one copy
// of such a function for the whole program, and this file's would need
// AVX2. The rounds' templates are instantiated for this file's own Ops
// alone.
#include <immintrin.h>

#include "download/hashing/md5_lanes.h"
#include "download/hashing/md5_rounds.h"

namespace pixmora {
namespace {

// Eight lanes in one vector. AVX2 has neither a rotate nor a ternary
// logic instruction: each takes a few.
struct Ops {
  using Vector = __m256i;
  static constexpr int kWidth = 8;
  static Vector load(const void* from) { return _mm256_loadu_si256(static_cast<const __m256i*>(from)); }
  static void store(void* to, Vector x) { _mm256_storeu_si256(static_cast<__m256i*>(to), x); }
  static Vector add(Vector x, Vector y) { return _mm256_add_epi32(x, y); }
  static Vector broadcast(uint32_t value) { return _mm256_set1_epi32(static_cast<int>(value)); }
  // The lanes with more than `block` blocks, all ones; counts stay below
  // 2 GiB, so a signed comparison serves.
  static Vector activeIn(Vector blocks, uint32_t block) { return _mm256_cmpgt_epi32(blocks, broadcast(block)); }
  static Vector gather(const std::byte* base, Vector at, Vector active) {
    return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(base), at, active, 1);
  }
  // old + x in the active lanes, old in the others.
  static Vector addWhere(Vector active, Vector old, Vector x) {
    return _mm256_blendv_epi8(old, _mm256_add_epi32(x, old), active);
  }
  template <int Shift>
  static Vector rotate(Vector x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, Shift), _mm256_srli_epi32(x, 32 - Shift));
  }
  static Vector roundF(Vector x, Vector y, Vector z) {  // x ? y : z
    return _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)));
  }
  static Vector roundG(Vector x, Vector y, Vector z) {  // z ? x : y
    return _mm256_xor_si256(y, _mm256_and_si256(z, _mm256_xor_si256(x, y)));
  }
  static Vector roundH(Vector x, Vector y, Vector z) {  // x ^ y ^ z
    return _mm256_xor_si256(_mm256_xor_si256(x, y), z);
  }
  static Vector roundI(Vector x, Vector y, Vector z) {  // y ^ (x | ~z)
    return _mm256_xor_si256(y, _mm256_or_si256(x, _mm256_xor_si256(z, _mm256_set1_epi32(-1))));
  }
};

}  // namespace

void Md5Lanes::compressAvx2(State& state, const std::byte* data, const int32_t (&offsets)[kLanes],
                            const uint32_t (&blocks)[kLanes]) {
  for (int first = 0; first < kLanes; first += Ops::kWidth) {
    md5_rounds::compressLanes<Ops>(state, data, offsets, blocks, first);
  }
}

}  // namespace pixmora
