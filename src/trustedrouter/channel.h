// The pinned channel: one TCP connection to the router's authority, dialled
// once, on which "/version" must first prove that the process behind it is
// the recorded, genuine router; only then does the API request go out on
// that same connection. Nothing is ever dialled a second time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "discovery/discovery.h"
#include "httpclient/client.h"
#include "platform/listener_owner.h"
#include "process/process.h"
#include "routerapi/usage.h"
#include "trustedrouter/listener.h"

namespace korvex::trustedrouter {

// A second dial, or one for another network or address.
extern const Error ErrCannotRedial;  // "trusted router connection cannot redial"
using ValidateProcessFunc =
    std::function<process::Validation(const process::Identity& recorded, std::string_view expected)>;
// Who holds the accepting end of the connection whose ends are peer and
// local (see platform::AcceptingEndOwnedBy).
using AcceptingEndOwnerFunc = std::function<Result<platform::ListenerOwnership>(
    std::string_view peer, std::string_view local, std::int64_t pid)>;

// Settings of the pinned channel; an absent operation means its default.
struct Channel {
  bool Simplify = false;
  // Default: TCP with a 5-second connect time-out.
  httpclient::Dialer DialContext;
  // Default: process::Validate.
  ValidateProcessFunc ValidateProcess;
  // Who accepted the dialled connection; default
  // platform::AcceptingEndOwnedBy.
  AcceptingEndOwnerFunc AcceptingEndOwner;

  // The catalog over a freshly bound connection, under ctx (bind) and the
  // catalog client's 15 s. Errors are coded (routerapi::CodeOf).
  Result<std::vector<std::string>> Fetch(const ContextPtr& ctx, const Listener& listener,
                                         const discovery::Result& established, const SecretBytes& key) const;
  // The usage over a freshly bound connection: bind under 15 s, the usage
  // request under 25 s, both derived from ctx.
  Result<routerapi::Snapshot> FetchUsage(const ContextPtr& ctx, const Listener& listener,
                                         const discovery::Result& established, const routerapi::Period& period,
                                         const SecretBytes& key) const;

  // Dials the listener's authority once and proves the router's identity
  // on it with "/version": MODEL_DISCOVERY_FAILED when the request cannot
  // be made, is not answered 200 or answers more than 65,536 bytes;
  // MODEL_CATALOG_STALE when the answer does not decode or does not name the
  // established router, or when the system names another process than the
  // recorded router as the one that accepted this very connection (asked
  // once the answer is in, when the peer has certainly accepted it). The
  // returned connection holds the one verified connection; the caller
  // closes it.
  Result<std::shared_ptr<httpclient::Connection>> bind(const ContextPtr& ctx, const Listener& listener,
                                                       const discovery::Result& established) const;
};

}  // namespace korvex::trustedrouter
