// Compiled for AVX2 (see CMakeLists.txt): only compressAvx2() lives here,
// and it runs only where runs(Kind::Avx2) said yes. No template of the
// standard library is used here either: the linker may keep any one copy
// of such a function for the whole program, and this file's would need
// AVX2. The rounds' templates are instantiated for this file's own Ops
// alone.
#include <immintrin.h>

#include "download/md5_lanes.h"
#include "download/md5_rounds.h"

namespace pixmora {
namespace {

// Eight lanes in one vector. AVX2 has neither a rotate nor a ternary
// logic instruction: each takes a few.
struct Ops {
  using Vector = __m256i;
  static Vector add(Vector x, Vector y) { return _mm256_add_epi32(x, y); }
  static Vector broadcast(uint32_t value) { return _mm256_set1_epi32(static_cast<int>(value)); }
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

constexpr int kHalf = 8;  // lanes in one vector

// Lanes first .. first + 7.
void compressHalf(uint32_t (&state)[4][Md5Lanes::kLanes], const std::byte* data, const int32_t* offsets,
                  const uint32_t* blocks, int first) {
  auto at = [&](int word) { return reinterpret_cast<__m256i*>(state[word] + first); };
  __m256i a = _mm256_loadu_si256(at(0));
  __m256i b = _mm256_loadu_si256(at(1));
  __m256i c = _mm256_loadu_si256(at(2));
  __m256i d = _mm256_loadu_si256(at(3));
  const __m256i lanesAt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + first));
  const __m256i lanesBlocks = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + first));
  uint32_t most = 0;
  for (int lane = first; lane < first + kHalf; ++lane) most = blocks[lane] > most ? blocks[lane] : most;
  for (uint32_t block = 0; block < most; ++block) {
    // Counts stay below 2 GiB, so a signed comparison serves.
    const __m256i active = _mm256_cmpgt_epi32(lanesBlocks, _mm256_set1_epi32(static_cast<int>(block)));
    const auto* base = reinterpret_cast<const int*>(data + static_cast<size_t>(block) * 64);
    __m256i m[16];
    for (int w = 0; w < 16; ++w) {
      m[w] = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base,
                                         _mm256_add_epi32(lanesAt, _mm256_set1_epi32(w * 4)), active, 1);
    }
    const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
    md5_rounds::md5Block<Ops>(a, b, c, d, m);
    // Lanes out of blocks keep their state.
    a = _mm256_blendv_epi8(a0, _mm256_add_epi32(a, a0), active);
    b = _mm256_blendv_epi8(b0, _mm256_add_epi32(b, b0), active);
    c = _mm256_blendv_epi8(c0, _mm256_add_epi32(c, c0), active);
    d = _mm256_blendv_epi8(d0, _mm256_add_epi32(d, d0), active);
  }
  _mm256_storeu_si256(at(0), a);
  _mm256_storeu_si256(at(1), b);
  _mm256_storeu_si256(at(2), c);
  _mm256_storeu_si256(at(3), d);
}

}  // namespace

void Md5Lanes::compressAvx2(State& state, const std::byte* data, const int32_t (&offsets)[kLanes],
                            const uint32_t (&blocks)[kLanes]) {
  for (int first = 0; first < kLanes; first += kHalf) compressHalf(state, data, offsets, blocks, first);
}

}  // namespace pixmora
