/*
 * Keeps a mutex-guarded, oldest-first list of router identities and prunes it lazily. Each query
 * first re-validates every entry through the injected validator, drops those shown gone or
 * replaced, and then answers from what remains. Add prunes only when the list is full.
 */
#include "lifecycle/owned_routers.h"

#include <algorithm>
#include <utility>

namespace korvex::lifecycle {

OwnedRouters::OwnedRouters(ValidateFn validate) : validate_(std::move(validate)) {}

std::vector<process::Identity> OwnedRouters::liveLocked() const {
  // An entry goes only when absent, or stale with no error. A stale result that carries an error
  // means the process could not be examined, so the entry stays.
  std::erase_if(entries_, [this](const process::Identity& id) {
    const process::Validation v = validate_(id, id.Executable);
    return v.status == process::Status::kAbsent || (v.status == process::Status::kStale && !v.error);
  });
  return entries_;
}

void OwnedRouters::Add(const process::Identity& identity) {
  if (!identity.Complete()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(entries_.begin(), entries_.end(), identity) != entries_.end()) return;
  if (entries_.size() >= kCapacity) (void)liveLocked();
  // The oldest entry is evicted only if pruning freed nothing, for example when all 16 entries
  // still validate.
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back(identity);
}

bool OwnedRouters::Holds(const process::Identity& identity) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const process::Identity& own : liveLocked()) {
    Result<bool> same = process::SameIdentity(own, identity);
    if (same.ok() && *same) return true;
  }
  return false;
}

bool OwnedRouters::HoldsPID(std::int64_t pid) const {
  if (pid <= 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  for (const process::Identity& own : liveLocked()) {
    if (own.PID == pid) return true;
  }
  return false;
}

}  // namespace korvex::lifecycle
