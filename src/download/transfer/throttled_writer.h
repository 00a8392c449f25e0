// ThrottledWriter: the writer a transfer's bytes pass through first when a
// run has a bandwidth limit. It hands each block on in the pieces the
// limit lets pass, waiting in between; meanwhile the transfer reads nothing
// from its socket, so the sender slows to the limit too and no more than
// one block is ever held. On the transfer's thread only; the limit and the
// inner writer outlive it.
#pragma once

#include "common/context.h"
#include "download/transfer/bandwidth_limit.h"
#include "net/http_client.h"

namespace pixmora {

class ThrottledWriter : public BodySink {
 public:
  ThrottledWriter(BodySink& inner, BandwidthLimit& limit, Context ctx)
      : inner_(inner), limit_(limit), ctx_(std::move(ctx)) {}

  // Once the context has ended, the rest goes on at once: the transfer is
  // ending, and what it received is kept for the next run to go on from.
  Result<void> write(std::span<const std::byte> data) override;

 private:
  BodySink& inner_;
  BandwidthLimit& limit_;
  const Context ctx_;
};

}  // namespace pixmora
