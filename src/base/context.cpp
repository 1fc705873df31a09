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
// Both are never destroyed: a context may outlive static destruction.
namespace {
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  // Threads inside WaitDone: cancelling wakes nobody when there are none.
  unsigned long waiters = 0;
  unsigned long next_callback_id = 1;
};
Shared& G() {
  static Shared* shared = new Shared();
  return *shared;
}
std::mutex& Mu() { return G().mu; }
}  // namespace

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;
  bool canceled = false;
  Clock::time_point canceled_at{};
  std::vector<std::pair<unsigned long, std::function<void()>>> callbacks;
  // The live children, linked through their sibling pointers (guarded by
  // Mu()); a child unlinks itself when it is destroyed.
  Node* first_child = nullptr;
  Node* prev_sibling = nullptr;
  Node* next_sibling = nullptr;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    if (!parent) return;
    std::lock_guard<std::mutex> lk(Mu());
    if (prev_sibling != nullptr) {
      prev_sibling->next_sibling = next_sibling;
    } else {
      parent->first_child = next_sibling;
    }
    if (next_sibling != nullptr) next_sibling->prev_sibling = prev_sibling;
  }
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
  bool wake;
  {
    std::lock_guard<std::mutex> lk(Mu());
    if (node->canceled) return;
    node->canceled = true;
    node->canceled_at = Clock::now();
    // Collects the callbacks of the whole subtree, walked in pre-order
    // through the child links (no shared_ptr is released under the lock: a
    // node's destructor takes it).
    Node* root = node.get();
    Node* cur = root;
    for (;;) {
      for (auto& cb : cur->callbacks) to_run.push_back(std::move(cb.second));
      cur->callbacks.clear();
      if (cur->first_child != nullptr) {
        cur = cur->first_child;
        continue;
      }
      while (cur != root && cur->next_sibling == nullptr) cur = cur->parent.get();
      if (cur == root) break;
      cur = cur->next_sibling;
    }
    wake = G().waiters > 0;
  }
  if (wake) G().cv.notify_all();
  for (auto& fn : to_run) fn();
}

std::pair<ContextPtr, CancelFunc> Derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  auto node = std::make_shared<Node>();
  node->deadline = deadline;
  if (parent) {
    node->parent = parent->node();
    std::lock_guard<std::mutex> lk(Mu());
    Node* p = node->parent.get();
    node->next_sibling = p->first_child;
    if (p->first_child != nullptr) p->first_child->prev_sibling = node.get();
    p->first_child = node.get();
  }
  auto ctx = std::make_shared<Context>(node);
  std::weak_ptr<Node> weak = node;
  return {std::move(ctx), [weak] {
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
    ++G().waiters;
    G().cv.wait_until(lk, wake);
    --G().waiters;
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
  unsigned long id = G().next_callback_id++;
  node_->callbacks.emplace_back(id, std::move(fn));
  return id;
}

void Context::RemoveCancelCallback(unsigned long id) const {
  // Destroyed after the lock is released: what it holds may own a context.
  std::vector<std::function<void()>> removed;
  std::lock_guard<std::mutex> lk(Mu());
  auto& cbs = node_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end();) {
    if (it->first == id) {
      removed.push_back(std::move(it->second));
      it = cbs.erase(it);
    } else {
      ++it;
    }
  }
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
