/*
 * Checks the ownership queries two ways: against sockets this process opens itself, where it must
 * be named the holder and a PID 100000 higher must not be, and through the detail helpers over
 * hand-built rows. The Tables fixture hands those rows out and counts the IPv4 reads, which proves
 * that an IPv6 query never asks for IPv4 rows. The live tests then close their sockets to check
 * that a socket that is gone gives kUnknown, and they pass a host name to check that only numeric
 * addresses are taken.
 */
#include "platform/listener_owner.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/process.h"
#include "platform/socket.h"
#include "platform/target.h"

namespace korvex::platform {
namespace {

// ask(pid) names this process as the holder and no other.
void ExpectHeldBySelfOnly(const std::function<Result<ListenerOwnership>(std::int64_t pid)>& ask) {
  const auto self = static_cast<std::int64_t>(CurrentProcessId());
  auto mine = ask(self);
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  // A PID 100000 above this one stands for some other process, which holds nothing this test
  // opened.
  auto other = ask(self + 100000);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  // On POSIX both verdicts are exact. On Windows either verdict may be kUnknown, so only the
  // opposite answer counts as a failure.
  if (kPosix) {
    EXPECT_EQ(*mine, ListenerOwnership::kOwned);
    EXPECT_EQ(*other, ListenerOwnership::kNotOwned);
  } else {
    // Wine reports no owner at all; Windows names this process.
    EXPECT_NE(*mine, ListenerOwnership::kNotOwned);
    EXPECT_NE(*other, ListenerOwnership::kOwned);
  }
}

TEST(ListenerOwnerTest, OwnListenerAndOthers) {
  // Port 0 lets the system pick a free port; Address() then gives the port actually bound, which
  // the queries below use.
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  const std::string address = (*listener)->Address();
  const auto self = static_cast<std::int64_t>(CurrentProcessId());

  ExpectHeldBySelfOnly([&](std::int64_t pid) { return ListenerOwnedBy(address, pid); });

  (*listener)->Close();
  // Replacing the Result destroys the Listener, so its socket is released before the table is
  // asked again.
  listener = Result<std::unique_ptr<Listener>>(Error::New("closed"));
  auto gone = ListenerOwnedBy(address, self);
  ASSERT_TRUE(gone.ok());
  // No row serves the address any more, so the owner list is empty and the verdict is kUnknown,
  // not kNotOwned.
  EXPECT_EQ(*gone, ListenerOwnership::kUnknown);
  // A host name instead of a numeric host makes the call fail rather than give a verdict.
  EXPECT_FALSE(ListenerOwnedBy("localhost:80", self).ok());
}

// The two tables as their readers hand them out, counting the IPv4 reads.
struct Tables {
  std::vector<TCP4ListenerRow> rows4;
  std::vector<TCP6ListenerRow> rows6;
  // Counts calls of the function Four returns; each case builds fresh Tables, so the count starts
  // at 0.
  int reads4 = 0;

  std::function<std::vector<TCP4ListenerRow>()> Four() {
    // The lambda captures this, so the Tables must outlive the returned function, as they do
    // inside each loop pass.
    return [this] {
      ++reads4;
      return rows4;
    };
  }
  std::function<std::vector<TCP6ListenerRow>()> Six() {
    return [this] { return rows6; };
  }
};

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
    Tables t{rows4, rows6};
    // The comparison is of whole vectors, so order counts too: IPv4 owners come first in table
    // order, then IPv6 ones.
    EXPECT_EQ(detail::ServingListenerOwners(c.want, t.Four(), t.Six()), c.owners) << c.name;
    EXPECT_EQ(t.reads4, c.reads4) << c.name;
  }
}

TEST(ListenerOwnerTest, AcceptingEndRowsAcrossFamilies) {
  using detail::IpFamily;
  using detail::NumericAddress;
  using A4 = std::array<std::uint8_t, 4>;
  using A6 = std::array<std::uint8_t, 16>;
  constexpr std::uint16_t kRouter = 19099, kDialled = 40000;
  const A4 loop{127, 0, 0, 1};
  const A6 mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const A6 loop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto row4 = [](bool listening, A4 local, std::uint16_t lport, A4 remote, std::uint16_t rport, std::uint64_t owner) {
    // Takes its arguments in the order local, remote, owner, and places them in the struct's field
    // order, where Owner comes before the remote end.
    return TCP4ListenerRow{listening, local, lport, owner, remote, rport};
  };
  auto row6 = [](bool listening, A6 local, std::uint16_t lport, A6 remote, std::uint16_t rport, std::uint64_t owner) {
    return TCP6ListenerRow{listening, local, lport, owner, remote, rport};
  };
  const std::vector<TCP4ListenerRow> rows4 = {
      row4(true, loop, kRouter, {}, 0, 1),                          // the listener
      row4(false, loop, kRouter, loop, kDialled, 2),                // the accepting end
      row4(false, loop, kDialled, loop, kRouter, 3),                // the dialling end
      row4(false, loop, kRouter, loop, kDialled + 1, 4),            // another connection
      row4(false, {127, 0, 0, 2}, kRouter, loop, kDialled, 5),      // another address
  };
  const std::vector<TCP6ListenerRow> rows6 = {
      row6(false, mapped, kRouter, mapped, kDialled, 12),  // accepted by a dual-stack listener
      row6(false, loop6, kRouter, loop6, kDialled, 13),
      row6(false, loop6, kDialled, loop6, kRouter, 14),
      row6(true, {}, kRouter, {}, 0, 15),
  };
  const NumericAddress router4{IpFamily::kV4, {127, 0, 0, 1}, kRouter};
  const NumericAddress dialled4{IpFamily::kV4, {127, 0, 0, 1}, kDialled};
  const NumericAddress router6{IpFamily::kV6, loop6, kRouter};
  const NumericAddress dialled6{IpFamily::kV6, loop6, kDialled};
  struct Case {
    const char* name;
    NumericAddress peer, local;
    std::vector<std::uint64_t> owners;
    int reads4;
  };
  const Case cases[] = {
      {"IPv4, in both tables", router4, dialled4, {2, 12}, 1},
      {"the ends swapped name the dialling end", dialled4, router4, {3}, 1},
      {"IPv6 never reads the IPv4 rows", router6, dialled6, {13}, 0},
      {"no such connection", router4, {IpFamily::kV4, {127, 0, 0, 1}, kDialled + 2}, {}, 1},
      {"ends of two families", router4, dialled6, {}, 0},
  };
  for (const Case& c : cases) {
    Tables t{rows4, rows6};
    EXPECT_EQ(detail::AcceptingEndOwners(c.peer, c.local, t.Four(), t.Six()), c.owners) << c.name;
    EXPECT_EQ(t.reads4, c.reads4) << c.name;
  }
}

// This process accepts a connection it dialled: it holds the accepting end;
// no other process does, and a connection that is gone has no holder.
TEST(ListenerOwnerTest, OwnAcceptedConnection) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  // The dial completes from the listener's queue, so Accept afterwards returns this same
  // connection.
  auto dialled = DialTCP(Background(), (*listener)->Address(), std::chrono::seconds(5));
  ASSERT_TRUE(dialled.ok()) << dialled.error().Message();
  auto accepted = (*listener)->Accept(Background());
  ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
  // These checks make sure that (peer, local) names the accepted socket's own end and its other
  // end.
  const std::string peer = (*dialled)->RemoteAddress(), local = (*dialled)->LocalAddress();
  EXPECT_EQ(peer, (*listener)->Address());
  EXPECT_EQ(local, (*accepted)->RemoteAddress());
  EXPECT_EQ((*accepted)->LocalAddress(), peer);
  const auto self = static_cast<std::int64_t>(CurrentProcessId());

  // Accept has already returned, so a descriptor of this process holds the accepting end, which is
  // the condition the query needs.
  ExpectHeldBySelfOnly([&](std::int64_t pid) { return AcceptingEndOwnedBy(peer, local, pid); });

  (*accepted)->Close();
  (*dialled)->Close();
  accepted = Result<std::unique_ptr<Conn>>(Error::New("closed"));
  dialled = Result<std::unique_ptr<Conn>>(Error::New("closed"));
  // Only POSIX keeps a row for the closed socket, with inode 0, so it gives kUnknown even for a
  // PID that never held it.
  if (kPosix) {
    // What is left of it (a closing socket no descriptor holds) names nobody.
    auto gone = AcceptingEndOwnedBy(peer, local, self + 100000);
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(*gone, ListenerOwnership::kUnknown);
  }
  // A host name as peer, or an empty local address, fails the call.
  EXPECT_FALSE(AcceptingEndOwnedBy("localhost:80", local, self).ok());
  EXPECT_FALSE(AcceptingEndOwnedBy(peer, "", self).ok());
}

TEST(ListenerOwnerTest, VerdictOverOwningPIDs) {
  struct Case {
    std::vector<std::uint64_t> owners;
    ListenerOwnership want;
  };
  // Rows are PID 42 with owner lists. A match with 42 gives kOwned even beside an owner of 0. An
  // owner of 0 with no match gives kUnknown, and an empty list also gives kUnknown.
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
