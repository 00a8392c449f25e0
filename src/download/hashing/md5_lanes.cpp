// Picks the kind of lanes the processor runs; built for any x86-64.
#include "download/hashing/md5_lanes.h"

namespace pixmora {

bool Md5Lanes::runs(Kind kind) {
  switch (kind) {
    case Kind::Avx512:
      return __builtin_cpu_supports("avx512f") != 0;
    case Kind::Avx2:
      return __builtin_cpu_supports("avx2") != 0;
    case Kind::None:
      return false;
  }
  // Reached only by a value outside the enumerators, which counts as a kind that cannot run.
  return false;
}

// Asks for the wider vectors first, so a processor with both AVX-512F and AVX2 gets Avx512.
Md5Lanes::Kind Md5Lanes::fastest() {
  if (runs(Kind::Avx512)) return Kind::Avx512;
  if (runs(Kind::Avx2)) return Kind::Avx2;
  return Kind::None;
}

void Md5Lanes::compress(Kind kind, State& state, const std::byte* data, const int32_t (&offsets)[kLanes],
                        const uint32_t (&blocks)[kLanes]) {
  // Kind::None matches neither branch: the states stay as they were and no block is hashed.
  if (kind == Kind::Avx512) {
    compressAvx512(state, data, offsets, blocks);
  } else if (kind == Kind::Avx2) {
    compressAvx2(state, data, offsets, blocks);
  }
}

}  // namespace pixmora
