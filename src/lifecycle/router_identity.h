// The process identity a router record names: what the ownership checks and
// the stop compare a live process against.
#pragma once

#include "process/process.h"
#include "state/router_state.h"

namespace korvex::lifecycle {

inline process::Identity RouterIdentity(const state::RouterState& r) {
  return {r.PID, r.ProcessStartedAt, r.ProcessExecutable};
}

}  // namespace korvex::lifecycle
