// Md5Lanes: the MD5 block function run over sixteen streams at once, one in
// each 32-bit lane of the processor's vectors: one 512-bit vector with
// AVX-512F, two 256-bit ones with AVX2. One stream's MD5 is a chain of
// dependent steps, which leaves most of a processor idle; sixteen chains
// side by side cost little more than one.
//
// Each kind is built for its own instructions alone: call compress() only
// with a kind runs() says this processor has. HashLanes is the caller; any
// thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixmora {

class Md5Lanes {
 public:
  static constexpr int kLanes = 16;

  enum class Kind { None, Avx2, Avx512 };
  // Whether this processor runs `kind`.
  static bool runs(Kind kind);
  // The fastest kind this processor runs; None when it runs neither.
  static Kind fastest();

  // The streams' states: word w (A, B, C, D) of lane i at state[w][i].
  using State = uint32_t[4][kLanes];
  // A stream's state before its first block.
  static constexpr uint32_t kInitial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

  // Feeds lane i `blocks[i]` 64-byte blocks, which lie one after another
  // from `data + offsets[i]`; a lane given none keeps its state. Offsets
  // are below 2 GiB, and so are the counts of blocks.
  static void compress(Kind kind, State& state, const std::byte* data, const int32_t (&offsets)[kLanes],
                       const uint32_t (&blocks)[kLanes]);

 private:
  // Each in a file of its own, built for its instructions.
  static void compressAvx512(State& state, const std::byte* data, const int32_t (&offsets)[kLanes],
                             const uint32_t (&blocks)[kLanes]);
  static void compressAvx2(State& state, const std::byte* data, const int32_t (&offsets)[kLanes],
                           const uint32_t (&blocks)[kLanes]);
};

}  // namespace pixmora
