// Construction of the Agent service with the recovery of a transaction
// that a crash left behind, before the manager serves anything.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/core/service.h"
#include "agent/modelconfig/config.h"
#include "base/error.h"

namespace korvex::agent {

struct NewServiceResult {
  // Absent when the service cannot be made at all.
  std::unique_ptr<Service> service;
  // With a service: its writes are disabled (the operation lock stayed
  // taken, or recovery could not prove restoration). Without: why none.
  Error error;
};

// INVALID_PARAMS "Agent transaction state directory is required" and
// MODEL_CONFIG_INVALID "Agent model preset is invalid" give no service. The
// operation lock is waited for up to 5 seconds; when it is not had, the
// service comes with the lock's failure and the journal is not examined.
// A journal that cannot be recovered is kept and the service comes with
// ROLLBACK_FAILED "Agent transaction recovery could not prove restoration".
NewServiceResult NewService(const std::string& state_dir, DetectorSettings detector,
                            const std::optional<modelconfig::Config>& preset, bool simplify);

}  // namespace korvex::agent
