/*
 * Cuts each block into the sizes the shared limit grants and passes them on in order, stopping at
 * the inner writer's first error.
 */
#include "download/transfer/throttled_writer.h"

namespace pixmora {

Result<void> ThrottledWriter::write(std::span<const std::byte> data) {
  while (!data.empty()) {
    auto allowed = limit_.take(ctx_, static_cast<int64_t>(data.size()));
    if (!allowed) return inner_.write(data);
    PIXMORA_CHECK(inner_.write(data.first(static_cast<size_t>(*allowed))));
    data = data.subspan(static_cast<size_t>(*allowed));
  }
  return {};
}

}  // namespace pixmora
