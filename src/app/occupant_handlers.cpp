/*
 * Turns the two occupant methods' JSON parameters into calls on an OccupantService, and turns its
 * results into protocol replies. Each handler decodes its parameters first, so a malformed request
 * never reaches the service. A null service then yields the unavailable-identity error. Service
 * failures pass through mapOccupantError, which reduces them to one of nine fixed codes and
 * messages, so the error's own text never reaches the caller. Register binds both handlers into a
 * HandlerTable by method name, and every entry shares the same handlers object.
 */
#include "app/occupant_handlers.h"

#include <array>
#include <utility>

#include "base/rfc3339.h"
#include "base/secret_bytes.h"
#include "base/unicode.h"
#include "occupant/errors.h"

namespace korvex::app {

// Returns the first row, in table order, whose kind err.Is finds. A chain holding both
// OccupantChanged and OccupantProtected therefore gets OCCUPANT_CHANGED, the earlier row. The
// reply always carries the row's fixed strings, never the error's message.
protocol::Error mapOccupantError(const Error& err) {
  struct Entry {
    const Error* kind;
    const char* code;
    const char* message;
  };
  // Row order is the priority order, so reordering rows changes the code that a joined error maps
  // to.
  static const std::array<Entry, 9> kTable = {{
      {&occupant::ErrOccupantNotFound, "OCCUPANT_NOT_FOUND", "port occupant was not found"},
      {&occupant::ErrOccupantNotOwned, "OCCUPANT_NOT_OWNED", "port occupant belongs to another user"},
      {&occupant::ErrOccupantIdentityUnavailable, "OCCUPANT_IDENTITY_UNAVAILABLE",
       "port occupant identity is unavailable"},
      {&occupant::ErrOccupantChanged, "OCCUPANT_CHANGED", "port occupant changed"},
      {&occupant::ErrOccupantProtected, "OCCUPANT_PROTECTED", "port occupant is protected"},
      {&occupant::ErrOccupantPermissionDenied, "OCCUPANT_PERMISSION_DENIED",
       "permission to terminate port occupant was denied"},
      {&occupant::ErrOccupantTerminationFailed, "OCCUPANT_TERMINATION_FAILED", "port occupant could not be terminated"},
      {&occupant::ErrPortReleaseTimeout, "PORT_RELEASE_TIMEOUT", "router port was not released"},
      {&occupant::ErrConfirmationExpired, "CONFIRMATION_EXPIRED", "occupant confirmation expired"},
  }};
  for (const Entry& e : kTable) {
    if (err.Is(*e.kind)) return protocol::Error{e.code, e.message, std::nullopt};
  }
  // The fallback for any error outside the table, such as a deadline or a plain error, and the
  // same answer the null-service paths give.
  return protocol::Error{"OCCUPANT_IDENTITY_UNAVAILABLE", "port occupant identity is unavailable", std::nullopt};
}

protocol::Reply OccupantHandlers::routerInspectOccupant(const ContextPtr& ctx, std::string_view params) {
  protocol::EmptyParams none;
  // Only empty parameters pass. The tests show {} and null accepted, and {"a":1} rejected before
  // Inspect is ever called.
  if (auto bad = protocol::DecodeParams(params, none)) return *bad;
  if (!service_) return mapOccupantError(occupant::ErrOccupantIdentityUnavailable);
  Result<occupant::Inspection> got = service_->Inspect(ctx);
  if (!got.ok()) return mapOccupantError(got.error());
  const occupant::Inspection& in = *got;
  protocol::RouterOccupantInspectionResult out;
  out.pid = in.PID;
  out.verification_mode = in.VerificationMode;
  out.process_name = in.ProcessName;
  out.executable = in.Executable;
  out.listen_addr = in.ListenAddr;
  out.recovery = protocol::RouterOccupantRecovery{in.Recovery.Action, in.Recovery.Reason};
  // Without a supervisor the field stays unset, and the tests show it then absent from the reply.
  if (in.Supervisor) {
    out.supervisor = protocol::RouterOccupantSupervisor{in.Supervisor->Kind, in.Supervisor->Scope,
                                                        in.Supervisor->Identifiers};
  }
  out.confirmation_token = in.ConfirmationToken;
  // Formatted with sub-second precision and trailing zeros dropped: 120 microseconds past a whole
  // second is written as .00012 in the tests.
  if (in.ExpiresAt) out.expires_at = rfc3339::FormatNano(*in.ExpiresAt);
  return protocol::Reply::Ok(std::move(out));
}

protocol::Reply OccupantHandlers::routerForceTerminateOccupant(const ContextPtr& ctx, std::string_view params) {
  protocol::RouterForceTerminateOccupantParams p;
  if (auto bad = protocol::DecodeParams(params, p)) return *bad;
  // Rejects an empty token and one of only white space, including U+3000 per the tests, as invalid
  // params before the null-service check or any service call.
  if (unicode::TrimSpace(p.confirmation_token).empty()) {
    // Each return path wipes the decoded token before leaving, including the early ones.
    SecureZero(p.confirmation_token);
    return protocol::Error{protocol::kInvalidParams, "confirmation_token is required", std::nullopt};
  }
  if (!service_) {
    SecureZero(p.confirmation_token);
    return mapOccupantError(occupant::ErrOccupantIdentityUnavailable);
  }
  // Passed as received: a token with surrounding spaces is not the token.
  Result<occupant::TerminationResult> done = service_->ForceTerminate(ctx, p.confirmation_token);
  // Wiped as soon as the service returns, so the token does not stay in p while the result is
  // mapped.
  SecureZero(p.confirmation_token);
  if (!done.ok()) return mapOccupantError(done.error());
  return protocol::Reply::Ok(protocol::RouterOccupantTerminationResult{done->Termination, done->PortState});
}

// Each closure holds its own copy of the shared_ptr, keeping the handlers object alive as long as
// any table entry. op is a pointer to member, applied to that object at call time.
void OccupantHandlers::Register(const std::shared_ptr<OccupantHandlers>& handlers, protocol::HandlerTable& table) {
  using Op = protocol::Reply (OccupantHandlers::*)(const ContextPtr&, std::string_view);
  auto bind = [&handlers](Op op) -> protocol::Handler {
    return [handlers, op](const ContextPtr& ctx, std::string_view params) { return ((*handlers).*op)(ctx, params); };
  };
  table[kMethodRouterInspectOccupant] = bind(&OccupantHandlers::routerInspectOccupant);
  table[kMethodRouterForceTerminateOccupant] = bind(&OccupantHandlers::routerForceTerminateOccupant);
}

}  // namespace korvex::app
