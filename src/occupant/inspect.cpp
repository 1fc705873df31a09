#include "occupant/inspect.h"

#include <algorithm>
#include <span>
#include <utility>

#include "occupant/errors.h"

namespace korvex::occupant {

namespace {

// Anything but "not found" from the owner lookup is the holder that cannot
// be named.
Error OwnerFailure(const Error& err) {
  if (err.Is(ErrOccupantNotFound)) return ErrOccupantNotFound;
  return ErrOccupantIdentityUnavailable;
}

// Both families' tables, IPv4 first; a read that fails, or the context's
// end, names no holder.
Result<std::pair<std::string, std::string>> ReadBothTables(const ContextPtr& ctx, const ListenerTableReader& read) {
  Result<std::string> v4 = read(ctx, platform::ListenerFamily::kV4);
  if (!v4.ok() || ctx->Done()) return ErrOccupantIdentityUnavailable;
  Result<std::string> v6 = read(ctx, platform::ListenerFamily::kV6);
  if (!v6.ok() || ctx->Done()) return ErrOccupantIdentityUnavailable;
  return std::make_pair(std::move(*v4), std::move(*v6));
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The socket inode of the one listener on the address. The kernel writes
// /proc/net/tcp a page at a time and may print a row again when sockets
// come and go between two pages: rows with one inode are one socket.
Result<std::uint64_t> ListenerInode(const ContextPtr& ctx, const ListenAddress& want,
                                    const ListenerTableReader& read) {
  KORVEX_ASSIGN_OR_RETURN(auto texts, ReadBothTables(ctx, read));
  Result<std::vector<ListenerRow>> rows = DecodeProcNetTCP(texts.first);
  Result<std::vector<ListenerRow6>> rows6 = DecodeProcNetTCP6(texts.second);
  if (!rows.ok() || !rows6.ok()) return ErrOccupantIdentityUnavailable;
  const std::vector<ListenerRow> mapped = IPv4View(*rows6);
  rows->insert(rows->end(), mapped.begin(), mapped.end());
  std::vector<ListenerRow> distinct;
  for (const ListenerRow& row : *rows) {
    const bool again = row.Owner != 0 && std::any_of(distinct.begin(), distinct.end(), [&row](const ListenerRow& d) {
      return d.Owner == row.Owner && d.Listening == row.Listening && d.LocalAddr == row.LocalAddr &&
             d.LocalPort == row.LocalPort;
    });
    if (!again) distinct.push_back(row);
  }
  Result<std::uint64_t> inode = SelectListenerOwner(distinct, want);
  if (!inode.ok()) return OwnerFailure(inode.error());
  return inode;
}

}  // namespace

Result<std::int64_t> PIDOwnerFromWindowsTable(const ContextPtr& ctx, std::string_view listen,
                                              const ListenerTableReader& read, PortLookup lookup) {
  if (ctx->Done()) return ErrOccupantIdentityUnavailable;
  KORVEX_ASSIGN_OR_RETURN(ListenAddress want, ParseListenAddress(listen, lookup));
  KORVEX_ASSIGN_OR_RETURN(auto tables, ReadBothTables(ctx, read));
  Result<std::uint64_t> owner = SelectTCPListenerOwner(Bytes(tables.first), Bytes(tables.second), want);
  if (!owner.ok()) return OwnerFailure(owner.error());
  if (ctx->Done()) return ErrOccupantIdentityUnavailable;
  return static_cast<std::int64_t>(*owner);
}

Result<std::int64_t> PIDOwnerFromProcNetTCP(
    const ContextPtr& ctx, std::string_view listen, const ListenerTableReader& read,
    const std::function<Result<std::vector<std::int64_t>>(const ContextPtr&, std::uint64_t)>& holders,
    PortLookup lookup) {
  if (ctx->Done()) return ErrOccupantIdentityUnavailable;
  KORVEX_ASSIGN_OR_RETURN(ListenAddress want, ParseListenAddress(listen, lookup));
  // The table and the descriptors are read one after the other: a process
  // that forks while the descriptors are read, or a listener replaced in
  // between, shows no single holder once. A second look settles it; only a
  // holder that still cannot be named is unidentifiable.
  for (int look = 0;; ++look) {
    KORVEX_ASSIGN_OR_RETURN(std::uint64_t inode, ListenerInode(ctx, want, read));
    Result<std::vector<std::int64_t>> pids = holders(ctx, inode);
    if (ctx->Done()) return ErrOccupantIdentityUnavailable;
    if (pids.ok() && pids->size() == 1) return pids->front();
    // Another user's process cannot be looked into without privilege, and a
    // socket shared by several processes names no single holder.
    if (look == 1) return ErrOccupantIdentityUnavailable;
  }
}

Result<Target> InspectTarget(const ContextPtr& ctx, std::string_view listen, const InspectSteps& steps) {
  if (ctx->Done()) return ErrOccupantIdentityUnavailable;
  Result<std::int64_t> pid = steps.PIDOwner(ctx, listen);
  if (!pid.ok()) return pid.error();
  if (ctx->Done()) return ErrOccupantIdentityUnavailable;

  Target t;
  t.Mode = kModePIDOnly;
  t.PID = *pid;
  t.ListenAddr = std::string(listen);

  Result<ServiceSet> services = steps.Services(t.PID);
  if (ctx->Done()) return ErrOccupantIdentityUnavailable;
  if (!services.ok()) {
    t.BlockReason = kReasonIdentityUnavailable;
    return t;
  }
  if (!services->Names.empty()) {
    t.Supervisor = NormalizeSupervisorIdentifiers(services->Kind, services->Scope, services->Names);
    t.BlockReason = kReasonServiceManaged;
    return t;
  }

  Result<bool> services_session = steps.ServicesSession(t.PID);
  if (ctx->Done()) return ErrOccupantIdentityUnavailable;
  if (!services_session.ok() || *services_session) {
    t.BlockReason = kReasonIdentityUnavailable;
    return t;
  }

  // Without both users established the holder may be another user's, so it
  // is treated as one: nothing is terminated on a guess.
  Result<std::string> user = steps.ProcessUser(t.PID);
  if (ctx->Done()) return ErrOccupantIdentityUnavailable;
  Result<std::string> current = Error::New("not read");
  if (user.ok() && !user->empty()) {
    current = steps.CurrentUser();
    if (ctx->Done()) return ErrOccupantIdentityUnavailable;
  }
  if (!user.ok() || user->empty() || !current.ok() || current->empty() || *user != *current) {
    t.BlockReason = kReasonDifferentUser;
    return t;
  }

  Result<process::Identity> identity = steps.Inspect(t.PID);
  if (ctx->Done()) return ErrOccupantIdentityUnavailable;
  if (identity.ok() && identity->PID == t.PID && !identity->StartedAt.empty() && !identity->Executable.empty()) {
    t.Mode = kModeVerified;
    t.Identity = Identity{t.ListenAddr, kNetworkTCP4, SocketID(t.ListenAddr, t.PID), *identity, *user};
  }

  Error preflight = steps.Preflight(t.PID);
  if (ctx->Done()) return ErrOccupantIdentityUnavailable;
  if (preflight) {
    t.BlockReason = MapProcessError(preflight).Is(ErrOccupantPermissionDenied) ? kReasonInsufficientPrivilege
                                                                               : kReasonIdentityUnavailable;
  }
  return t;
}

}  // namespace korvex::occupant
