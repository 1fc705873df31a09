/*
 * Tests the Windows service decoding against hand-built entry arrays, the enumeration loop against
 * a scripted fake manager, and the cgroup parser against a table of cgroup texts. ServiceBuffer
 * builds the byte layout the decoder reads, with name pointers computed against kBase. FakeManager
 * supplies ServiceManagerOps whose lambdas record each call's buffer size and count opens and
 * closes. The tests assert these recorded calls alongside the results, so the number, order and
 * buffer sizes of Enumerate calls are checked too.
 */
#include "occupant/services.h"

#include <gtest/gtest.h>

#include <cstring>

#include "occupant/errors.h"
#include "process/process.h"

namespace korvex::occupant {
namespace {

// Pretend address of the buffer; passing the same value as base turns the pointers back into
// offsets.
constexpr std::uint64_t kBase = 0x10000;

// An ENUM_SERVICE_STATUS_PROCESSW array followed by its strings, with
// name pointers made against kBase.
struct ServiceBuffer {
  std::vector<std::uint8_t> bytes;
  std::uint32_t count = 0;

  // All fixed 56-byte entries are laid out first, and each name is then appended after them as
  // little-endian UTF-16 with a zero terminator.
  static ServiceBuffer Of(const std::vector<std::pair<std::u16string, std::uint32_t>>& entries) {
    ServiceBuffer b;
    b.count = static_cast<std::uint32_t>(entries.size());
    b.bytes.assign(entries.size() * 56, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The pointer is the address the string is about to occupy; for example, with two entries
      // the first name starts at kBase + 112.
      const std::uint64_t ptr = kBase + b.bytes.size();
      for (char16_t u : entries[i].first) {
        b.bytes.push_back(static_cast<std::uint8_t>(u));
        b.bytes.push_back(static_cast<std::uint8_t>(u >> 8));
      }
      b.bytes.push_back(0);
      b.bytes.push_back(0);
      for (int k = 0; k < 8; ++k) b.bytes[i * 56 + k] = static_cast<std::uint8_t>(ptr >> (8 * k));
      // The process ID is written little-endian at byte 44, the offset the decoder reads.
      for (int k = 0; k < 4; ++k) b.bytes[i * 56 + 44 + k] = static_cast<std::uint8_t>(entries[i].second >> (8 * k));
    }
    return b;
  }
  // Overwrites one entry's name pointer so that it aims at any chosen address.
  void SetPointer(std::size_t entry, std::uint64_t ptr) {
    for (int k = 0; k < 8; ++k) bytes[entry * 56 + k] = static_cast<std::uint8_t>(ptr >> (8 * k));
  }
};

TEST(WindowsServicesTest, NamesOfTheProcessInEntryOrder) {
  // Two entries belong to 700, and the last one holds an unpaired high surrogate that must come
  // back as U+FFFD (EF BF BD) between W and x.
  ServiceBuffer b = ServiceBuffer::Of({{u"Dnscache", 700}, {u"Other", 800}, {u"Idle", 0}, {u"W\xD800x", 700}});
  Result<std::vector<std::string>> names = DecodeWindowsServicesForPID(b.bytes, kBase, b.count, 700);
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Dnscache", "W\xEF\xBF\xBDx"}));
  // PID 0 matches nothing because the Idle entry's ID 0 is skipped.
  EXPECT_TRUE(DecodeWindowsServicesForPID(b.bytes, kBase, b.count, 0)->empty());
  // Count 0 with an empty buffer succeeds.
  EXPECT_TRUE(DecodeWindowsServicesForPID({}, kBase, 0, 700)->empty());

  struct Bad {
    const char* name;
    std::uint64_t ptr;
  };
  // Each bad pointer goes into entry 0, which belongs to 700 and is therefore followed. They are:
  // kBase + 225, which is odd; kBase - 2, which is before the buffer; end, which is one past it;
  // and end - 8, the start of the last name, whose terminator is then cut off.
  const std::size_t end = b.bytes.size();
  for (const Bad& bad : {Bad{"odd offset", kBase + 56 * 4 + 1}, Bad{"before the buffer", kBase - 2},
                         Bad{"past the buffer", kBase + end}, Bad{"no NUL inside", kBase + end - 8}}) {
    ServiceBuffer c = b;
    if (std::string_view(bad.name) == "no NUL inside") c.bytes.resize(c.bytes.size() - 2);
    c.SetPointer(0, bad.ptr);
    EXPECT_TRUE(DecodeWindowsServicesForPID(c.bytes, kBase, c.count, 700).error().Is(ErrOccupantIdentityUnavailable))
        << bad.name;
  }
  // An empty name is an error even though it is terminated.
  ServiceBuffer empty = ServiceBuffer::Of({{u"", 700}});
  EXPECT_TRUE(DecodeWindowsServicesForPID(empty.bytes, kBase, 1, 700).error().Is(ErrOccupantIdentityUnavailable));
  // 200 entries would need 11200 bytes, more than the buffer holds.
  EXPECT_TRUE(DecodeWindowsServicesForPID(b.bytes, kBase, 200, 700).error().Is(ErrOccupantIdentityUnavailable));
  // A name pointer is only followed for the process asked about.
  ServiceBuffer other = b;
  // Entry 1 belongs to 800, so its pointer 3, which lies below kBase, is never read.
  other.SetPointer(1, 3);
  EXPECT_TRUE(DecodeWindowsServicesForPID(other.bytes, kBase, other.count, 700).ok());
}

// A service control manager that answers from a script of enumerations.
struct FakeManager {
  // Each Enumerate call answers with the next scripted result; at() throws if more calls are made
  // than were scripted.
  std::vector<platform::ServiceEnumeration> script;
  std::vector<std::size_t> sizes;  // buffer size of each call
  Error open_error, close_error;
  int opened = 0, closed = 0;
  std::vector<std::uint8_t> fill;  // copied into the final buffer

  // The lambdas capture this, so the FakeManager must outlive the returned ops; Open hands out
  // handle 7 unless open_error is set.
  ServiceManagerOps Ops() {
    return ServiceManagerOps{
        [this]() -> Result<std::intptr_t> {
          if (open_error) return open_error;
          ++opened;
          return std::intptr_t{7};
        },
        [this](std::intptr_t, std::span<std::uint8_t> buffer) {
          sizes.push_back(buffer.size());
          platform::ServiceEnumeration e = script.at(sizes.size() - 1);
          if (e.error == 0 && !buffer.empty() && !fill.empty()) {
            std::memcpy(buffer.data(), fill.data(), std::min(fill.size(), buffer.size()));
          }
          return e;
        },
        [this](std::intptr_t) {
          ++closed;
          return close_error;
        },
    };
  }
};

// A more-data answer that asks for needed bytes and reports zero entries.
platform::ServiceEnumeration MoreData(std::uint32_t needed) { return {234, needed, 0, Error::New("more data")}; }

TEST(WindowsServicesTest, ThreeCallRule) {
  const Error denied = Error::Os("access denied", 5);
  struct Case {
    const char* name;
    std::vector<platform::ServiceEnumeration> script;
    std::vector<std::size_t> sizes;  // of the calls made
    bool ok;
  };
  // sizes lists the buffer size of each call made: the first call is 0, and each later one is the
  // size the previous answer asked for.
  const Case cases[] = {
      {"no services at all", {{0, 0, 0, {}}}, {0}, true},
      {"grows once", {MoreData(100), {0, 0, 0, {}}}, {0, 100}, true},
      {"grows twice", {MoreData(100), MoreData(200), {0, 0, 0, {}}}, {0, 100, 200}, true},
      {"a fourth call would be needed", {MoreData(100), MoreData(200), MoreData(300)}, {0, 100, 200}, false},
      {"needs no more than it has", {MoreData(100), MoreData(100)}, {0, 100}, false},
      {"needs more than 1 MiB", {MoreData((1 << 20) + 1)}, {0}, false},
      {"another error", {{5, 0, 0, denied}}, {0}, false},
  };
  for (const Case& c : cases) {
    FakeManager m;
    m.script = c.script;
    Result<std::vector<std::string>> got = WindowsServicesForPID(700, m.Ops());
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(m.sizes, c.sizes) << c.name;
    // Close happens exactly once whatever the enumeration did.
    EXPECT_EQ(m.closed, 1) << c.name;
    if (std::string_view(c.name) == "another error") {
      // The OS error comes back as the same node rather than wrapped.
      EXPECT_TRUE(got.error().SameNode(denied));
    }
  }

  // The close failure counts only when nothing else failed.
  FakeManager fine;
  fine.script = {{0, 0, 0, {}}};
  fine.close_error = Error::New("close failed");
  // A successful enumeration with a failing close returns the close error.
  EXPECT_EQ(WindowsServicesForPID(700, fine.Ops()).error().Message(), "close failed");
  FakeManager both;
  both.script = {MoreData((1 << 20) + 1)};
  both.close_error = Error::New("close failed");
  // When the enumeration has already failed, the close error is dropped.
  EXPECT_TRUE(WindowsServicesForPID(700, both.Ops()).error().Is(ErrOccupantIdentityUnavailable));

  FakeManager refused;
  refused.open_error = Error::New("open failed");
  EXPECT_EQ(WindowsServicesForPID(700, refused.Ops()).error().Message(), "open failed");
  // Close is not called when Open failed.
  EXPECT_EQ(refused.closed, 0);
  FakeManager unused;
  // PIDs 0 and 2^32 are rejected before Open, which the opened count then confirms.
  EXPECT_TRUE(WindowsServicesForPID(0, unused.Ops()).error().Is(process::ErrProcessNotFound));
  EXPECT_TRUE(WindowsServicesForPID(0x100000000LL, unused.Ops()).error().Is(process::ErrProcessNotFound));
  EXPECT_EQ(unused.opened, 0);
}

TEST(WindowsServicesTest, DecodesTheBufferItWasGiven) {
  // The names are found through pointers into the final buffer itself.
  FakeManager m;
  // The first answer grows the buffer to 120 bytes, room for one entry plus a 16-byte name; the
  // second answer succeeds with count 1.
  m.script = {MoreData(56 * 1 + 64), {0, 0, 1, {}}};
  ServiceManagerOps ops = m.Ops();
  auto enumerate = ops.Enumerate;
  // The wrapper writes the entry after the fake's own call, using the real address of the buffer
  // it was handed, so the test passes only if the decoder uses that same address as base.
  ops.Enumerate = [&](std::intptr_t h, std::span<std::uint8_t> buffer) {
    platform::ServiceEnumeration e = enumerate(h, buffer);
    if (e.error == 0) {
      const std::uint64_t base = reinterpret_cast<std::uintptr_t>(buffer.data());
      ServiceBuffer b = ServiceBuffer::Of({{u"Spooler", 700}});
      // Points at byte 56, right after the single entry, where Of placed the name.
      b.SetPointer(0, base + 56);
      std::memcpy(buffer.data(), b.bytes.data(), b.bytes.size());
    }
    return e;
  };
  Result<std::vector<std::string>> names = WindowsServicesForPID(700, ops);
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(*names, std::vector<std::string>{"Spooler"});
}

TEST(SystemdUnitTest, FromCgroup) {
  struct Case {
    const char* cgroup;
    const char* kind;  // "" for no unit
    const char* unit;
  };
  // The cases cover both markers, a nested slice, scopes without a service, the bare root, the
  // name=systemd line alone and after another line, and an empty text.
  const Case cases[] = {
      {"0::/system.slice/nginx.service\n", "systemd_system", "nginx.service"},
      {"0::/system.slice/system-getty.slice/getty@tty1.service\n", "systemd_system", "getty@tty1.service"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-x.service\n", "systemd_user", "app-x.service"},
      {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", "", ""},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", "", ""},
      {"0::/\n", "", ""},
      {"0::/system.slice/docker-1.scope\n", "", ""},
      {"12:pids:/\n1:name=systemd:/system.slice/cron.service\n", "systemd_system", "cron.service"},
      {"1:name=systemd:/system.slice/cron.service\n0::/\n", "", ""},  // the unified line decides
      {"", "", ""},
  };
  for (const Case& c : cases) {
    ServiceSet s = SystemdUnitFromCgroup(c.cgroup);
    EXPECT_EQ(s.Kind, c.kind) << c.cgroup;
    // Kind must be empty when no unit is expected; Scope is checked only when a unit is found.
    if (*c.unit == '\0') {
      EXPECT_TRUE(s.Names.empty()) << c.cgroup;
    } else {
      EXPECT_EQ(s.Names, std::vector<std::string>{c.unit}) << c.cgroup;
      EXPECT_EQ(s.Scope, std::string_view(c.kind) == "systemd_user" ? "user" : "system");
    }
  }
}

}  // namespace
}  // namespace korvex::occupant
