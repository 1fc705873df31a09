#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvex {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildren) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithTimeout(parent, 1h);
  std::atomic<int> called{0};
  child->AddCancelCallback([&] { called++; });
  EXPECT_FALSE(child->Done());
  cancel();
  EXPECT_TRUE(child->Err().Is(ErrCanceled));
  EXPECT_EQ(called.load(), 1);
  cancel();
  child_cancel();
  EXPECT_EQ(called.load(), 1);
  // A callback added after the end runs at once.
  child->AddCancelCallback([&] { called++; });
  EXPECT_EQ(called.load(), 2);
}

TEST(Context, FirstReasonWins) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(ctx->SleepFor(5s));
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded));
  cancel();  // cancelling after the deadline does not change the reason
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded));

  auto [parent, parent_cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithTimeout(parent, 30ms);
  parent_cancel();
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(child->Err().Is(ErrCanceled));
  child_cancel();
}

TEST(Context, WaitWakesOnCancelFromOtherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx->WaitDone(Clock::now() + 10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(Background()->SleepFor(1ms));
  EXPECT_FALSE(Background()->Deadline());
}

}  // namespace
}  // namespace korvex
