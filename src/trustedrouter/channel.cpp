/*
 * Binds a single HTTP connection to the recorded router and proves on it, with "/version", who
 * answers before any API request carries the key. bind wraps the dialer so that it dials once,
 * only over TCP to the listener's authority, and records both ends of that connection; after a 200
 * answer it asks the system which process accepted the connection, decodes the version, compares
 * it with both the saved state and the established discovery result, and validates the recorded
 * process. Fetch and FetchUsage reuse the returned connection for the catalog or usage request.
 * CloseOnExit closes the connection on every return unless bind disarms it for its caller.
 */
#include "trustedrouter/channel.h"

#include <chrono>
#include <mutex>

#include "json/decode.h"
#include "routerapi/api_error.h"
#include "routerapi/catalog.h"
#include "trustedrouter/codes.h"

namespace korvex::trustedrouter {

const Error ErrCannotRedial = Error::New("trusted router connection cannot redial");

namespace {

using namespace std::chrono_literals;

// Time limits: connect, the "/version" request, the catalog client, bind within FetchUsage, and
// the usage request.
constexpr auto kDialTimeout = 5s;
constexpr auto kVersionTimeout = 15s;
constexpr auto kCatalogTimeout = 15s;
constexpr auto kUsageBindTimeout = 15s;
constexpr auto kUsageTimeout = 25s;
// Passed to the connection as its body limit; a larger "/version" answer makes the request fail,
// while exactly 65,536 bytes is accepted.
constexpr std::size_t kMaxVersionBytes = 65536;

// Closes the channel's connection on every way out.
struct CloseOnExit {
  std::shared_ptr<httpclient::Connection> conn;
  // Resetting conn before destruction disarms the close, which is how bind hands the connection
  // over.
  ~CloseOnExit() {
    if (conn) conn->CloseIdle();
  }
};

}  // namespace

Result<std::shared_ptr<httpclient::Connection>> Channel::bind(const ContextPtr& ctx, const Listener& listener,
                                                              const discovery::Result& established) const {
  const state::RouterState& st = established.State;
  // The one dial, and the two ends of the connection it made.
  struct Guard {
    std::mutex mu;
    bool used = false;
    std::string peer, local;
  };
  auto guard = std::make_shared<Guard>();
  // Without an injected dialer, a plain TCP dialer with the 5-second connect limit.
  httpclient::Dialer dial = DialContext ? DialContext : httpclient::TCPDialer(kDialTimeout);
  httpclient::Options options;
  options.max_body_bytes = kMaxVersionBytes;
  options.idle_timeout = 5s;
  options.dialer = [guard, dial, authority = listener.Authority](
                       const ContextPtr& c, std::string_view network,
                       std::string_view address) -> Result<std::unique_ptr<platform::Conn>> {
    std::lock_guard<std::mutex> lk(guard->mu);
    // A second dial, another network, or any address other than the authority is refused before
    // dial is called, so a redial attempt never reaches the network.
    if (guard->used || network != "tcp" || address != authority) return ErrCannotRedial;
    guard->used = true;
    auto conn = dial(c, network, address);
    if (!conn.ok()) return conn.error();
    // Both ends are kept for the accepting-process check made after the answer arrives.
    guard->peer = (*conn)->RemoteAddress();
    guard->local = (*conn)->LocalAddress();
    return conn;
  };
  auto conn = std::make_shared<httpclient::Connection>(listener.Authority, std::move(options));
  CloseOnExit closer{conn};

  // The version request gets its own 15-second limit derived from ctx; cancel releases it as soon
  // as the answer is in.
  auto [run, cancel] = WithTimeout(ctx, kVersionTimeout);
  httpclient::Request req;
  req.url = listener.RouterBaseURL + "/version";
  Result<httpclient::Response> resp = conn->Do(run, req);
  cancel();
  // Transport errors, an oversized body and any status other than 200 all become
  // MODEL_DISCOVERY_FAILED.
  if (!resp.ok() || resp->status != 200) return ChannelRequestFailed();
  // Another process may share the router's port and accept some of its
  // connections: where the system can tell who accepted this one, it must
  // be the recorded router itself.
  AcceptingEndOwnerFunc owner = AcceptingEndOwner ? AcceptingEndOwner : platform::AcceptingEndOwnedBy;
  std::string peer, local;
  {
    std::lock_guard<std::mutex> lk(guard->mu);
    peer = guard->peer;
    local = guard->local;
  }
  Result<platform::ListenerOwnership> held = owner(peer, local, st.PID);
  // Only a definite "not owned" refuses; an error or kUnknown from the lookup leaves the decision
  // to the checks below.
  if (held.ok() && *held == platform::ListenerOwnership::kNotOwned) return IdentityChanged();

  discovery::VersionInfo v;
  // A non-null error from the lenient decode, such as a quoted or fractional pid or a second
  // value, is treated as another router.
  if (json::DecodeLenient(resp->body, &v)) return IdentityChanged();
  ValidateProcessFunc validate = ValidateProcess ? ValidateProcess : process::Validate;
  // The pid must be positive and equal the recorded one; deployment and protocol must match both
  // the saved state and the version seen during discovery.
  const bool proved = v.PID > 0 && v.PID == st.PID && v.DeploymentID == st.DeploymentID &&
                      v.DeploymentID == established.Version.DeploymentID &&
                      v.ManagementProtocolVersion == st.ManagementProtocolVersion &&
                      v.ManagementProtocolVersion == established.Version.ManagementProtocolVersion;
  if (!proved) return IdentityChanged();
  // Checks the recorded pid, start time and executable against BinaryPath; any error or a status
  // other than kGenuine refuses.
  process::Validation val = validate(process::Identity{st.PID, st.ProcessStartedAt, st.ProcessExecutable}, st.BinaryPath);
  if (val.error || val.status != process::Status::kGenuine) return IdentityChanged();
  // Disarms the closer so the verified connection outlives this call.
  closer.conn.reset();
  return conn;
}

Result<std::vector<std::string>> Channel::Fetch(const ContextPtr& ctx, const Listener& listener,
                                                const discovery::Result& established, const SecretBytes& key) const {
  // The catalog bind runs under ctx itself, with no extra limit beyond the 15-second version
  // request.
  auto conn = bind(ctx, listener, established);
  if (!conn.ok()) return conn.error();
  // Closes the connection once the catalog request returns, whether it succeeded or not.
  CloseOnExit closer{*conn};
  routerapi::CatalogClient client(*conn, kCatalogTimeout, Simplify);
  return client.Fetch(ctx, listener.APIBaseURL + "/models", key);
}

Result<routerapi::Snapshot> Channel::FetchUsage(const ContextPtr& ctx, const Listener& listener,
                                                const discovery::Result& established,
                                                const routerapi::Period& period, const SecretBytes& key) const {
  // Binding is capped at 15 seconds; release frees that limit before the usage request starts.
  auto [bind_ctx, release] = WithTimeout(ctx, kUsageBindTimeout);
  auto conn = bind(bind_ctx, listener, established);
  release();
  if (!conn.ok()) return conn.error();
  CloseOnExit closer{*conn};
  // The 25-second usage limit is derived from ctx, not from bind_ctx, so time spent binding is not
  // taken from it.
  auto [run, cancel] = WithTimeout(ctx, kUsageTimeout);
  routerapi::UsageClient client(*conn, kUsageTimeout);
  Result<routerapi::Snapshot> snapshot = client.Fetch(run, listener.APIBaseURL + "/usage", period, key);
  cancel();
  return snapshot;
}

}  // namespace korvex::trustedrouter
