// The listing page decoder, fed the body in pieces: the input's first byte
// says how many cuts, the next two bytes of each cut where it falls. Read
// in any pieces, the page must come out as it does read whole, every kept
// text well-formed and no size below zero.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "api/api.h"
#include "api/media_page_decoder.h"
#include "fuzz_checks.h"

using namespace pixmora;

namespace {

std::string describe(const Result<std::vector<api::Media>>& page) {
  if (!page) return "error: " + page.error().message();
  std::string text = std::to_string(page->size()) + " media";
  for (const api::Media& m : *page) {
    text += "|" + m.ID + "|" + m.DirectoryID + "|" + m.Filename + "|" + std::to_string(m.Size) + "|" + m.DownloadURL +
            "|" + m.MD5Sum + "|" + m.Video.Transcode.PlaybackURL;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cuts = data[0] % 8;
  size_t header = 1 + 2 * cuts;
  if (size < header) return 0;
  std::string_view body = fuzz::asText(data + header, size - header);
  std::vector<size_t> offsets;
  for (size_t i = 0; i < cuts; ++i) {
    size_t at = (size_t{data[1 + 2 * i]} << 8 | data[2 + 2 * i]) % (body.size() + 1);
    offsets.push_back(at);
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.push_back(body.size());

  MediaPageDecoder decoder;
  size_t from = 0;
  for (size_t to : offsets) {
    // Every piece is written, even after a failure: the first error stays.
    (void)decoder.write(std::as_bytes(std::span(body.substr(from, to - from))));
    from = to;
  }
  auto pieces = decoder.finish();
  auto whole = api::decodeMediaPage(body);
  fuzz::expect(describe(pieces) == describe(whole), "pieces read as the whole",
               describe(pieces) + " <> " + describe(whole));
  fuzz::expectCleanError(whole);
  if (whole) {
    for (const api::Media& m : *whole) {
      fuzz::expect(m.Size >= 0, "no size below zero");
      for (const std::string* text :
           {&m.ID, &m.DirectoryID, &m.Filename, &m.DownloadURL, &m.MD5Sum, &m.Video.Transcode.PlaybackURL}) {
        fuzz::expectJsonSafe(*text, "kept texts are well-formed UTF-8");
      }
    }
  }
  return 0;
}
