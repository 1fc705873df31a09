// The trusted router coordinator: everything the manager asks of the
// router's API goes through here. It establishes that the router on the
// configured address is the one this manager trusts (recognised by
// discovery from a state file and its "/version"; an absent router may be
// started through the lifecycle manager), then runs the request over a
// pinned channel. Results carry the Binding of the router they came from.
//
// A plain record: no lock, no cache, no task; its fields are set once.
// Every error is coded (routerapi::CodeOf) with the fixed message as its
// text, ready to be answered to a client unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "discovery/discovery.h"
#include "lifecycle/manager.h"
#include "routerapi/usage.h"
#include "trustedrouter/channel.h"
#include "trustedrouter/listener.h"

namespace korvex::trustedrouter {

// The identity of the router a result came from.
struct Binding {
  std::string RouterBaseURL;
  std::string APIBaseURL;
  std::string DeploymentID;
  std::string ProtocolVersion;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct CatalogResult {
  std::vector<std::string> Models;  // sorted, distinct
  trustedrouter::Binding Binding;
};

struct UsageResult {
  routerapi::Snapshot Snapshot;
  trustedrouter::Binding Binding;
};

// What the application calls; the agent and usage handlers hold this.
class Service {
 public:
  virtual ~Service() = default;
  // The router's model list for the key.
  virtual Result<CatalogResult> Fetch(const ContextPtr& ctx, std::string_view owner, const SecretBytes& key) const = 0;
  // The key's usage over a normalised period.
  virtual Result<UsageResult> FetchUsage(const ContextPtr& ctx, std::string_view owner, const routerapi::Period& period,
                                         const SecretBytes& key) const = 0;
  // Confirms that the router of binding still serves and returns its
  // current model list: MODEL_CATALOG_STALE "trusted router identity
  // changed" without any request when binding is not this router's.
  virtual Result<std::vector<std::string>> Revalidate(const ContextPtr& ctx, std::string_view owner,
                                                      const SecretBytes& key, const Binding& binding) const = 0;
};

using DiscoverFunc = std::function<discovery::Result(const ContextPtr& ctx)>;
// Start of the lifecycle manager.
using StartFunc = std::function<lifecycle::StartOutcome(const ContextPtr& ctx, std::string_view owner)>;

class Coordinator final : public Service {
 public:
  trustedrouter::Listener Listener;
  std::string DeploymentID;
  std::string ProtocolVersion;
  // Discovery without the health check.
  DiscoverFunc Discover;
  StartFunc Start;
  trustedrouter::Channel Channel;
  // Whether the manager serves a verified desktop session; absent: no.
  std::function<bool()> DesktopEligible;
  // Whether an absent router may be started now; absent: yes.
  std::function<bool()> AbsentStartOK;

  Result<CatalogResult> Fetch(const ContextPtr& ctx, std::string_view owner, const SecretBytes& key) const override;
  Result<UsageResult> FetchUsage(const ContextPtr& ctx, std::string_view owner, const routerapi::Period& period,
                                 const SecretBytes& key) const override;
  Result<std::vector<std::string>> Revalidate(const ContextPtr& ctx, std::string_view owner, const SecretBytes& key,
                                              const Binding& binding) const override;

  // The listener's two URLs with this build's deployment and protocol.
  trustedrouter::Binding binding() const;
  // The discovery result of the router to talk to (after starting an absent
  // one where allowed), or the refusal.
  Result<discovery::Result> establish(const ContextPtr& ctx, std::string_view owner) const;
};

}  // namespace korvex::trustedrouter
