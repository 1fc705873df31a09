/*
 * Tests OwnedRouters in two ways. One uses a real spawned helper process, checked by
 * process::Validate. The other uses a table-driven validator whose answers each test changes
 * between calls. Together they cover protection by full identity, keeping entries on examination
 * errors, dropping replaced entries, and capacity eviction.
 */
#include "lifecycle/owned_routers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "base/path.h"
#include "platform/process.h"
#include "platform/subprocess_for_tests.h"
#include "platform/target.h"

namespace korvex::lifecycle {
namespace {

namespace fs = std::filesystem;
using process::Identity;
using process::Status;

// Adapts process::Validate to the ValidateFn signature, so these cases exercise the real OS
// checks.
process::Validation Real(const Identity& id, std::string_view expected) { return process::Validate(id, expected); }

// A live process of the test's own, that the test ends: the stand-in
// router's sleeper.
class Sleeper {
 public:
  Sleeper() {
    // A random suffix keeps concurrent runs from sharing one temporary folder.
    dir_ = fs::temp_directory_path() / ("korvex-owned-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    auto self = process::Inspect(platform::CurrentProcessId());
    EXPECT_TRUE(self.ok());
    // The helper binary is looked for beside the test executable. A failed self-inspection leaves
    // an empty directory part.
    const std::string router = path::native::Join(
        {path::native::Dir(self.ok() ? self->Executable : ""), platform::kWindows ? "test-router.exe" : "test-router"});
    platform::SpawnOptions o;
    o.program = router;
    o.args = {router, "-test-router-sleeper", (dir_ / "sleeper.pid").string()};
    auto p = platform::StartForTests(o);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
    if (!p.ok()) return;
    proc_ = std::move(*p);
    auto id = process::Inspect(proc_->pid());
    EXPECT_TRUE(id.ok());
    // identity stays default, and so incomplete, when spawning or inspection fails; the test
    // asserts completeness before use.
    if (id.ok()) identity = *id;
  }
  ~Sleeper() {
    End();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void End() {
    if (!proc_) return;
    (void)proc_->Kill();
    (void)proc_->Wait(std::chrono::seconds(30));
    proc_.reset();
  }

  Identity identity;

 private:
  fs::path dir_;
  std::unique_ptr<platform::Subprocess> proc_;
};

TEST(OwnedRoutersTest, ProtectsOnlyWhileTheIdentityValidates) {
  Sleeper router;
  ASSERT_TRUE(router.identity.Complete());
  OwnedRouters own(Real);
  own.Add(router.identity);

  // Both copies keep the live PID but change the start time or the executable, so neither may
  // count as the same process.
  Identity later_start = router.identity;
  later_start.StartedAt = "2001-02-03T04:05:06Z";
  Identity other_image = router.identity;
  other_image.Executable = path::native::Join({path::native::Dir(router.identity.Executable), "other-program"});
  struct Case {
    const char* name;
    Identity asked;
    bool held;
  };
  // value_or gives an empty identity if self-inspection fails, and that too must not be held.
  const Case cases[] = {
      {"the router itself", router.identity, true},
      {"its PID under another start", later_start, false},
      {"its PID with another image", other_image, false},
      {"another process", process::Inspect(platform::CurrentProcessId()).value_or(Identity{}), false},
      {"incomplete", Identity{router.identity.PID, "", ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own.Holds(c.asked), c.held) << c.name;
  }
  EXPECT_TRUE(own.HoldsPID(router.identity.PID));
  EXPECT_FALSE(own.HoldsPID(0));

  // An entry recorded with another start: its PID is live, but not the
  // router's, so the PID alone protects nothing.
  OwnedRouters reused(Real);
  // later_start is expected to validate as replaced, stale with no error. The first query prunes
  // it, so neither check finds it.
  reused.Add(later_start);
  EXPECT_FALSE(reused.HoldsPID(router.identity.PID));
  EXPECT_FALSE(reused.Holds(router.identity));

  // After End the child is reaped, so validation reports the identity absent and both queries drop
  // it.
  router.End();
  EXPECT_FALSE(own.Holds(router.identity));
  EXPECT_FALSE(own.HoldsPID(router.identity.PID));
}

// Validation by a table: PIDs not in it are absent.
struct Table {
  std::map<std::int64_t, process::Validation> by_pid;
  OwnedRouters::ValidateFn Fn() {
    return [this](const Identity& id, std::string_view) {
      auto it = by_pid.find(id.PID);
      // An unlisted PID answers kAbsent with no error, which liveLocked drops.
      return it == by_pid.end() ? process::Validation{Status::kAbsent, {}} : it->second;
    };
  }
};

Identity Router(std::int64_t pid) { return {pid, "2026-03-01T10:00:01Z", "/opt/m/korvex-router"}; }

TEST(OwnedRoutersTest, ExaminationFailureKeepsTheEntry) {
  Table t;
  // Stale with an error stands for a failed examination, so the entry must survive the query.
  t.by_pid[7] = {Status::kStale, korvex::Error::New("cannot read the process")};
  OwnedRouters own(t.Fn());
  own.Add(Router(7));
  EXPECT_TRUE(own.HoldsPID(7));
  t.by_pid[7] = {Status::kGenuine, {}};
  EXPECT_TRUE(own.Holds(Router(7)));
  // Stale without an error erases the entry from the list for good. The genuine answer that
  // follows cannot restore it, because nothing is left to validate.
  t.by_pid[7] = {Status::kStale, {}};  // another process holds the PID now
  EXPECT_FALSE(own.HoldsPID(7));
  t.by_pid[7] = {Status::kGenuine, {}};
  EXPECT_FALSE(own.HoldsPID(7)) << "an entry shown replaced came back";
}

TEST(OwnedRoutersTest, AFullSetMakesRoomFromTheGoneFirst) {
  Table t;
  OwnedRouters own(t.Fn());
  // With n = 16, odd PIDs are genuine and even ones absent. Add does not prune below capacity, so
  // 16 entries build up. Adding 17 prunes the 8 even ones, leaving 8 odd entries plus 17, nine in
  // all.
  const std::int64_t n = static_cast<std::int64_t>(OwnedRouters::kCapacity);
  // Every other entry still runs.
  for (std::int64_t pid = 1; pid <= n; ++pid) {
    if (pid % 2 == 1) t.by_pid[pid] = {Status::kGenuine, {}};
    own.Add(Router(pid));
  }
  t.by_pid[n + 1] = {Status::kGenuine, {}};
  own.Add(Router(n + 1));
  for (std::int64_t pid = 1; pid <= n + 1; pid += 2) EXPECT_TRUE(own.HoldsPID(pid)) << pid;

  // All still run: the oldest gives way.
  Table all;
  OwnedRouters full(all.Fn());
  // Each PID is marked genuine before its Add, and the duplicate Add is ignored. At PID 17 all 16
  // entries still validate, pruning frees nothing, and PID 1, the oldest, is erased.
  for (std::int64_t pid = 1; pid <= n + 1; ++pid) {
    all.by_pid[pid] = {Status::kGenuine, {}};
    full.Add(Router(pid));
    full.Add(Router(pid));  // once only
  }
  EXPECT_FALSE(full.HoldsPID(1));
  for (std::int64_t pid = 2; pid <= n + 1; ++pid) EXPECT_TRUE(full.HoldsPID(pid)) << pid;
}

}  // namespace
}  // namespace korvex::lifecycle
