#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace korvex {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// All contexts share one lock and one condition variable: there are few
// waiters at any time, and it keeps cancellation free of lock-order issues.
namespace {
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::condition_variable& Cv() {
  static std::condition_variable cv;
  return cv;
}
unsigned long g_next_callback_id = 1;
}  // namespace

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;
  bool canceled = false;
  Clock::time_point canceled_at{};
  std::vector<std::pair<unsigned long, std::function<void()>>> callbacks;
  std::vector<std::weak_ptr<Node>> children;
};

namespace {

using Node = Context::Node;

// The first end along the chain, by time. Caller holds Mu().
Error EndLocked(const Node* n, Clock::time_point now) {
  std::optional<Clock::time_point> best;
  Error reason;
  for (; n != nullptr; n = n->parent.get()) {
    if (n->canceled && (!best || n->canceled_at < *best)) {
      best = n->canceled_at;
      reason = ErrCanceled;
    }
    if (n->deadline && now >= *n->deadline && (!best || *n->deadline < *best)) {
      best = *n->deadline;
      reason = ErrDeadlineExceeded;
    }
  }
  return reason;
}

std::optional<Clock::time_point> DeadlineLocked(const Node* n) {
  std::optional<Clock::time_point> d;
  for (; n != nullptr; n = n->parent.get()) {
    if (n->deadline && (!d || *n->deadline < *d)) d = n->deadline;
  }
  return d;
}

bool CanceledLocked(const Node* n) {
  for (; n != nullptr; n = n->parent.get()) {
    if (n->canceled) return true;
  }
  return false;
}

void Cancel(const std::shared_ptr<Node>& node) {
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard<std::mutex> lk(Mu());
    if (node->canceled) return;
    node->canceled = true;
    node->canceled_at = Clock::now();
    std::vector<std::shared_ptr<Node>> stack{node};
    while (!stack.empty()) {
      auto cur = stack.back();
      stack.pop_back();
      for (auto& cb : cur->callbacks) to_run.push_back(std::move(cb.second));
      cur->callbacks.clear();
      for (auto& w : cur->children) {
        if (auto c = w.lock()) stack.push_back(std::move(c));
      }
    }
  }
  Cv().notify_all();
  for (auto& fn : to_run) fn();
}

std::pair<ContextPtr, CancelFunc> Derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  auto node = std::make_shared<Node>();
  node->parent = parent ? parent->node() : nullptr;
  node->deadline = deadline;
  if (node->parent) {
    std::lock_guard<std::mutex> lk(Mu());
    auto& kids = node->parent->children;
    kids.erase(std::remove_if(kids.begin(), kids.end(), [](const std::weak_ptr<Node>& w) { return w.expired(); }),
               kids.end());
    kids.push_back(node);
  }
  auto ctx = std::make_shared<Context>(node);
  std::weak_ptr<Node> weak = node;
  return {ctx, [weak] {
            if (auto n = weak.lock()) Cancel(n);
          }};
}

}  // namespace

Error Context::Err() const {
  std::lock_guard<std::mutex> lk(Mu());
  return EndLocked(node_.get(), Clock::now());
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lk(Mu());
  return DeadlineLocked(node_.get());
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitDone(Clock::time_point until) const {
  std::unique_lock<std::mutex> lk(Mu());
  for (;;) {
    auto now = Clock::now();
    if (EndLocked(node_.get(), now)) return true;
    if (now >= until) return false;
    auto wake = until;
    if (auto d = DeadlineLocked(node_.get()); d && *d < wake) wake = *d;
    Cv().wait_until(lk, wake);
  }
}

bool Context::SleepFor(Clock::duration d) const { return !WaitDone(Clock::now() + d); }

unsigned long Context::AddCancelCallback(std::function<void()> fn) const {
  std::unique_lock<std::mutex> lk(Mu());
  if (CanceledLocked(node_.get())) {
    lk.unlock();
    fn();
    return 0;
  }
  unsigned long id = g_next_callback_id++;
  node_->callbacks.emplace_back(id, std::move(fn));
  return id;
}

void Context::RemoveCancelCallback(unsigned long id) const {
  std::lock_guard<std::mutex> lk(Mu());
  auto& cbs = node_->callbacks;
  cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [id](const auto& p) { return p.first == id; }), cbs.end());
}

ContextPtr Background() {
  static const ContextPtr background = std::make_shared<Context>(std::make_shared<Context::Node>());
  return background;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) { return Derive(parent, std::nullopt); }

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return Derive(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return Derive(parent, Clock::now() + timeout);
}

}  // namespace korvex
