/*
 * Checks how cancellation travels through a tree of contexts: down to children, never up or
 * sideways. It also covers the callbacks registered on a context and the sleep that a cancel cuts
 * short.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pixmora {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParent) {
  Context root = Context::background();
  Context run = root.child();
  Context transfer = run.child();
  Context sibling = root.child();

  EXPECT_FALSE(run.err().has_value());
  run.cancel();

  EXPECT_TRUE(run.done());
  EXPECT_TRUE(transfer.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  ASSERT_TRUE(transfer.err().has_value());
  EXPECT_EQ(transfer.err()->message(), "context canceled");
  EXPECT_TRUE(transfer.err()->is(Context::canceledError()));
}

TEST(Context, ChildOfCancelledContextStartsCancelled) {
  Context root = Context::background();
  root.cancel();
  EXPECT_TRUE(root.child().done());
}

TEST(Context, CallbacksRunOnceAndEndWithRegistration) {
  Context ctx = Context::background().child();
  std::atomic<int> calls = 0;
  auto kept = ctx.onCancel([&] { ++calls; });
  {
    // The registration dies with this scope, so its callback must not run; if it did, the count
    // below would be 101.
    auto dropped = ctx.onCancel([&] { calls += 100; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);

  // On a context already cancelled the callback runs during registration itself, hence 2 straight
  // away.
  auto late = ctx.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  Context ctx = Context::background().child();
  // Declared after ctx, so it is joined before ctx, which it uses by reference, is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(ctx.sleepFor(30s));
  EXPECT_TRUE(Context::background().sleepFor(1ms));
}

}  // namespace
}  // namespace pixmora
