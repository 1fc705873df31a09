/*
 * Resolves which router a request may use and runs catalog and usage requests against it.
 * establish first refuses the desktop owner without an eligible session, then discovers the
 * router; if none is found and Start is set it may start one, check the started record against the
 * configured listener, deployment and protocol, and discover again. A discovery result passes only
 * with an accepted classification and values that match the configuration exactly; otherwise its
 * classification is mapped to a coded error. Fetch and FetchUsage establish and then hand the
 * result to Channel, returning the answer with the configured Binding, which Revalidate compares
 * against a binding the caller already holds.
 */
#include "trustedrouter/coordinator.h"

#include <chrono>

#include "routerapi/api_error.h"
#include "routerapi/catalog.h"
#include "trustedrouter/codes.h"

namespace korvex::trustedrouter {

Error IdentityChanged() { return routerapi::CodedError(kModelCatalogStale, "trusted router identity changed"); }
Error ChannelRequestFailed() {
  return routerapi::CodedError(routerapi::kModelDiscoveryFailed, routerapi::kCatalogRequestFailedMessage);
}

namespace {

using namespace std::chrono_literals;
using routerapi::CodedError;

// Limit for establish within FetchUsage, which may include starting the router.
constexpr auto kUsageEstablishTimeout = 20s;

// Only "cli" and "desktop" are accepted owners; any other value, including empty, is not.
bool KnownOwner(std::string_view owner) { return owner == "cli" || owner == "desktop"; }

}  // namespace

// Built from configured values, not discovered ones, so equal configuration always gives an equal
// binding.
Binding Coordinator::binding() const {
  return Binding{Listener.RouterBaseURL, Listener.APIBaseURL, DeploymentID, ProtocolVersion};
}

Result<discovery::Result> Coordinator::establish(const ContextPtr& ctx, std::string_view owner) const {
  // An unset DesktopEligible counts as not eligible, so "desktop" is refused.
  if (owner == "desktop" && !(DesktopEligible && DesktopEligible())) {
    return CodedError("INVALID_PARAMS", "desktop owner requires a verified desktop session");
  }
  discovery::Result r = Discover(ctx);
  if (r.Classification == discovery::kAbsent && Start) {
    // An unset AbsentStartOK permits the start; a set one that returns false refuses it.
    if (AbsentStartOK && !AbsentStartOK()) {
      return CodedError(lifecycle::kCodeRouterStateStale, "router restart requires explicit lifecycle recovery");
    }
    lifecycle::StartOutcome started = Start(ctx, owner);
    // A degraded upstream still counts as started.
    if (started.Err && started.Err->Code != lifecycle::kCodeRouterDegraded) {
      return CodedError(started.Err->Code, "router could not be safely started");
    }
    const state::RouterState& s = started.State;
    // The started record must name a pid of at least 1, a known owner, the configured address,
    // deployment and protocol; otherwise the identity is reported as changed.
    if (s.PID < 1 || !KnownOwner(s.Owner) || s.ListenAddr != Listener.RouterBaseURL || s.DeploymentID != DeploymentID ||
        s.ManagementProtocolVersion != ProtocolVersion) {
      return IdentityChanged();
    }
    // Discovers again so that the started router passes the same checks as one found running.
    r = Discover(ctx);
  }

  const std::string& c = r.Classification;
  const state::RouterState& s = r.State;
  // Exact texts only: a degraded result without a version never passes.
  if ((c == discovery::kDesktopOwned || c == discovery::kExternalCompatible || c == discovery::kDegraded) &&
      KnownOwner(s.Owner) && s.PID > 0 && s.ListenAddr == Listener.RouterBaseURL &&
      r.ListenAddr == Listener.RouterBaseURL && s.DeploymentID == DeploymentID &&
      r.Version.DeploymentID == DeploymentID && s.ManagementProtocolVersion == ProtocolVersion &&
      r.Version.ManagementProtocolVersion == ProtocolVersion) {
    return r;
  }
  if (c == discovery::kStale) return CodedError(lifecycle::kCodeRouterStateStale, "router state is stale");
  if (c == discovery::kAbsent) return CodedError(lifecycle::kCodeRouterNotFound, "router was not found");
  if (c == discovery::kLegacyManaged) {
    return CodedError(lifecycle::kCodeRouterLegacyManaged, "legacy desktop router requires explicit migration");
  }
  if (c == discovery::kUnknownOccupant) return CodedError(lifecycle::kCodePortOccupied, "router port is occupied");
  // Any other classification, or an accepted one with a mismatched value, reports the identity as
  // changed.
  return IdentityChanged();
}

Result<CatalogResult> Coordinator::Fetch(const ContextPtr& ctx, std::string_view owner, const SecretBytes& key) const {
  Result<discovery::Result> established = establish(ctx, owner);
  if (!established.ok()) return established.error();
  Result<std::vector<std::string>> models = Channel.Fetch(ctx, Listener, *established, key);
  if (!models.ok()) return models.error();
  return CatalogResult{std::move(models).value(), binding()};
}

Result<UsageResult> Coordinator::FetchUsage(const ContextPtr& ctx, std::string_view owner,
                                            const routerapi::Period& period, const SecretBytes& key) const {
  // Only establish is held to 20 seconds; the channel's usage request is limited from ctx by its
  // own limits.
  auto [within, release] = WithTimeout(ctx, kUsageEstablishTimeout);
  Result<discovery::Result> established = establish(within, owner);
  release();
  if (!established.ok()) return established.error();
  Result<routerapi::Snapshot> snapshot = Channel.FetchUsage(ctx, Listener, *established, period, key);
  if (!snapshot.ok()) return snapshot.error();
  return UsageResult{std::move(snapshot).value(), binding()};
}

Result<std::vector<std::string>> Coordinator::Revalidate(const ContextPtr& ctx, std::string_view owner,
                                                         const SecretBytes& key, const Binding& given) const {
  // A binding that no longer matches the configuration is refused before any request is made, and
  // the fetched binding is compared again afterwards.
  if (given != binding()) return IdentityChanged();
  Result<CatalogResult> fetched = Fetch(ctx, owner, key);
  if (!fetched.ok()) return fetched.error();
  if (fetched->Binding != given) return IdentityChanged();
  return std::move(fetched->Models);
}

}  // namespace korvex::trustedrouter
