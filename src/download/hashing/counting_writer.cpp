/*
 * Writes each chunk to the file before counting and hashing it.
 */
#include "download/hashing/counting_writer.h"

namespace pixmora {

Result<void> CounterWriter::write(std::span<const std::byte> data) {
  PIXMORA_CHECK(inner_.write(data));
  counter_.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
  if (lane_) {
    // The total includes this chunk, so the lane may read back that far.
    lane_->written(GetCount());
  } else {
    hash_.update(data);
  }
  return {};
}

}  // namespace pixmora
