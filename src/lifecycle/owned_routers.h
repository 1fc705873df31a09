// The routers this manager process launched or took over as its own (a
// reclaim, a migration, an adoption), for as long as each one's identity
// still validates. The state files can vanish under a running manager (a
// removed data folder); this set cannot, so the occupant protections can
// still tell the manager's own router from a foreign holder of the port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "process/process.h"

namespace korvex::lifecycle {

class OwnedRouters {
 public:
  // Validation of a router against its own executable.
  using ValidateFn = std::function<process::Validation(const process::Identity&, std::string_view expected)>;

  // Far more than can run at once: the routers share one address.
  static constexpr std::size_t kCapacity = 16;

  explicit OwnedRouters(ValidateFn validate);

  // Ignores an incomplete identity. When the set is full, entries that no
  // longer validate go first, then the oldest.
  void Add(const process::Identity& identity);
  // Whether identity names the same process as an entry that still
  // validates. Entries found gone or replaced are dropped.
  bool Holds(const process::Identity& identity) const;
  // Whether pid is the PID of an entry that still validates, so the live
  // process of that PID is that router.
  bool HoldsPID(std::int64_t pid) const;

 private:
  // Drops the entries found gone or replaced; the rest, under mu_. One that
  // cannot be examined just now stays and counts: nothing shows it is
  // another process.
  std::vector<process::Identity> liveLocked() const;

  const ValidateFn validate_;
  mutable std::mutex mu_;
  mutable std::vector<process::Identity> entries_;  // oldest first
};

}  // namespace korvex::lifecycle
