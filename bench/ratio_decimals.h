// ratioDecimals: how many decimals a benchmark's ratio line shows, shared by
// every benchmark that prints ratios against targets.
#pragma once

#include <cmath>

namespace pixmora::bench {

// Within rounding of its target, a ratio shows a third decimal, so that a
// miss never reads as the target itself.
inline int ratioDecimals(double ratio, double limit) { return std::abs(ratio - limit) < 0.005 ? 3 : 2; }

}  // namespace pixmora::bench
