// compressLanes: MD5's block function over the lanes of one vector, written
// once for each kind of vector lanes (Md5Lanes). Included only by the files
// built for those lanes: `Ops` names the vector type and its operations,
// each file its own, so that every copy of this code is built for the
// instructions of the file that uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "download/hashing/md5_lanes.h"

namespace pixmora::md5_rounds {

// The sines' table of RFC 1321.
inline constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One step: a = b + ((a + f + sine + word) <<< shift).
template <typename Ops, int Shift>
inline typename Ops::Vector step(typename Ops::Vector a, typename Ops::Vector b, typename Ops::Vector f,
                                 typename Ops::Vector word, uint32_t sine) {
  return Ops::add(b, Ops::template rotate<Shift>(Ops::add(Ops::add(a, f), Ops::add(word, Ops::broadcast(sine)))));
}

// Runs the block's words `m` through the state a, b, c, d; the caller adds
// the state it started from.
template <typename Ops>
inline void md5Block(typename Ops::Vector& a, typename Ops::Vector& b, typename Ops::Vector& c, typename Ops::Vector& d,
                     const typename Ops::Vector (&m)[16]) {
  // Round 1: words in order.
  for (int i = 0; i < 16; i += 4) {
    a = step<Ops, 7>(a, b, Ops::roundF(b, c, d), m[i], kSines[i]);
    d = step<Ops, 12>(d, a, Ops::roundF(a, b, c), m[i + 1], kSines[i + 1]);
    c = step<Ops, 17>(c, d, Ops::roundF(d, a, b), m[i + 2], kSines[i + 2]);
    b = step<Ops, 22>(b, c, Ops::roundF(c, d, a), m[i + 3], kSines[i + 3]);
  }
  // Round 2: words 5i + 1.
  for (int i = 16; i < 32; i += 4) {
    a = step<Ops, 5>(a, b, Ops::roundG(b, c, d), m[(5 * i + 1) % 16], kSines[i]);
    d = step<Ops, 9>(d, a, Ops::roundG(a, b, c), m[(5 * (i + 1) + 1) % 16], kSines[i + 1]);
    c = step<Ops, 14>(c, d, Ops::roundG(d, a, b), m[(5 * (i + 2) + 1) % 16], kSines[i + 2]);
    b = step<Ops, 20>(b, c, Ops::roundG(c, d, a), m[(5 * (i + 3) + 1) % 16], kSines[i + 3]);
  }
  // Round 3: words 3i + 5.
  for (int i = 32; i < 48; i += 4) {
    a = step<Ops, 4>(a, b, Ops::roundH(b, c, d), m[(3 * i + 5) % 16], kSines[i]);
    d = step<Ops, 11>(d, a, Ops::roundH(a, b, c), m[(3 * (i + 1) + 5) % 16], kSines[i + 1]);
    c = step<Ops, 16>(c, d, Ops::roundH(d, a, b), m[(3 * (i + 2) + 5) % 16], kSines[i + 2]);
    b = step<Ops, 23>(b, c, Ops::roundH(c, d, a), m[(3 * (i + 3) + 5) % 16], kSines[i + 3]);
  }
  // Round 4: words 7i.
  for (int i = 48; i < 64; i += 4) {
    a = step<Ops, 6>(a, b, Ops::roundI(b, c, d), m[(7 * i) % 16], kSines[i]);
    d = step<Ops, 10>(d, a, Ops::roundI(a, b, c), m[(7 * (i + 1)) % 16], kSines[i + 1]);
    c = step<Ops, 15>(c, d, Ops::roundI(d, a, b), m[(7 * (i + 2)) % 16], kSines[i + 2]);
    b = step<Ops, 21>(b, c, Ops::roundI(c, d, a), m[(7 * (i + 3)) % 16], kSines[i + 3]);
  }
}

// Feeds lanes first .. first + Ops::kWidth - 1 of `state` their blocks, as
// Md5Lanes::compress does for all sixteen.
template <typename Ops>
inline void compressLanes(Md5Lanes::State& state, const std::byte* data, const int32_t* offsets, const uint32_t* blocks,
                          int first) {
  using Vector = typename Ops::Vector;
  Vector a = Ops::load(state[0] + first);
  Vector b = Ops::load(state[1] + first);
  Vector c = Ops::load(state[2] + first);
  Vector d = Ops::load(state[3] + first);
  const Vector lanesAt = Ops::load(offsets + first);
  const Vector lanesBlocks = Ops::load(blocks + first);
  uint32_t most = 0;
  for (int lane = first; lane < first + Ops::kWidth; ++lane) most = blocks[lane] > most ? blocks[lane] : most;
  for (uint32_t block = 0; block < most; ++block) {
    const auto active = Ops::activeIn(lanesBlocks, block);
    const std::byte* base = data + static_cast<size_t>(block) * 64;
    Vector m[16];
    for (int w = 0; w < 16; ++w)
      m[w] = Ops::gather(base, Ops::add(lanesAt, Ops::broadcast(static_cast<uint32_t>(w * 4))), active);
    const Vector a0 = a, b0 = b, c0 = c, d0 = d;
    md5Block<Ops>(a, b, c, d, m);
    // Lanes out of blocks keep their state.
    a = Ops::addWhere(active, a0, a);
    b = Ops::addWhere(active, b0, b);
    c = Ops::addWhere(active, c0, c);
    d = Ops::addWhere(active, d0, d);
  }
  Ops::store(state[0] + first, a);
  Ops::store(state[1] + first, b);
  Ops::store(state[2] + first, c);
  Ops::store(state[3] + first, d);
}

}  // namespace pixmora::md5_rounds
