// Context: cancellation and deadlines passed down a call chain. A context ends
// when it is cancelled, when its deadline passes or when its parent ends; Err
// reports the first of these to happen (by time), which decides between
// "operation timed out" and a cancelled operation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvex {

using Clock = std::chrono::steady_clock;

// Sentinels reported by Context::Err.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Made only by Background and the functions below.
  Context(Key, ContextPtr parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // The earliest deadline along the chain.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without one; zero once passed).
  std::optional<Clock::duration> Remaining() const;

  // Sleeps for d; returns false early when the context ends.
  bool SleepFor(Clock::duration d) const;
  // Waits until the context ends or until the time point; true if it ended.
  bool WaitDone(Clock::time_point until) const;

  // Runs fn once when the context or an ancestor is cancelled explicitly
  // (not when a deadline passes: waiters bound themselves by Deadline()).
  // Runs at once when already cancelled. Returns an id for RemoveCancelCallback.
  unsigned long AddCancelCallback(std::function<void()> fn) const;
  void RemoveCancelCallback(unsigned long id) const;

 private:
  friend struct ContextTree;

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;
  // The rest is guarded by the one lock of all contexts.
  bool canceled_ = false;
  Clock::time_point canceled_at_{};
  std::vector<std::pair<unsigned long, std::function<void()>>> callbacks_;
  // Cancelling walks down to the callbacks through the children's links. A
  // child is linked to its parent only once it or a descendant holds a
  // callback, so that a short-lived context costs no lock to make or free.
  bool linked_ = false;
  Context* first_child_ = nullptr;
  Context* prev_sibling_ = nullptr;
  Context* next_sibling_ = nullptr;
};

ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

// A derived context that its holder ends, at the latest when the holder is
// destroyed: for a call that makes a context for what it calls and ends it on
// its return, with less work than a CancelFunc.
class ScopedContext {
 public:
  ScopedContext(ScopedContext&&) = default;
  ScopedContext& operator=(ScopedContext&&) = delete;
  ~ScopedContext() { Cancel(); }

  // Null after Cancel when nothing else held the context.
  const ContextPtr& get() const { return ctx_; }
  // Cancels the context (later calls do nothing).
  void Cancel();

 private:
  friend ScopedContext ScopedTimeout(const ContextPtr& parent, Clock::duration timeout);
  explicit ScopedContext(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  ContextPtr ctx_;
  bool ended_ = false;
};

ScopedContext ScopedTimeout(const ContextPtr& parent, Clock::duration timeout);

}  // namespace korvex
