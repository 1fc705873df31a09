// What the application needs of the lifecycle manager, as a narrow
// interface so the application stands without it (tests use a fake).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "lifecycle/lifecycle_error.h"
#include "protocol/records.h"

namespace korvex::app {

// A lifecycle failure as the application sees it: a protocol error code,
// its fixed message and the cause (never shown to a client).
struct LifecycleError {
  protocol::ErrorCode code;
  std::string message;
  korvex::Error cause;
};

inline constexpr const char* kRouterNotFound = lifecycle::kCodeRouterNotFound;

class LifecycleService {
 public:
  virtual ~LifecycleService() = default;

  // Watches the desktop parent until ctx ends (returns no error) or the
  // parent is no longer the genuine process; then stops the desktop router
  // and returns the stop's failure (ROUTER_NOT_FOUND when none is
  // recorded) or none.
  virtual std::optional<LifecycleError> MonitorParent(const ContextPtr& ctx) = 0;

  // Stops the router this manager's owner may stop.
  virtual std::optional<LifecycleError> Stop(const ContextPtr& ctx) = 0;
};

}  // namespace korvex::app
