// The report room (download/report/): what a run tells. Its records and
// their stream to the front end (Status, StatusStream), the progress task
// that offers them during transfers (ProgressTask) and the run's summary
// in the store (RunReport). Called by the run task, the pool's threads and
// the progress task; includes the lower rooms, never the run.
//
// Status: one progress record of an export run, and StatusStream, the
// unbuffered channel that carries a run's records to one consumer.
//
// The run task and, during a transfer, the progress task offer records;
// the front end's forwarder takes them. An offer waits until the consumer
// has taken the record or the offering context ends, so nothing is lost
// while the run goes on. A record posted instead does not wait: the next
// one posted replaces it while the consumer has not claimed it, which suits
// records whose figures only grow (the completion records of files). Only
// the run closes the stream, once, after its last offer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"

namespace pixmora {

// Where a run is. A run offers "preparing" records while it lists the
// account, "downloading" ones while it walks the queue, and ends with
// exactly one "finished" or "failed" record. A run never offers "stopped":
// the window's App tells it, with the last counts shown, once a stop is
// asked for, since a stopped run offers nothing more while its transfers
// wind down.
enum class RunStage { Preparing, Downloading, Finished, Failed, Stopped };

// "preparing", "downloading", "finished", "failed" or "stopped": the
// stage's name in the records that leave the program and in the log.
std::string_view stageName(RunStage stage);

struct Status {
  RunStage Stage = RunStage::Preparing;
  std::string Error;  // the message of a "failed" record
  int64_t DownloadedFiles = 0;
  int64_t TotalFiles = 0;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  // How fast bytes arrive in this run (TransferRate), 0 while there is no
  // rate to show; and how long the bytes left take at that pace, nothing
  // without a rate. Only "downloading" records carry them.
  int64_t BytesPerSecond = 0;
  std::optional<double> SecondsLeft;
  // Rows that could not be exported: counted apart, never among the files
  // done, which are those now on disk.
  int64_t FailedFiles = 0;

  bool operator==(const Status&) const = default;

  // "{downloading  3 10 300 1000}": the fields in order, texts unquoted.
  std::string describe() const;
};

class StatusStream {
 public:
  // Hands `record` to the consumer. True once the consumer took it; false
  // when `ctx` ended first (or the stream was closed), and then the record
  // is withdrawn.
  bool offer(const Status& record, const Context& ctx);
  // The two halves of offer(), for a producer with work to do while its
  // record waits for the consumer: place() puts the record on offer
  // (nothing when `ctx` ended or the stream was closed first), settle()
  // then waits and tells, as offer() does, whether the record arrived.
  // A placed record holds the stream, so every place() is settled before
  // the same producer offers again.
  std::optional<uint64_t> place(const Status& record, const Context& ctx);
  bool settle(uint64_t ticket, const Context& ctx);
  // For a producer that does not wait for the consumer: puts `record` on
  // offer and returns its ticket at once (nothing when `ctx` ended or the
  // stream was closed first); the consumer's take() ends the turn. While
  // the record `last` this producer posted is not yet claimed, `record`
  // takes its place, so that a consumer that falls behind finds the newest
  // figures rather than a queue of older ones.
  std::optional<uint64_t> post(const Status& record, std::optional<uint64_t> last, const Context& ctx);
  // Waits for the posted record `ticket` to be taken, as settle() does;
  // withdrawn when `ctx` ends first.
  bool settlePosted(uint64_t ticket, const Context& ctx);
  // The next record, waiting for it; nothing once closed and drained.
  std::optional<Status> take();
  void close();

 private:
  // A listing makes one hand-over per media, 100,000 for a large account,
  // so a hand-over between two running threads touches only the atomics
  // below; a side sleeps on the condition variable only after it has
  // waited a while, and a side that changes the state makes the system
  // call to wake it only when someone sleeps.
  template <typename Ready>
  void waitUntil(Ready ready, const Context* ctx, std::atomic<bool>& hot);
  void wakeSleepers();
  // Waits for the turn to put a record on offer; false when `ctx` ended or
  // the stream was closed first.
  bool waitForTurn(const Context& ctx);
  // With the turn held: `record` goes on offer under a new ticket.
  uint64_t putOnOffer(const Status& record, bool posted);
  // With the turn held and nothing on offer: the next producer may go.
  void endTurn();
  // Waits for the record `ticket` to be taken, or withdraws it when `ctx`
  // ends first; whether it was delivered.
  bool takenOrWithdrawn(uint64_t ticket, const Context& ctx);

  Status record_;  // written by the producer holding the turn, read by the
                   // consumer that claimed the ticket in slot_
  // The ticket of the record on offer, 0 while none is. The consumer claims
  // a record, and a producer withdraws one, by swapping its ticket for 0.
  std::atomic<uint64_t> slot_ = 0;
  std::atomic<uint64_t> taken_ = 0;     // the last ticket the consumer finished copying
  std::atomic<bool> offering_ = false;  // a producer holds the turn: one record on offer
  // The ticket of the record on offer when it was posted (its turn ends
  // when it is taken), 0 otherwise. Written by the producer holding the turn.
  std::atomic<uint64_t> posted_ = 0;
  std::atomic<bool> closed_ = false;
  uint64_t lastTicket_ = 0;  // written by the producer holding the turn

  std::mutex mutex_;  // only for sleeping
  std::condition_variable changed_;
  std::atomic<int> sleepers_ = 0;
  // Whether each side's last wait was short: how long it polls next time.
  std::atomic<bool> producerHot_ = false;
  std::atomic<bool> consumerHot_ = false;
};

}  // namespace pixmora
