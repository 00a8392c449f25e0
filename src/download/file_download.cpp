#include "download/file_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "auth/errors.h"
#include "common/system_error.h"
#include "download/naming/file_names.h"
#include "net/retry.h"
#include "download/transfer/throttled_writer.h"

namespace pixmora {

Result<void> makeFolder(const Destination& destination, const ExportPaths::Place& place) {
  if (auto made = destination.makeFolders(place.relativeFolder); !made) {
    return std::unexpected(Error::wrap("could not create directory", made.error()));
  }
  return {};
}

std::optional<Error> endsTheRun(const Destination& destination, const Error& err) {
  if (is(err, Context::canceledError()) || is(err, ErrInvalidAuth)) return err;
  if (is(err, ErrNoSpace)) return Error::tagged("the disk holding " + destination.path() + " is full", ErrNoSpace);
  if (auto same = destination.check(); !same) return same.error();
  if (::faccessat(destination.fd(), ".", W_OK | X_OK, 0) != 0) {
    return Error("cannot write into " + destination.path() + ": " + std::strerror(errno));
  }
  return std::nullopt;
}

namespace {

// A file at least this large is hashed in HashLanes rather than as it
// comes: enough bytes for the hand-over to the hashing thread and the wait
// for its last chunk to cost little beside them.
constexpr int64_t kHashInLanesFrom = 1 << 20;
// A file at least this large is flushed on its own, by its transfer: a flush
// of the whole file system would wait for the other large files still
// arriving too, and one file's journal commit is little beside its bytes.
constexpr int64_t kFlushedAloneFrom = 16 << 20;

// The first byte of a 206 answer's "Content-Range: bytes FIRST-LAST/SIZE".
std::optional<int64_t> rangeStart(const HttpResponseHead& head) {
  std::string value = head.header("Content-Range");
  if (!value.starts_with("bytes ")) return std::nullopt;
  int64_t first = 0;
  auto [end, ec] = std::from_chars(value.data() + 6, value.data() + value.size(), first);
  if (ec != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
  return first;
}

// Gives the row's partial file its own name, only within the folder the
// run started in.
Result<void> takeFinalName(const Destination& destination, const ExportPaths::Place& place) {
  PIXMORA_CHECK(destination.check());
  std::string partial = place.relativeFile + std::string(kPartialSuffix);
  if (::renameat(destination.fd(), partial.c_str(), destination.fd(), place.relativeFile.c_str()) != 0) {
    return std::unexpected(systemError("rename", place.file + std::string(kPartialSuffix), errno));
  }
  return {};
}

}  // namespace

std::string ifRangeValidator(const HttpResponseHead& head) {
  auto usable = [](const std::string& value) {
    return std::ranges::all_of(value, [](char c) { return c >= 0x20 && c < 0x7f; });
  };
  std::string etag = head.header("ETag");
  if (!etag.empty() && !etag.starts_with("W/") && usable(etag)) return etag;
  std::string modified = head.header("Last-Modified");
  if (modified.empty() || !usable(modified)) return "";
  // A file changed twice within the second its date names would keep the
  // date: only a date at least a second older than the answer itself tells
  // one version from another (RFC 9110, 8.8.2.2 and 13.1.5).
  auto now = std::chrono::system_clock::now();
  auto changed = parseHttpDate(modified, now);
  auto sent = parseHttpDate(head.header("Date"), now);
  if (!changed || !sent || *sent - *changed < std::chrono::seconds(1)) return "";
  return modified;
}

Result<std::optional<FileOutcome>> FileDownload::exportFile(Transfer& transfer) {
  const Media& row = transfer.row;
  const ExportPaths::Place& place = transfer.place;
  // A failure of this file alone becomes its reason; anything else ends the run.
  auto judge = [&](const Error& err) -> Result<std::optional<FileOutcome>> {
    if (auto ending = endsTheRun(parts_.destination, err)) return std::unexpected(*ending);
    transfer.reason = err.message();
    return std::nullopt;
  };

  const Destination& destination = parts_.destination;
  const std::string& filePath = place.file;
  struct stat info {};
  bool exists = ::fstatat(destination.fd(), place.relativeFile.c_str(), &info, 0) == 0;
  bool keep = exists && info.st_size == row.Size && S_ISREG(info.st_mode);
  // With checksums asked for, the size alone does not vouch for the bytes.
  if (keep && parts_.options.checksum && !row.MD5Sum.empty()) {
    auto sum = md5OfFile(destination.fd(), place.relativeFile, filePath);
    keep = sum && sameDigest(*sum, row.MD5Sum);
  }
  if (keep) {
    parts_.logger.debug("Checking integrity of existing file " + filePath + ": OK");
    return FileOutcome::Present;
  }
  if (exists) parts_.logger.debug("Checking integrity of existing file " + filePath + ": FAIL");
  // Its file whole at the path it had before its folder or name changed is
  // moved rather than downloaded again.
  auto moved = parts_.moves.move(destination, row, place);
  if (!moved) return judge(Error::wrap("could not move file", moved.error()));
  if (*moved) return FileOutcome::Moved;

  // The bytes arrive under a partial name and take the file's own name only
  // once complete and verified, so a file under its final name is always whole.
  std::string partial = place.relativeFile + std::string(kPartialSuffix);
  std::string partialPath = filePath + std::string(kPartialSuffix);
  const char* folder = place.relativeFolder.empty() ? "." : place.relativeFolder.c_str();
  // A partial file left by a run that was stopped or killed is gone on
  // from (carryOver), not emptied.
  auto openPartial = [&]() -> Result<FileWriter> {
    auto opened = FileWriter::open(destination.fd(), partial, partialPath, parts_.options.durable);
    if (opened || ::faccessat(destination.fd(), folder, F_OK, 0) == 0) return opened;
    PIXMORA_CHECK(makeFolder(destination, place));
    return FileWriter::open(destination.fd(), partial, partialPath, parts_.options.durable);
  };
  auto file = openPartial();
  if (!file) return judge(Error::wrap("could not open file for writing", file.error()));
  file->onWriteBehind([this](int64_t bytes) { parts_.flushAhead.sent(bytes); });
  auto carried = carryOver(transfer, *file);
  if (!carried) {
    (void)file->close();
    ::unlinkat(destination.fd(), partial.c_str(), 0);
    forgetValidator(transfer);
    return judge(Error::wrap("could not open file for writing", carried.error()));
  }

  auto transferred = downloadFileWithCounter(transfer, *file, std::move(*carried));
  bool flushedAlone = parts_.options.durable && row.Size >= kFlushedAloneFrom;
  if (transferred && flushedAlone) transferred = file->flushData();
  if (transferred) file->writeBehindRest();
  if (transferred) {
    if (auto closed = file->close(); !closed) transferred = std::unexpected(closed.error());
  } else {
    (void)file->close();
  }
  // Whole and checked, it takes its name once a flush has put its bytes on
  // disk (nameAfterFlush); this thread goes on to the next file meanwhile.
  if (transferred && parts_.options.durable && !flushedAlone) {
    transfer.leg = Transfer::Leg::ToFlush;
    return FileOutcome::Downloaded;
  }
  if (transferred) transferred = takeFinalName(destination, place);
  if (!transferred && keepsPartial(transfer, transferred.error())) {
    parts_.logger.info("Keeping " + partialPath + " for the next run to go on from");
    return judge(Error::wrap("could not download file", transferred.error()));
  }
  // Named, or not worth keeping: the partial file is no more.
  forgetValidator(transfer);
  if (!transferred) {
    ::unlinkat(destination.fd(), partial.c_str(), 0);
    if (!transferred.error().same(ErrNotFound)) {
      return judge(Error::wrap("could not download file", transferred.error()));
    }
    parts_.logger.error("File not found: " + row.DownloadURL);
    // Only this attempt's partial file goes: a copy already under the final
    // name, even of another size, may be the user's last one.
    return FileOutcome::NotFound;
  }
  return FileOutcome::Downloaded;
}

Result<FileDownload::Carried> FileDownload::carryOver(Transfer& transfer, FileWriter& file) {
  const Media& row = transfer.row;
  int64_t held = PIXMORA_TRY(file.size());
  Carried carried;
  if (held == 0) return carried;
  std::string partial = transfer.place.relativeFile + std::string(kPartialSuffix);
  std::string partialPath = transfer.place.file + std::string(kPartialSuffix);
  // Of another size now, the media is no longer the file the bytes are of.
  bool otherSize = false;
  if (auto stored = parts_.db.GetPartialValidator(row.ID); !stored) {
    parts_.logger.warning("could not read what " + partialPath + " was received under: " + stored.error().message());
  } else if (*stored) {
    transfer.validatorStored = true;
    otherSize = (*stored)->Size != row.Size;
    if (!otherSize) transfer.validator = (*stored)->Validator;
  }
  // Without an MD5 to check the joined file against, nor a validator for the
  // service to check that the rest is of the same file, the bytes held
  // vouch for nothing. A partial file held whole (a run stopped between its
  // last byte and its name) is worth only what its MD5 says of it.
  bool worth = false;
  if (!otherSize && held < row.Size) worth = !row.MD5Sum.empty() || !transfer.validator.empty();
  if (!otherSize && held == row.Size) worth = !row.MD5Sum.empty();
  if (worth) {
    // The MD5 at the end covers the bytes held too: read back from disk.
    std::vector<std::byte> buffer(1 << 20);
    Md5 hash;
    auto hashed = hashFile(hash, parts_.destination.fd(), partial, partialPath, buffer);
    bool fits = hashed && *hashed > 0 &&
                (*hashed < row.Size || (*hashed == row.Size && sameDigest(hash.hexDigest(), row.MD5Sum)));
    if (fits) {
      PIXMORA_CHECK(file.keepFirst(*hashed));
      parts_.logger.info("Going on with " + partialPath + " from byte " + std::to_string(*hashed));
      carried.bytes = *hashed;
      carried.hash = std::move(hash);
      transfer.carriedOver = true;
      return carried;
    }
    if (!hashed) parts_.logger.warning("could not read " + partialPath + " back: " + hashed.error().message());
  }
  transfer.validator.clear();
  PIXMORA_CHECK(file.keepFirst(0));
  return carried;
}

bool FileDownload::keepsPartial(const Transfer& transfer, const Error& err) const {
  // A run stopped (by the user, or by what ended it) keeps what its
  // transfers received, and a partial file an earlier run left is not lost
  // to a link that kept failing: the next run goes on from there. Any
  // other failed file starts over, as it always did.
  bool linkFailed = is(err, ErrTemporary) && transfer.carriedOver;
  if (!is(err, Context::canceledError()) && !linkFailed) return false;
  if (transfer.row.MD5Sum.empty() && transfer.validator.empty()) return false;
  std::string partial = transfer.place.relativeFile + std::string(kPartialSuffix);
  struct stat info {};
  return ::fstatat(parts_.destination.fd(), partial.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode) &&
         info.st_size > 0;
}

void FileDownload::noteValidator(Transfer& transfer, const HttpResponseHead& answer) {
  std::string validator = ifRangeValidator(answer);
  // A 206 to an If-Range is of the file the validator sent names.
  if (answer.status == 206 && !transfer.validator.empty()) return;
  if (validator == transfer.validator && (validator.empty() || transfer.validatorStored)) return;
  transfer.validator = validator;
  if (validator.empty()) {
    forgetValidator(transfer);
    return;
  }
  const Media& row = transfer.row;
  if (auto stored = parts_.db.SetPartialValidator(row.ID, {.Validator = validator, .Size = row.Size}); !stored) {
    parts_.logger.warning("could not store the validator of media " + row.ID + ": " + stored.error().message());
    return;
  }
  transfer.validatorStored = true;
}

void FileDownload::forgetValidator(Transfer& transfer) {
  if (!std::exchange(transfer.validatorStored, false)) return;
  if (auto forgotten = parts_.db.DeletePartialValidator(transfer.row.ID); !forgotten) {
    parts_.logger.warning("could not forget the validator of media " + transfer.row.ID + ": " +
                          forgotten.error().message());
  }
}

Result<void> FileDownload::downloadFileWithCounter(Transfer& transfer, FileWriter& file, Carried carried) {
  const Media& row = transfer.row;
  CounterWriter counter(file);
  if (carried.bytes > 0) {
    counter.continueFrom(carried.bytes, std::move(carried.hash));
  } else if (parts_.lanes && !row.MD5Sum.empty() && row.Size >= kHashInLanesFrom) {
    // Hashed side by side with the other large files under way; without a
    // stream, as the bytes come.
    if (auto lane = parts_.lanes->open(file.fd())) counter.hashInLane(std::move(*lane));
  }
  parts_.progress.begin(counter);
  struct EndProgress {
    ProgressTask& progress;
    const CounterWriter& counter;
    int64_t& held;
    ~EndProgress() { held += progress.finish(counter); }
  } endProgress{parts_.progress, counter, transfer.held};

  bool whole = false;
  // A partial file carried over whole has already matched its MD5.
  if (carried.bytes < row.Size || row.Size == 0) PIXMORA_CHECK(receive(transfer, file, counter, whole));
  if (row.MD5Sum.empty()) {
    parts_.logger.warning("File does not have an md5sum: " + row.DownloadURL);
    // The listed size is then the only check there is.
    if (counter.GetCount() != row.Size) {
      return std::unexpected(Error("size mismatch: received " + std::to_string(counter.GetCount()) +
                                   " bytes, expected " + std::to_string(row.Size)));
    }
    return {};
  }
  const std::string partialPath = transfer.place.file + std::string(kPartialSuffix);
  // Hex digests: the letter case carries no meaning.
  std::string sum = PIXMORA_TRY(counter.digest(partialPath));
  if (sameDigest(sum, row.MD5Sum)) return {};
  if (!whole) {
    // Pieces joined from several answers may not fit together: one whole
    // download from the first byte decides.
    PIXMORA_CHECK(file.truncate());
    counter.restart();
    PIXMORA_CHECK(receive(transfer, file, counter, whole));
    sum = PIXMORA_TRY(counter.digest(partialPath));
    if (sameDigest(sum, row.MD5Sum)) return {};
  }
  return std::unexpected(Error("md5sum mismatch: " + sum + " != " + row.MD5Sum));
}

Result<void> FileDownload::receive(Transfer& transfer, FileWriter& file, CounterWriter& counter, bool& whole) {
  const Media& row = transfer.row;
  const Retrier& retrier = parts_.api.retrier();
  std::string what = "GET " + redactedUrl(row.DownloadURL);
  std::optional<ThrottledWriter> throttled;
  if (parts_.bandwidth) throttled.emplace(counter, *parts_.bandwidth, parts_.ctx);
  BodySink* into = throttled ? static_cast<BodySink*>(&*throttled) : &counter;
  for (int attempt = 1;; ++attempt) {
    int64_t offset = counter.GetCount();
    HttpHeaders headers;
    // A transfer cut short goes on from the bytes already written, when
    // the service still has the file they are the start of; another version
    // comes whole (200).
    if (offset > 0) {
      headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
      if (!transfer.validator.empty()) headers.emplace_back("If-Range", transfer.validator);
    }
    std::optional<Error> sinkProblem;
    auto head =
        parts_.api.StreamMedia(parts_.ctx, row.DownloadURL, headers, [&](const HttpResponseHead& answer) -> BodySink* {
          if (answer.status == 206 && offset > 0 && rangeStart(answer) == offset) {
            noteValidator(transfer, answer);
            return into;
          }
          if (answer.status != 200) return nullptr;
          noteValidator(transfer, answer);
          // The whole file again: what was written goes.
          if (counter.GetCount() > 0) {
            if (auto emptied = file.truncate(); !emptied) {
              sinkProblem = emptied.error();
              return nullptr;
            }
            counter.restart();
          }
          return into;
        });
    if (sinkProblem) return std::unexpected(*sinkProblem);
    std::optional<Error> failure;
    std::optional<std::chrono::milliseconds> retryAfter;
    if (!head) {
      failure = head.error();
    } else if (head->status == 404) {
      return std::unexpected(ErrNotFound);
    } else if (head->status == 200 || (head->status == 206 && offset > 0 && rangeStart(*head) == offset)) {
      whole = head->status == 200;
      return {};
    } else if (head->status == 206 || (head->status == 416 && offset > 0)) {
      // A range other than the one asked for, or one the service will not
      // give: start again from the first byte.
      PIXMORA_CHECK(file.truncate());
      counter.restart();
      failure = Error::tagged(head->status == 416 ? unexpectedStatusError(*head).message()
                                                  : "unexpected range: " + head->header("Content-Range"),
                              ErrTemporary);
    } else {
      failure = unexpectedStatusError(*head);
      retryAfter = parseRetryAfter(head->header("Retry-After"));
      // An overwhelmed service: fewer transfers at once, besides the wait.
      if (head->status == 429 || head->status == 503) parts_.limit.throttled(head->status, transfer.era);
    }
    auto retry = retrier.again(parts_.ctx, attempt, *failure, what, retryAfter);
    if (!retry) return std::unexpected(retry.error());
    if (!*retry) return std::unexpected(*failure);
  }
}

void FileDownload::nameAfterFlush(Transfer& transfer, const Result<void>& flushed) {
  if (!flushed) {
    transfer.outcome = std::unexpected(flushed.error());
  } else if (auto named = takeFinalName(parts_.destination, transfer.place); !named) {
    if (auto ending = endsTheRun(parts_.destination, named.error())) {
      transfer.outcome = std::unexpected(*ending);
    } else {
      transfer.reason = Error::wrap("could not download file", named.error()).message();
      transfer.outcome = std::nullopt;
    }
  }
  if (!transfer.outcome || !*transfer.outcome) {
    std::string partial = transfer.place.relativeFile + std::string(kPartialSuffix);
    ::unlinkat(parts_.destination.fd(), partial.c_str(), 0);
  }
  // Named or gone, the partial file is no more.
  forgetValidator(transfer);
}

}  // namespace pixmora
