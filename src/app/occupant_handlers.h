// The two occupant methods: router.inspect_occupant names the process that
// holds the router's port and the recovery that is possible;
// router.force_terminate_occupant terminates it against the one-use
// confirmation token of that inspection. Every decision is the occupant
// service's; these check parameters, copy records and map its failure kinds
// to fixed codes and messages.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "occupant/service.h"
#include "protocol/records.h"
#include "protocol/server.h"

namespace korvex::app {

// What the occupant methods need of the occupant service (a fake in tests).
class OccupantService {
 public:
  virtual ~OccupantService() = default;
  virtual Result<occupant::Inspection> Inspect(const ContextPtr& ctx) = 0;
  virtual Result<occupant::TerminationResult> ForceTerminate(const ContextPtr& ctx, std::string_view token) = 0;
};

// The recovery service behind the interface.
class RecoveryOccupantService : public OccupantService {
 public:
  explicit RecoveryOccupantService(std::shared_ptr<occupant::Service> service) : service_(std::move(service)) {}
  Result<occupant::Inspection> Inspect(const ContextPtr& ctx) override { return service_->Inspect(ctx); }
  Result<occupant::TerminationResult> ForceTerminate(const ContextPtr& ctx, std::string_view token) override {
    return service_->ForceTerminate(ctx, token);
  }

 private:
  std::shared_ptr<occupant::Service> service_;
};

inline constexpr const char* kMethodRouterInspectOccupant = "router.inspect_occupant";
inline constexpr const char* kMethodRouterForceTerminateOccupant = "router.force_terminate_occupant";

// The failure kinds in table order, the first found anywhere in the error's
// chain deciding; any other error is OCCUPANT_IDENTITY_UNAVAILABLE.
protocol::Error mapOccupantError(const Error& err);

class OccupantHandlers {
 public:
  // A null service answers every call as an unavailable identity.
  explicit OccupantHandlers(std::shared_ptr<OccupantService> service) : service_(std::move(service)) {}

  protocol::Reply routerInspectOccupant(const ContextPtr& ctx, std::string_view params);
  protocol::Reply routerForceTerminateOccupant(const ContextPtr& ctx, std::string_view params);

  // Adds both methods to the table, bound to the shared object.
  static void Register(const std::shared_ptr<OccupantHandlers>& handlers, protocol::HandlerTable& table);

 private:
  std::shared_ptr<OccupantService> service_;
};

}  // namespace korvex::app
