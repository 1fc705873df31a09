#include "platform/listener_owner.h"

#include <gtest/gtest.h>

#include <vector>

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

TEST(ListenerOwnerTest, ServingRowsAcrossFamilies) {
  using detail::IpFamily;
  using detail::NumericAddress;
  constexpr std::uint16_t kPort = 19099;
  const std::vector<TCP4ListenerRow> rows4 = {
      {true, {127, 0, 0, 1}, kPort, 1},   // the address
      {true, {0, 0, 0, 0}, kPort, 2},     // its wildcard
      {true, {127, 0, 0, 2}, kPort, 3},   // another address
      {true, {127, 0, 0, 1}, 80, 4},      // another port
      {false, {127, 0, 0, 1}, kPort, 5},  // not listening
  };
  const std::vector<TCP6ListenerRow> rows6 = {
      {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, kPort, 11},  // the mapped address
      {true, {}, kPort, 12},                                                     // ::
      {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, kPort, 13},        // ::1
      {true, {}, 80, 14},
      {false, {}, kPort, 15},
  };
  struct Case {
    const char* name;
    NumericAddress want;
    std::vector<std::uint64_t> owners;
    int reads4;
  };
  const Case cases[] = {
      {"IPv4", {IpFamily::kV4, {127, 0, 0, 1}, kPort}, {1, 2, 11, 12}, 1},
      {"another IPv4 address", {IpFamily::kV4, {127, 0, 0, 2}, kPort}, {2, 3, 12}, 1},
      {"IPv6 never reads the IPv4 rows", {IpFamily::kV6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, kPort},
       {12, 13}, 0},
      {"no listener on the port", {IpFamily::kV4, {127, 0, 0, 1}, 81}, {}, 1},
  };
  for (const Case& c : cases) {
    int reads4 = 0;
    const std::vector<std::uint64_t> got = detail::ServingListenerOwners(
        c.want,
        [&] {
          ++reads4;
          return rows4;
        },
        [&] { return rows6; });
    EXPECT_EQ(got, c.owners) << c.name;
    EXPECT_EQ(reads4, c.reads4) << c.name;
  }
}

TEST(ListenerOwnerTest, VerdictOverOwningPIDs) {
  struct Case {
    std::vector<std::uint64_t> owners;
    ListenerOwnership want;
  };
  const Case cases[] = {
      {{}, ListenerOwnership::kUnknown},
      {{42}, ListenerOwnership::kOwned},
      {{7, 42}, ListenerOwnership::kOwned},
      {{0, 42}, ListenerOwnership::kOwned},
      {{7}, ListenerOwnership::kNotOwned},
      {{7, 0}, ListenerOwnership::kUnknown},  // an owner of 0 tells nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::OwnershipByPID(c.owners, 42), c.want) << ::testing::PrintToString(c.owners);
  }
}

}  // namespace
}  // namespace korvex::platform
