#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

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

// The walks over the tree of contexts; callers hold Mu() unless noted (the
// parent and the deadline of a context are fixed when it is made).
struct ContextTree {
  static ContextPtr Make(ContextPtr parent, std::optional<Clock::time_point> deadline) {
    return std::make_shared<Context>(Context::Key{}, std::move(parent), deadline);
  }

  // The first end along the chain, by time.
  static Error End(const Context* n, Clock::time_point now) {
    std::optional<Clock::time_point> best;
    Error reason;
    for (; n != nullptr; n = n->parent_.get()) {
      if (n->canceled_ && (!best || n->canceled_at_ < *best)) {
        best = n->canceled_at_;
        reason = ErrCanceled;
      }
      if (n->deadline_ && now >= *n->deadline_ && (!best || *n->deadline_ < *best)) {
        best = *n->deadline_;
        reason = ErrDeadlineExceeded;
      }
    }
    return reason;
  }

  static std::optional<Clock::time_point> Deadline(const Context* n) {
    std::optional<Clock::time_point> d;
    for (; n != nullptr; n = n->parent_.get()) {
      if (n->deadline_ && (!d || *n->deadline_ < *d)) d = n->deadline_;
    }
    return d;
  }

  static bool Canceled(const Context* n) {
    for (; n != nullptr; n = n->parent_.get()) {
      if (n->canceled_) return true;
    }
    return false;
  }

  // Links n and its ancestors into their parents' child lists, up to the
  // first that is linked already, so that cancelling any of them reaches n.
  static void Link(Context* n) {
    for (; n->parent_ && !n->linked_; n = n->parent_.get()) {
      Context* p = n->parent_.get();
      n->next_sibling_ = p->first_child_;
      if (p->first_child_ != nullptr) p->first_child_->prev_sibling_ = n;
      p->first_child_ = n;
      n->linked_ = true;
    }
  }

  static void Unlink(Context* n) {
    if (n->prev_sibling_ != nullptr) {
      n->prev_sibling_->next_sibling_ = n->next_sibling_;
    } else {
      n->parent_->first_child_ = n->next_sibling_;
    }
    if (n->next_sibling_ != nullptr) n->next_sibling_->prev_sibling_ = n->prev_sibling_;
  }

  // No child and no callback: for a context that nothing else holds, which
  // no other thread can change, so read without the lock.
  static bool Unobserved(const Context& n) { return n.first_child_ == nullptr && n.callbacks_.empty(); }

  // Takes the lock itself; runs the callbacks of the subtree after it.
  static void Cancel(Context& node) {
    std::vector<std::function<void()>> to_run;
    bool wake;
    {
      std::lock_guard<std::mutex> lk(Mu());
      if (node.canceled_) return;
      node.canceled_ = true;
      node.canceled_at_ = Clock::now();
      // Collects the callbacks of the linked subtree, walked in pre-order
      // (no shared_ptr is released under the lock: a destructor takes it).
      Context* root = &node;
      Context* cur = root;
      for (;;) {
        for (auto& cb : cur->callbacks_) to_run.push_back(std::move(cb.second));
        cur->callbacks_.clear();
        if (cur->first_child_ != nullptr) {
          cur = cur->first_child_;
          continue;
        }
        while (cur != root && cur->next_sibling_ == nullptr) cur = cur->parent_.get();
        if (cur == root) break;
        cur = cur->next_sibling_;
      }
      wake = G().waiters > 0;
    }
    if (wake) G().cv.notify_all();
    for (auto& fn : to_run) fn();
  }

  static std::pair<ContextPtr, CancelFunc> Derive(const ContextPtr& parent,
                                                  std::optional<Clock::time_point> deadline) {
    ContextPtr ctx = Make(parent, deadline);
    std::weak_ptr<Context> weak = ctx;
    return {std::move(ctx), [weak] {
              if (auto c = weak.lock()) Cancel(*c);
            }};
  }
};

Context::~Context() {
  // Only this context or a descendant links it, and none of them is left:
  // the flag needs no lock to be read.
  if (!linked_) return;
  std::lock_guard<std::mutex> lk(Mu());
  ContextTree::Unlink(this);
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lk(Mu());
  return ContextTree::End(this, Clock::now());
}

// Deadlines never change: no lock.
std::optional<Clock::time_point> Context::Deadline() const { return ContextTree::Deadline(this); }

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
    if (ContextTree::End(this, now)) return true;
    if (now >= until) return false;
    auto wake = until;
    if (auto d = ContextTree::Deadline(this); d && *d < wake) wake = *d;
    ++G().waiters;
    G().cv.wait_until(lk, wake);
    --G().waiters;
  }
}

bool Context::SleepFor(Clock::duration d) const { return !WaitDone(Clock::now() + d); }

unsigned long Context::AddCancelCallback(std::function<void()> fn) const {
  std::unique_lock<std::mutex> lk(Mu());
  if (ContextTree::Canceled(this)) {
    lk.unlock();
    fn();
    return 0;
  }
  Context* self = const_cast<Context*>(this);
  ContextTree::Link(self);
  unsigned long id = G().next_callback_id++;
  self->callbacks_.emplace_back(id, std::move(fn));
  return id;
}

void Context::RemoveCancelCallback(unsigned long id) const {
  // Destroyed after the lock is released: what it holds may own a context.
  std::vector<std::function<void()>> removed;
  std::lock_guard<std::mutex> lk(Mu());
  auto& cbs = const_cast<Context*>(this)->callbacks_;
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
  static const ContextPtr background = ContextTree::Make(nullptr, std::nullopt);
  return background;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  return ContextTree::Derive(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return ContextTree::Derive(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return ContextTree::Derive(parent, Clock::now() + timeout);
}

ScopedContext ScopedTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return ScopedContext(ContextTree::Make(parent, Clock::now() + timeout));
}

void ScopedContext::Cancel() {
  if (!ctx_ || ended_) return;
  ended_ = true;
  // A context that nothing else holds (a derived context holds its parent)
  // and that has no callback ends unobserved: it is let go without the lock.
  // The fence pairs with the release of the last other holder.
  if (ctx_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    if (ContextTree::Unobserved(*ctx_)) {
      ctx_.reset();
      return;
    }
  }
  ContextTree::Cancel(*ctx_);
}

}  // namespace korvex
