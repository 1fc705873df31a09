// Two managers on one Agent state directory and one home, the other one
// stopped for good in the middle of a write, as a crash leaves it: its
// journal and the files it had replaced stay, and it writes no more.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/write/agent_sandbox_for_tests.h"
#include "base/fault_point.h"

namespace korvex::agent::testing {

class TwoManagersTest : public AgentSandboxTest {
 protected:
  using AgentSandboxTest::AgentSandboxTest;

  void SetUp() override {
    AgentSandboxTest::SetUp();
    NewServiceResult made = NewService(
        tmp_.P("state"), DetectorSettings{home_, [](std::string_view) { return std::optional<std::string>(); }},
        std::nullopt, true);
    ASSERT_TRUE(made.service && !made.error);
    other_ = std::move(made.service);
  }

  // The agents' folders and the state directory emptied but for the key and
  // the lock file, as before a first write.
  void Clear() const {
    for (const std::string& dir : {path::native::Dir(settings_), path::native::Dir(opencode_),
                                   path::native::Dir(toml_), tmp_.P("state")}) {
      for (const std::string& name : TempDir::Names(dir)) {
        if (name == kSigningKeyName || name == kOperationLockName) continue;
        ASSERT_FALSE(platform::Remove(path::native::Join({dir, name}))) << name;
      }
    }
  }

  // The other manager previews and writes kinds with its own key, and stops
  // at the step labelled `stop`: that step and every later one fail, its
  // rollback's too. The steps are learnt from a first, complete run, after
  // which `reset` brings the files back.
  TransactionOutcome InterruptOther(const std::vector<Kind>& kinds, std::string_view key, std::string_view stop,
                                    const std::function<void()>& reset) {
    auto run = [&] {
      Result<Preview> preview =
          RequestPreview(*other_, Background(), PreviewRequest{kinds, {}, Catalog(kinds), Document(kinds)});
      EXPECT_TRUE(preview.ok()) << preview.error().Message();
      if (!preview.ok()) return TransactionOutcome{{}, preview.error()};
      WriteRequest request = Request(kinds, *preview);
      request.api_key = SecretBytes(key.data(), key.size());
      return Write(*other_, Background(), request);
    };
    fault::Arm({});
    EXPECT_FALSE(run().error);
    const std::vector<std::string> steps = fault::Labels();
    reset();
    std::vector<long> failing;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] == stop || !failing.empty()) failing.push_back(static_cast<long>(i) + 1);
    }
    EXPECT_FALSE(failing.empty()) << stop;
    // Room for the rollback's steps past the end of the complete run.
    for (long n = static_cast<long>(steps.size()) + 1; n <= static_cast<long>(steps.size()) + 200; ++n) {
      failing.push_back(n);
    }
    fault::Arm(failing);
    TransactionOutcome out = run();
    fault::Arm({});
    EXPECT_TRUE(other_->writesDisabled());
    return out;
  }

  bool JournalExists() const { return TempDir::Exists(path::native::Join({tmp_.P("state"), kJournalName})); }

  std::unique_ptr<Service> other_;
};

}  // namespace korvex::agent::testing
