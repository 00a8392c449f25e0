// Md5Lanes: the MD5 block function run over sixteen streams at once, one in
// each 32-bit lane of a 512-bit vector (AVX-512F). One stream's MD5 is a
// chain of dependent steps, which leaves most of a processor idle; sixteen
// chains side by side cost little more than one.
//
// Built for AVX-512F alone: call nothing here unless supported() says the
// processor has it. HashLanes is the caller; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pixmora {

class Md5Lanes {
 public:
  static constexpr int kLanes = 16;

  // Whether this processor runs compress() (it has AVX-512F).
  static bool supported() { return __builtin_cpu_supports("avx512f") != 0; }

  // The streams' states: word w (A, B, C, D) of lane i at state[w][i].
  using State = uint32_t[4][kLanes];
  // A stream's state before its first block.
  static constexpr uint32_t kInitial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

  // Feeds lane i `blocks[i]` 64-byte blocks, which lie one after another
  // from `data + offsets[i]`; a lane given none keeps its state. Offsets
  // are below 2 GiB.
  static void compress(State& state, const std::byte* data, const int32_t (&offsets)[kLanes],
                       const uint32_t (&blocks)[kLanes]);
};

}  // namespace pixmora
