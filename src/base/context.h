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
 public:
  struct Node;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}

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

  const std::shared_ptr<Node>& node() const { return node_; }

 private:
  std::shared_ptr<Node> node_;
};

ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

}  // namespace korvex
