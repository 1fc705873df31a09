#include "platform/listener_owner.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/socket.h"
#include "platform/target.h"

namespace korvex::platform {
namespace {

TEST(ListenerOwnerTest, OwnListenerAndOthers) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  const std::string address = (*listener)->Address();
  const auto self = static_cast<std::int64_t>(CurrentProcessId());

  auto mine = ListenerOwnedBy(address, self);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  auto other = ListenerOwnedBy(address, self + 100000);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  if (kPosix) {
    EXPECT_EQ(*mine, ListenerOwnership::kOwned);
    EXPECT_EQ(*other, ListenerOwnership::kNotOwned);
  } else {
    // Wine reports no owner at all; Windows names this process.
    EXPECT_NE(*mine, ListenerOwnership::kNotOwned);
    EXPECT_NE(*other, ListenerOwnership::kOwned);
  }

  (*listener)->Close();
  listener = Result<std::unique_ptr<Listener>>(Error::New("closed"));
  auto gone = ListenerOwnedBy(address, self);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, ListenerOwnership::kUnknown);
  EXPECT_FALSE(ListenerOwnedBy("localhost:80", self).ok());
}

}  // namespace
}  // namespace korvex::platform
