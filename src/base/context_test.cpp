/*
 * Exercises Context and ScopedContext only through their public calls. The tests cover how a
 * cancel spreads from a parent to derived contexts and their callbacks, which reason Err keeps
 * when a cancel and a deadline both happen, and how a waiter wakes on a cancel made from another
 * thread. They also check that a ScopedContext ends its context on Cancel or at the end of its
 * scope, and not when it is moved.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvex {
namespace {

using namespace std::chrono_literals;

// The callback sits on the child, but the cancel comes from the parent, so the count of 1 shows
// that the cancel reached down the chain.
TEST(Context, CancelPropagatesToChildren) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  std::atomic<int> called{0};
  child->AddCancelCallback([&] { called++; });
  EXPECT_FALSE(child->Done());
  cancel();
  EXPECT_TRUE(child->Err().Is(ErrCanceled));
  EXPECT_EQ(called.load(), 1);
  // Cancelling again, from the parent or from the child, does not run the callback a second time.
  cancel();
  child_cancel();
  EXPECT_EQ(called.load(), 1);
  // A callback added after the end runs at once.
  child->AddCancelCallback([&] { called++; });
  EXPECT_EQ(called.load(), 2);
}

TEST(Context, FirstReasonWins) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  // The 20ms deadline passes inside the 5s sleep, so SleepFor returns false early and the reason
  // is the deadline.
  EXPECT_FALSE(ctx->SleepFor(5s));
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded));
  cancel();  // cancelling after the deadline does not change the reason
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded));

  auto [parent, parent_cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithTimeout(parent, 30ms);
  parent_cancel();
  // The 40ms sleep lets the child's 30ms deadline pass after the parent's cancel, and the earlier
  // cancel still decides Err.
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(child->Err().Is(ErrCanceled));
  child_cancel();
}

TEST(Context, WaitWakesOnCancelFromOtherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  // The lambda gets its own copy of the CancelFunc, which it calls after 20ms from the other
  // thread.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx->WaitDone(Clock::now() + 10s));
  // A limit of 5s against a wait of up to 10s shows that WaitDone returned on the cancel rather
  // than at the time point.
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  // Background never ends and has no deadline, so the sleep runs its full 1ms and returns true.
  EXPECT_TRUE(Background()->SleepFor(1ms));
  EXPECT_FALSE(Background()->Deadline());
}

TEST(Context, CancelReachesCallbacksBelowContextsWithout) {
  auto [root, cancel] = WithCancel(Background());
  auto [middle, middle_cancel] = WithCancel(root);
  auto [leaf, leaf_cancel] = WithTimeout(middle, 1h);
  std::atomic<int> called{0};
  {
    // A sibling that goes before the cancel leaves the others reachable.
    auto [gone, gone_cancel] = WithCancel(middle);
    // The gone context is freed at the closing brace, so its callback, worth 100, must never reach
    // the sum.
    gone->AddCancelCallback([&] { called += 100; });
  }
  auto [other, other_cancel] = WithCancel(root);
  // Only the leaf and other hold callbacks, while middle holds none, so the cancel must pass
  // through middle to reach the leaf.
  leaf->AddCancelCallback([&] { called++; });
  other->AddCancelCallback([&] { called += 10; });
  cancel();
  // 11 is the leaf's 1 plus other's 10; a sum of 111 would mean the freed sibling was still
  // reached.
  EXPECT_EQ(called.load(), 11);
  EXPECT_TRUE(leaf->Err().Is(ErrCanceled));
  EXPECT_TRUE(middle->Err().Is(ErrCanceled));
}

TEST(Context, ScopedContextEndsWithItsScope) {
  std::atomic<int> called{0};
  ContextPtr kept, child;
  {
    ScopedContext scoped = ScopedTimeout(Background(), 1h);
    kept = scoped.get();
    // The child derives from the scoped context, so its callback shows when that context is
    // cancelled.
    child = WithCancel(kept).first;
    child->AddCancelCallback([&] { called++; });
    ASSERT_TRUE(kept->Deadline());
    EXPECT_FALSE(kept->Done());
    // A move hands the context over without ending it; only Cancel or the end of the holder ends
    // it.
    ScopedContext moved = std::move(scoped);
    EXPECT_FALSE(kept->Done());
    moved.Cancel();
    EXPECT_TRUE(kept->Err().Is(ErrCanceled));
    EXPECT_EQ(called.load(), 1);
    moved.Cancel();
  }
  // Neither the second Cancel nor the destruction of both holders ran the callback again.
  EXPECT_EQ(called.load(), 1);
  EXPECT_TRUE(child->Err().Is(ErrCanceled));

  {
    ScopedContext scoped = ScopedTimeout(Background(), 1h);
    kept = scoped.get();
  }
  // The destructor alone cancelled the context, which kept still holds.
  EXPECT_TRUE(kept->Err().Is(ErrCanceled));

  // With no other holder: its own callback still runs, and then it is gone.
  {
    int own = 0;
    ScopedContext alone = ScopedTimeout(Background(), 1h);
    alone.get()->AddCancelCallback([&] { own++; });
    alone.Cancel();
    EXPECT_EQ(own, 1);
    ScopedContext unheld = ScopedTimeout(Background(), 1h);
    unheld.Cancel();
    // Once cancelled with no other holder, get() returns null.
    EXPECT_EQ(unheld.get(), nullptr);
  }

  ScopedContext short_lived = ScopedTimeout(Background(), 1ms);
  // The 1ms deadline passes during the wait, so the reason is the deadline, not the cancel that
  // the destructor makes later.
  EXPECT_TRUE(short_lived.get()->WaitDone(Clock::now() + 10s));
  EXPECT_TRUE(short_lived.get()->Err().Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace korvex
