#include "download/transfer/transfer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pixmora {
namespace {

// Jobs that hold their thread until let go, counting how many run at once.
struct HeldJobs {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;  // guarded by mutex
  int most = 0;     // guarded by mutex
  int done = 0;     // guarded by mutex
  bool letGo = false;

  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mutex);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return letGo; });
      --running;
      ++done;
    };
  }
  void waitForRunning(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == count; });
  }
  int runningNow() {
    std::lock_guard lock(mutex);
    return running;
  }
};

TEST(TransferPool, QueuedJobsWaitForTheCapAndAllRun) {
  HeldJobs jobs;
  {
    TransferPool pool(8);
    pool.setRunning(2);
    for (int i = 0; i < 6; ++i) pool.submit(jobs.job());
    jobs.waitForRunning(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(jobs.runningNow(), 2);  // the other four wait in the queue
    pool.setRunning(5);
    jobs.waitForRunning(5);
    {
      std::lock_guard lock(jobs.mutex);
      jobs.letGo = true;
    }
    jobs.changed.notify_all();
  }  // the pool waits for every job
  EXPECT_EQ(jobs.done, 6);
  EXPECT_EQ(jobs.most, 5);
}

// Lowered to one, the pool starts the next job only once every job begun
// before has ended: each job submitted afterwards runs alone.
TEST(TransferPool, ALowerCapStartsNoMoreThanItAllows) {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0, mostOnceLowered = 0, done = 0;
  {
    TransferPool pool(8);
    pool.setRunning(3);
    for (int i = 0; i < 40; ++i) {
      if (i == 10) pool.setRunning(1);
      bool lowered = i >= 10;
      pool.submit([&, lowered] {
        {
          std::lock_guard lock(mutex);
          ++running;
          if (lowered) mostOnceLowered = std::max(mostOnceLowered, running);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::lock_guard lock(mutex);
        --running;
        ++done;
        ended.notify_all();
      });
    }
    // Before the pool goes: its end lets whatever is still queued run at once.
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done == 40; });
  }
  EXPECT_EQ(done, 40);
  EXPECT_EQ(mostOnceLowered, 1);
}

}  // namespace
}  // namespace pixmora
