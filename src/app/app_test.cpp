/*
 * Drives App::Serve with an in-memory reader and writer and a fake lifecycle service, so each test
 * sees the exact reply lines and how often the monitor and the stop ran. ServeWith supplies only
 * info and lifecycle, so router methods have no handler. BlockingReader stands for standard input
 * kept open, which lets the parent-loss tests show that only the monitor's Close ends the loop.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>

#include "app/new.h"
#include "platform/stdio.h"

namespace korvex::app {
namespace {

using namespace std::chrono_literals;

class StringWriter : public platform::Writer {
 public:
  Error Write(std::string_view data) override {
    text += data;
    return Error();
  }
  std::string text;
};

// Serves the given text, then blocks until closed (like standard input kept
// open), unless eof is set.
class BlockingReader : public platform::ClosableReader {
 public:
  BlockingReader(std::string text, bool eof) : text_(std::move(text)), eof_(eof) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!text_.empty()) {
      // Hands out at most n bytes per call; with n = 4 and 10 bytes left, 4 are copied and 6
      // remain.
      std::size_t take = std::min(n, text_.size());
      std::memcpy(buf, text_.data(), take);
      text_.erase(0, take);
      return take;
    }
    // With eof set, the loop sees end of input at once; otherwise the call blocks until Close and
    // then reports the input closed.
    if (eof_) return std::size_t{0};
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return platform::ErrStdinClosed;
  }
  void Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::string text_;
  bool eof_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class FakeLifecycle : public LifecycleService {
 public:
  // parent_lost: MonitorParent returns at once as after a lost parent, with
  // monitor_err; otherwise it waits for the context.
  bool parent_lost = false;
  std::optional<LifecycleError> monitor_err;
  std::optional<LifecycleError> stop_err;
  int stops = 0;
  int monitors = 0;

  // When the parent is not lost, this waits on the context for up to 60 s, and Serve's cancel
  // after the loop ends cuts that wait short.
  std::optional<LifecycleError> MonitorParent(const ContextPtr& ctx) override {
    ++monitors;
    if (parent_lost) return monitor_err;
    ctx->WaitDone(Clock::now() + 60s);
    return std::nullopt;
  }
  std::optional<LifecycleError> Stop(const ContextPtr& ctx) override {
    ++stops;
    // Serve must call Stop with a context that has no deadline.
    EXPECT_FALSE(ctx->Deadline().has_value());
    return stop_err;
  }
};

protocol::ManagerInfoResult TestInfo() {
  // The field order matches the keys of the expected manager.info result below.
  return {"0.3.7", "0123456789ab", "2026-01-01T00:00:00Z", "linux/amd64", "velmorant-production", "4"};
}

Config DesktopConfig() {
  Config c;
  c.DesktopSession = "s1";
  c.InstallationID = "i1";
  c.PackageGeneration = 1;
  // Complete enough for Serve to start the monitor; DesktopSession is set, so the session-close
  // stop also runs.
  c.ParentIdentity = {123, "2026-01-01T00:00:00Z", "/p"};
  return c;
}

// A LifecycleError carrying only the given code, the message "m" and no cause.
LifecycleError Code(const char* code) { return LifecycleError{code, "m", Error()}; }

struct Session {
  Error err;
  std::string out;
};
// Without a router service, router.status has no entry in the table and is answered as
// unavailable.
Session ServeWith(Config config, std::shared_ptr<FakeLifecycle> lifecycle, std::string input, bool eof) {
  Dependencies deps;
  deps.info = TestInfo;
  deps.lifecycle = lifecycle;
  auto app = App::NewWithDependencies(std::move(config), std::move(deps));
  BlockingReader in(std::move(input), eof);
  StringWriter out;
  Session s;
  s.err = app->Serve(Background(), in, out);
  s.out = out.text;
  return s;
}

// Three requests: empty params are answered, an extra field is rejected, and a method whose
// service is absent is unavailable.
TEST(AppTest, ManagerInfoAndUnavailableMethods) {
  auto lifecycle = std::make_shared<FakeLifecycle>();
  Session s = ServeWith(Config{}, lifecycle,
                        "{\"id\":\"i\",\"method\":\"manager.info\",\"params\":{}}\n"
                        "{\"id\":\"j\",\"method\":\"manager.info\",\"params\":{\"a\":1}}\n"
                        "{\"id\":\"k\",\"method\":\"router.status\"}\n",
                        true);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.out,
            R"({"id":"i","result":{"version":"0.3.7","commit":"0123456789ab","build_date":"2026-01-01T00:00:00Z","target":"linux/amd64","deployment_id":"velmorant-production","management_protocol_version":"4"}})"
            "\n"
            R"({"id":"j","error":{"code":"INVALID_PARAMS","message":"invalid method parameters"}})"
            "\n"
            R"({"id":"k","error":{"code":"INVALID_REQUEST","message":"method is unavailable"}})"
            "\n");
  // Command-line owner: no monitor, no session-close stop.
  EXPECT_EQ(lifecycle->monitors, 0);
  EXPECT_EQ(lifecycle->stops, 0);
}

TEST(AppTest, SessionCloseStop) {
  struct Case {
    std::optional<LifecycleError> stop_err;
    bool fails;
  };
  // Stop succeeding or finding no router ends the session cleanly; any other code fails it.
  const Case cases[] = {{std::nullopt, false}, {Code(kRouterNotFound), false}, {Code("ROUTER_NOT_OWNED"), true}};
  for (const Case& c : cases) {
    auto lifecycle = std::make_shared<FakeLifecycle>();
    lifecycle->stop_err = c.stop_err;
    // Empty input at end ends the loop at once; cancel then releases the monitor, and Stop runs
    // once.
    Session s = ServeWith(DesktopConfig(), lifecycle, "", true);
    EXPECT_EQ(lifecycle->monitors, 1);
    EXPECT_EQ(lifecycle->stops, 1);
    EXPECT_EQ(static_cast<bool>(s.err), c.fails);
    if (c.fails) {
      EXPECT_EQ(s.err.Message(), "session-close router cleanup failed");
    }
  }
}

TEST(AppTest, ParentLossClosesInputAndDecidesTheOutcome) {
  struct Case {
    std::optional<LifecycleError> monitor_err;
    bool fails;
  };
  // Unlike at session close, kRouterNotFound from the monitor also fails the session; only no
  // error passes.
  const Case cases[] = {{std::nullopt, false}, {Code(kRouterNotFound), true}, {Code("ROUTER_NOT_OWNED"), true}};
  for (const Case& c : cases) {
    auto lifecycle = std::make_shared<FakeLifecycle>();
    lifecycle->parent_lost = true;
    lifecycle->monitor_err = c.monitor_err;
    // Input stays open: only the monitor's close ends the loop.
    Session s = ServeWith(DesktopConfig(), lifecycle, "", false);
    EXPECT_EQ(lifecycle->stops, 0);  // no second stop after parent loss
    EXPECT_EQ(static_cast<bool>(s.err), c.fails);
    if (c.fails) {
      EXPECT_EQ(s.err.Message(), "parent-loss router cleanup failed");
    }
  }
}

TEST(AppTest, DefaultRouterPathIsBesideTheExecutable) {
  Result<std::string> p = DefaultRouterPath();
  ASSERT_TRUE(p.ok());
  Result<std::string> self = platform::OwnExecutablePath();
  ASSERT_TRUE(self.ok());
  // Splitting on either separator lets the check hold on both platforms.
  std::string dir = self->substr(0, self->find_last_of("/\\"));
  std::string name = p->substr(p->find_last_of("/\\") + 1);
  EXPECT_EQ(p->substr(0, p->find_last_of("/\\")), dir);
  EXPECT_TRUE(name == "korvex-router" || name == "korvex-router.exe") << name;
}

}  // namespace
}  // namespace korvex::app
