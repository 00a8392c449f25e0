#include "download/hashing/hash_lanes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/system_error.h"

namespace pixmora {
namespace {

// A lane's room: a chunk and the padding of the last block (at most two
// blocks past the bytes).
constexpr int64_t kLaneRoom = HashLanes::kChunk + 128;

// A read back that found the file shorter than its stream was told: no
// errno is ever negative.
constexpr int kTooShort = -1;

std::string hexOf(const uint32_t (&words)[4]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (uint32_t word : words) {
    for (int byte = 0; byte < 4; ++byte) {
      auto value = static_cast<unsigned>((word >> (8 * byte)) & 0xff);
      hex += kDigits[value >> 4];
      hex += kDigits[value & 0xf];
    }
  }
  return hex;
}

}  // namespace

struct HashLanes::Lane {
  explicit Lane(int descriptor) : fd(descriptor) { reset(); }
  ~Lane() { ::close(fd); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  void reset() {
    std::copy(std::begin(Md5Lanes::kInitial), std::end(Md5Lanes::kInitial), std::begin(state));
    hashed = 0;
    written = 0;
    wanted = -1;
    done = false;
    failure.reset();
    ++epoch;
  }
  // What the thread should take next: `bytes` from `hashed`, and whether
  // they end the stream; none while there is too little to be worth it.
  std::optional<std::pair<int64_t, bool>> next() const {
    if (done || failure || closed) return std::nullopt;
    if (wanted >= 0 && wanted - hashed <= kChunk) return std::pair{wanted - hashed, true};
    if (written - hashed >= kChunk) return std::pair{kChunk, false};
    return std::nullopt;
  }

  const int fd;
  // All guarded by HashLanes::mutex_.
  uint32_t state[4] = {};
  int64_t hashed = 0;   // bytes folded into state, a multiple of 64 until done
  int64_t written = 0;  // bytes the file holds
  int64_t wanted = -1;  // the digest asked for, of this many bytes
  uint64_t epoch = 0;   // moves on with each restart: the thread's work on an earlier one is dropped
  bool done = false;
  bool busy = false;           // in the thread's hands
  bool blocked = false;        // its writer waits for it to catch up
  bool closed = false;         // its Stream went
  std::optional<int> failure;  // reading it back failed: the errno, or kTooShort
  std::string hex;
};

HashLanes::~HashLanes() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

Result<HashLanes::Stream> HashLanes::open(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(systemError("dup", "a file being received", errno));
  auto lane = std::make_shared<Lane>(copy);
  std::lock_guard lock(mutex_);
  lanes_.push_back(lane);
  if (!thread_.joinable()) thread_ = std::jthread([this](const std::stop_token& stop) { work(stop); });
  return Stream(*this, std::move(lane));
}

void HashLanes::wake() {
  if (sleeping_) changed_.notify_one();
}

HashLanes::Stream::~Stream() {
  if (!lane_) return;
  std::lock_guard lock(owner_->mutex_);
  lane_->closed = true;
}

void HashLanes::Stream::written(int64_t bytes) {
  std::unique_lock lock(owner_->mutex_);
  Lane& lane = *lane_;
  lane.written = bytes;
  if (bytes - lane.hashed >= kChunk) owner_->wake();
  if (bytes - lane.hashed <= kMostAhead) return;
  // Too far ahead: the writer waits for the thread, which then has the
  // processor, until it has caught up half the way.
  lane.blocked = true;
  owner_->hashed_.wait(lock, [&] { return lane.written - lane.hashed <= kMostAhead / 2 || lane.failure.has_value(); });
  lane.blocked = false;
}

void HashLanes::Stream::restart() {
  std::lock_guard lock(owner_->mutex_);
  lane_->reset();
}

Result<std::string> HashLanes::Stream::digest(int64_t bytes, const std::string& path) {
  std::unique_lock lock(owner_->mutex_);
  Lane& lane = *lane_;
  if (lane.done && lane.wanted != bytes) {
    // Asked again for another length: hashed again from the start.
    lane.reset();
  }
  lane.written = std::max(lane.written, bytes);
  lane.wanted = bytes;
  owner_->wake();
  owner_->hashed_.wait(lock, [&] { return lane.done || lane.failure.has_value(); });
  if (lane.failure) {
    if (*lane.failure != kTooShort) return std::unexpected(systemError("read", path, *lane.failure));
    return std::unexpected(Error("read " + path + ": the file holds fewer than " + std::to_string(bytes) + " bytes"));
  }
  return lane.hex;
}

void HashLanes::work(const std::stop_token& stop) {
  struct Pick {
    std::shared_ptr<Lane> lane;
    uint64_t epoch = 0;
    int64_t from = 0;
    int64_t bytes = 0;
    bool last = false;
  };
  std::vector<std::byte> room(static_cast<size_t>(kLaneRoom) * Md5Lanes::kLanes);
  Md5Lanes::State state{};
  int32_t offsets[Md5Lanes::kLanes];
  for (int i = 0; i < Md5Lanes::kLanes; ++i) offsets[i] = static_cast<int32_t>(i * kLaneRoom);
  std::vector<Pick> picks;
  picks.reserve(Md5Lanes::kLanes);

  std::unique_lock lock(mutex_);
  while (true) {
    std::erase_if(lanes_, [](const std::shared_ptr<Lane>& lane) { return lane->closed && !lane->busy; });
    // Streams someone waits for first, then those with a chunk ready.
    picks.clear();
    for (bool waitedFor : {true, false}) {
      for (const auto& lane : lanes_) {
        if (picks.size() == Md5Lanes::kLanes) break;
        if (lane->busy || (lane->wanted >= 0 || lane->blocked) != waitedFor) continue;
        if (auto next = lane->next()) {
          lane->busy = true;
          picks.push_back({lane, lane->epoch, lane->hashed, next->first, next->second});
        }
      }
    }
    if (picks.empty()) {
      if (stop.stop_requested()) return;
      sleeping_ = true;
      changed_.wait(lock, stop, [&] {
        return std::ranges::any_of(lanes_, [](const auto& lane) { return lane->next().has_value(); });
      });
      sleeping_ = false;
      continue;
    }
    uint32_t blocks[Md5Lanes::kLanes] = {};
    for (size_t i = 0; i < picks.size(); ++i) {
      for (int word = 0; word < 4; ++word) state[word][i] = picks[i].lane->state[word];
    }
    lock.unlock();

    std::array<int, Md5Lanes::kLanes> failed{};  // errno, kTooShort, or 0 when read whole
    for (size_t i = 0; i < picks.size(); ++i) {
      Pick& pick = picks[i];
      std::byte* into = room.data() + offsets[i];
      int64_t got = 0;
      while (got < pick.bytes) {
        ssize_t n = ::pread(pick.lane->fd, into + got, static_cast<size_t>(pick.bytes - got), pick.from + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed[i] = n < 0 ? errno : kTooShort;
          break;
        }
        got += n;
      }
      if (failed[i] != 0) continue;
      blocks[i] = static_cast<uint32_t>(pick.bytes / 64);
      if (pick.last) {
        // The padding: a one bit, zeros, and the length in bits, to a
        // multiple of 64 bytes.
        int64_t padded = (pick.bytes + 8) / 64 * 64 + 64;
        std::memset(into + pick.bytes, 0, static_cast<size_t>(padded - pick.bytes));
        into[pick.bytes] = std::byte{0x80};
        uint64_t bits = static_cast<uint64_t>(pick.from + pick.bytes) * 8;
        for (int byte = 0; byte < 8; ++byte) into[padded - 8 + byte] = static_cast<std::byte>(bits >> (8 * byte));
        blocks[i] = static_cast<uint32_t>(padded / 64);
      }
    }
    Md5Lanes::compress(kind_, state, room.data(), offsets, blocks);

    lock.lock();
    // Wakes the streams waiting: for a digest, or, blocked, to write on.
    bool wake = false;
    for (size_t i = 0; i < picks.size(); ++i) {
      wake = wake || picks[i].lane->blocked;
      Pick& pick = picks[i];
      Lane& lane = *pick.lane;
      lane.busy = false;
      if (lane.epoch != pick.epoch) continue;  // restarted meanwhile
      if (failed[i] != 0) {
        lane.failure = failed[i];
        wake = true;
        continue;
      }
      for (int word = 0; word < 4; ++word) lane.state[word] = state[word][i];
      lane.hashed += pick.bytes;
      if (pick.last) {
        lane.done = true;
        lane.hex = hexOf(lane.state);
        wake = true;
      }
    }
    if (wake) hashed_.notify_all();
  }
}

}  // namespace pixmora
