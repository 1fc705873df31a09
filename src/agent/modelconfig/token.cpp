/*
 * Signs and verifies authenticated tokens for three kinds of claims: catalog, revision plan and
 * cleanup revision. Signing first normalizes the claims, fills defaults and the signer's key
 * generation, and applies the claim rules. It then renders the claims as a canonical JSON record
 * and emits base64url(payload) "." base64url(HMAC-SHA-256 tag), under a key derived from the
 * master key for each token kind. Verification checks the tag in constant time and decodes the
 * payload with the strict reader into records. It then re-canonicalises the decoded record,
 * requires it to equal the payload byte for byte, and reapplies the rules and the generation
 * check. RevisionMAC derives a further key for each purpose to tag file contents.
 */
#include "agent/modelconfig/token.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "agent/modelconfig/canonical.h"
#include "agent/modelconfig/config.h"
#include "agent/modelconfig/reader.h"
#include "agent/modelconfig/token_labels.h"
#include "agent/modelconfig/value.h"
#include "base/base64.h"
#include "base/unicode.h"
#include "platform/crypto.h"

namespace korvex::modelconfig {
namespace {

// ---- JSON forms ----

Value Str(const std::string& s) { return Value::String(s); }

// With null_when_empty, an empty list is written as null. ReadStringList reads null back as an
// empty list, so the record round-trips.
Value StringList(const std::vector<std::string>& list, bool null_when_empty) {
  if (list.empty() && null_when_empty) return Value();
  Array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.push_back(Value::String(s));
  return Value(std::move(a));
}

// Zero size, zero mode and an empty digest are left out rather than written. ReadState leaves
// missing members untouched, so re-canonicalising the decoded state gives the same bytes.
Value StateJson(const RevisionState& s) {
  Object o;
  o.emplace("exists", Value::Bool(s.exists));
  if (s.size != 0) o.emplace("size", Value::Int(s.size));
  if (s.mode != 0) o.emplace("mode", Value::Int(s.mode));
  if (!s.digest.empty()) o.emplace("digest", Str(s.digest));
  return Value(std::move(o));
}

Value CatalogJson(const CatalogClaims& c) {
  Object o;
  o.emplace("version", Value::Int(c.version));
  o.emplace("models", StringList(c.models, false));
  o.emplace("agents", StringList(c.agents, false));
  o.emplace("owner", Str(c.owner));
  o.emplace("router_base_url", Str(c.router_base_url));
  o.emplace("deployment_id", Str(c.deployment_id));
  o.emplace("protocol_version", Str(c.protocol_version));
  // Written only when true; a false value is left out.
  if (c.simplify) o.emplace("simplify", Value::Bool(true));
  o.emplace("canonicalization", Str(c.canonicalization));
  o.emplace("key_generation", Str(c.key_generation));
  return Value(std::move(o));
}

Result<Value> RevisionJson(const RevisionClaims& c) {
  Object o;
  o.emplace("version", Value::Int(c.version));
  Array plans;
  for (const RevisionAgent& p : c.agent_plans) {
    Object po;
    po.emplace("agent", Str(p.agent));
    po.emplace("mode", Str(p.mode));
    plans.push_back(Value(std::move(po)));
  }
  o.emplace("agent_plans", Value(std::move(plans)));
  // canonical_config is held as text but embedded as a parsed value, so the record nests real
  // JSON. Text that does not decode fails the whole record.
  KORVEX_ASSIGN_OR_RETURN(Value config, DecodeValue(c.canonical_config));
  o.emplace("canonical_config", std::move(config));
  o.emplace("catalog_identity", Str(c.catalog_identity));
  o.emplace("sidecar_revision", StateJson(c.sidecar_revision));
  o.emplace("router_base_url", Str(c.router_base_url));
  o.emplace("deployment_id", Str(c.deployment_id));
  o.emplace("protocol_version", Str(c.protocol_version));
  o.emplace("canonicalization", Str(c.canonicalization));
  o.emplace("key_generation", Str(c.key_generation));
  o.emplace("managed_drift", Value::Bool(c.managed_drift));
  o.emplace("requires_codex_auth_approval", Value::Bool(c.requires_codex_auth_approval));
  o.emplace("drifted_agents", StringList(c.drifted_agents, false));
  Array files;
  for (const RevisionFile& f : c.files) {
    Object fo;
    fo.emplace("agent", Str(f.agent));
    fo.emplace("role", Str(f.role));
    fo.emplace("format", Str(f.format));
    fo.emplace("source_path", Str(f.source_path));
    fo.emplace("target_path", Str(f.target_path));
    fo.emplace("operation", Str(f.operation));
    fo.emplace("backup_required", Value::Bool(f.backup_required));
    if (!f.backup_source.empty()) fo.emplace("backup_source", Str(f.backup_source));
    fo.emplace("source_revision", StateJson(f.source_revision));
    fo.emplace("target_revision", StateJson(f.target_revision));
    if (f.companion_exists) fo.emplace("companion_exists", Value::Bool(true));
    files.push_back(Value(std::move(fo)));
  }
  o.emplace("files", Value(std::move(files)));
  return Value(std::move(o));
}

Value CleanupClaimsJson(const CleanupRevisionClaims& c) {
  Object o;
  o.emplace("agent", Str(c.agent));
  // A cleanup with no files writes null, which DecodeEnvelope reads back as an empty list.
  if (c.files.empty()) {
    o.emplace("files", Value());
  } else {
    Array files;
    for (const CleanupRevisionFile& f : c.files) {
      Object fo;
      fo.emplace("role", Str(f.role));
      fo.emplace("source_path", Str(f.source_path));
      fo.emplace("target_path", Str(f.target_path));
      fo.emplace("operation", Str(f.operation));
      fo.emplace("backup_required", Value::Bool(f.backup_required));
      if (!f.backup_source.empty()) fo.emplace("backup_source", Str(f.backup_source));
      fo.emplace("source_revision", StateJson(f.source_revision));
      fo.emplace("target_revision", StateJson(f.target_revision));
      // Empty removed_paths are written as null.
      fo.emplace("removed_paths", StringList(f.removed_paths, true));
      files.push_back(Value(std::move(fo)));
    }
    o.emplace("files", Value(std::move(files)));
  }
  o.emplace("state_operation", Str(c.state_operation));
  o.emplace("state_revision", StateJson(c.state_revision));
  o.emplace("managed_config_drift", Value::Bool(c.managed_config_drift));
  return Value(std::move(o));
}

// The signed record of a cleanup token: the claims are nested under "claims", beside the version,
// canonicalization and key generation.
struct CleanupEnvelope {
  std::int64_t version = 0;
  std::string canonicalization;
  std::string key_generation;
  CleanupRevisionClaims claims;
};

Value EnvelopeJson(const CleanupEnvelope& e) {
  Object o;
  o.emplace("version", Value::Int(e.version));
  o.emplace("canonicalization", Str(e.canonicalization));
  o.emplace("key_generation", Str(e.key_generation));
  o.emplace("claims", CleanupClaimsJson(e.claims));
  return Value(std::move(o));
}

// ---- Record decoding of verified payloads ----
//
// Deliberately simple: exact member names, no unknown members, matching
// kinds. Whatever else differs from the canonical form (omitted members
// written out, number forms, order) is caught by the byte comparison with
// the re-canonicalised record that follows.

bool OnlyKeys(const Object& o, std::initializer_list<std::string_view> names) {
  // Checks only that no unknown names are present; missing names pass, and so does an empty
  // object.
  return std::all_of(o.begin(), o.end(), [&](const auto& member) {
    return std::find(names.begin(), names.end(), member.first) != names.end();
  });
}

// An absent member succeeds and leaves out unchanged; a member of the wrong kind fails. ReadBool
// follows the same rule.
bool ReadString(const Object& o, std::string_view name, std::string& out) {
  const Value* v = Find(o, name);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

bool ReadBool(const Object& o, std::string_view name, bool& out) {
  const Value* v = Find(o, name);
  if (v == nullptr) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

// An integer literal (no fraction, no exponent) within [lo, hi].
bool ReadInteger(const Object& o, std::string_view name, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  const Value* v = Find(o, name);
  if (v == nullptr) return true;
  // Only number values count; a string holding digits fails.
  if (!v->is_number_text()) return false;
  std::string_view t = v->number_text();
  bool negative = !t.empty() && t[0] == '-';
  if (negative) t.remove_prefix(1);
  // At most 18 digits, so value * 10 + digit never overflows: 999,999,999,999,999,999 is below
  // INT64_MAX. Text with a fraction or an exponent, such as "1.0" or "1e2", fails the digit test
  // below.
  if (t.empty() || t.size() > 18) return false;
  std::int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // "-0" reads as 0, which the byte comparison later refuses because canonical text has no "-0".
  if (negative) value = -value;
  // For mode, the range [0, UINT32_MAX] is what makes the later narrowing exact.
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

// A list of texts; null reads as the empty list.
bool ReadStringList(const Object& o, std::string_view name, std::vector<std::string>& out) {
  const Value* v = Find(o, name);
  // Null is treated the same as an absent member.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const Value& e : v->as_array()) {
    if (!e.is_string()) return false;
    // Appends, so out is expected to start empty, as it does in every fresh record.
    out.push_back(e.as_string());
  }
  return true;
}

bool ReadState(const Object& o, std::string_view name, RevisionState& out) {
  const Value* v = Find(o, name);
  if (v == nullptr) return true;
  if (!v->is_object()) return false;
  const Object& s = v->as_object();
  // Read into a 64-bit value first, so that a value too large for 32 bits fails the range check
  // instead of being truncated.
  std::int64_t mode = 0;
  bool ok = OnlyKeys(s, {"exists", "size", "mode", "digest"}) && ReadBool(s, "exists", out.exists) &&
            ReadInteger(s, "size", INT64_MIN + 1, INT64_MAX, out.size) &&
            ReadInteger(s, "mode", 0, UINT32_MAX, mode) && ReadString(s, "digest", out.digest);
  out.mode = static_cast<std::uint32_t>(mode);
  return ok;
}

// The && chain stops at the first failure; later fields then keep their defaults, which does not
// matter because the caller refuses the record.
bool DecodeCatalog(const Value& v, CatalogClaims& c) {
  if (!v.is_object()) return false;
  const Object& o = v.as_object();
  return OnlyKeys(o, {"version", "models", "agents", "owner", "router_base_url", "deployment_id",
                      "protocol_version", "simplify", "canonicalization", "key_generation"}) &&
         ReadInteger(o, "version", INT64_MIN + 1, INT64_MAX, c.version) && ReadStringList(o, "models", c.models) &&
         ReadStringList(o, "agents", c.agents) && ReadString(o, "owner", c.owner) &&
         ReadString(o, "router_base_url", c.router_base_url) && ReadString(o, "deployment_id", c.deployment_id) &&
         ReadString(o, "protocol_version", c.protocol_version) && ReadBool(o, "simplify", c.simplify) &&
         ReadString(o, "canonicalization", c.canonicalization) &&
         ReadString(o, "key_generation", c.key_generation);
}

bool DecodeCleanupFile(const Value& v, CleanupRevisionFile& f) {
  if (!v.is_object()) return false;
  const Object& o = v.as_object();
  return OnlyKeys(o, {"role", "source_path", "target_path", "operation", "backup_required", "backup_source",
                      "source_revision", "target_revision", "removed_paths"}) &&
         ReadString(o, "role", f.role) && ReadString(o, "source_path", f.source_path) &&
         ReadString(o, "target_path", f.target_path) && ReadString(o, "operation", f.operation) &&
         ReadBool(o, "backup_required", f.backup_required) && ReadString(o, "backup_source", f.backup_source) &&
         ReadState(o, "source_revision", f.source_revision) && ReadState(o, "target_revision", f.target_revision) &&
         ReadStringList(o, "removed_paths", f.removed_paths);
}

// If "claims" is absent, decoding succeeds with default claims. The verifier still refuses the
// token, because EnvelopeJson always writes "claims" and the bytes no longer match.
bool DecodeEnvelope(const Value& v, CleanupEnvelope& e) {
  if (!v.is_object()) return false;
  const Object& o = v.as_object();
  if (!OnlyKeys(o, {"version", "canonicalization", "key_generation", "claims"}) ||
      !ReadInteger(o, "version", INT64_MIN + 1, INT64_MAX, e.version) ||
      !ReadString(o, "canonicalization", e.canonicalization) ||
      !ReadString(o, "key_generation", e.key_generation)) {
    return false;
  }
  const Value* claims = Find(o, "claims");
  if (claims == nullptr) return true;
  if (!claims->is_object()) return false;
  const Object& c = claims->as_object();
  CleanupRevisionClaims& out = e.claims;
  if (!OnlyKeys(c, {"agent", "files", "state_operation", "state_revision", "managed_config_drift"}) ||
      !ReadString(c, "agent", out.agent) || !ReadString(c, "state_operation", out.state_operation) ||
      !ReadState(c, "state_revision", out.state_revision) ||
      !ReadBool(c, "managed_config_drift", out.managed_config_drift)) {
    return false;
  }
  const Value* files = Find(c, "files");
  // Null matches what CleanupClaimsJson writes for an empty list.
  if (files == nullptr || files->is_null()) return true;
  if (!files->is_array()) return false;
  for (const Value& f : files->as_array()) {
    CleanupRevisionFile file;
    if (!DecodeCleanupFile(f, file)) return false;
    out.files.push_back(std::move(file));
  }
  return true;
}

// ---- Claim rules ----

bool ValidAgent(std::string_view a) { return AgentOrder(a) >= 0; }

// The distinct valid agents of list, in agent order.
std::vector<std::string> NormalizedAgents(const std::vector<std::string>& list) {
  // Indexed by AgentOrder, which this code treats as 0 to 2 for valid agents and negative
  // otherwise. Invalid names are dropped and repeats collapse.
  bool seen[3] = {false, false, false};
  for (const std::string& a : list) {
    int order = AgentOrder(a);
    if (order >= 0) seen[order] = true;
  }
  std::vector<std::string> out;
  // The output follows this table's order, so it depends only on which agents appear, not on their
  // order in list.
  const std::string_view names[3] = {kAgentClaude, kAgentOpenCode, kAgentCodex};
  for (int i = 0; i < 3; ++i) {
    if (seen[i]) out.emplace_back(names[i]);
  }
  return out;
}

void NormalizeCatalog(CatalogClaims& c) {
  // Models are sorted and deduplicated, so signer and verifier agree on one list: ["b","a","b"]
  // becomes ["a","b"].
  std::sort(c.models.begin(), c.models.end());
  c.models.erase(std::unique(c.models.begin(), c.models.end()), c.models.end());
  c.agents = NormalizedAgents(c.agents);
}

bool ValidCatalog(const CatalogClaims& c) {
  // Only version 1 and the current canonicalization are accepted.
  if (c.version != 1 || c.canonicalization != kCanonicalization) return false;
  // At least one model and one agent are required, and models are capped at kMaxCatalogModels.
  if (c.models.empty() || c.models.size() > kMaxCatalogModels || c.agents.empty()) return false;
  if (c.owner != "cli" && c.owner != "desktop") return false;
  if (!std::all_of(c.models.begin(), c.models.end(), [](const std::string& m) { return ValidTokenField(m); })) {
    return false;
  }
  if (!std::all_of(c.agents.begin(), c.agents.end(), [](const std::string& a) { return ValidAgent(a); })) {
    return false;
  }
  // Every text field must be a valid token field.
  for (const std::string* f : {&c.owner, &c.router_base_url, &c.deployment_id, &c.protocol_version,
                               &c.canonicalization, &c.key_generation}) {
    if (!ValidTokenField(*f)) return false;
  }
  return true;
}

void NormalizeRevision(RevisionClaims& c) {
  // The sort is stable, so plans for the same agent keep their order; ValidRevision then refuses
  // such repeats.
  std::stable_sort(c.agent_plans.begin(), c.agent_plans.end(), [](const RevisionAgent& a, const RevisionAgent& b) {
    return AgentOrder(a.agent) < AgentOrder(b.agent);
  });
  c.drifted_agents = NormalizedAgents(c.drifted_agents);
  // Files are ordered by agent, then role, then target path, giving one canonical order for
  // signing.
  std::stable_sort(c.files.begin(), c.files.end(), [](const RevisionFile& a, const RevisionFile& b) {
    int oa = AgentOrder(a.agent), ob = AgentOrder(b.agent);
    if (oa != ob) return oa < ob;
    if (a.role != b.role) return a.role < b.role;
    return a.target_path < b.target_path;
  });
}

// A file moved to a new name (an OpenCode JSONC migration) comes with the
// delete of its source, which takes the backup; nothing else is deleted.
bool ValidMigration(const std::vector<const RevisionFile*>& files) {
  const RevisionFile* moved = nullptr;
  const RevisionFile* gone = nullptr;
  for (const RevisionFile* f : files) {
    if (f->role != "config" || f->companion_exists) return false;
    (f->operation == "delete" ? gone : moved) = f;
  }
  if (moved == nullptr) return false;
  if (moved->format != "json" && moved->format != "jsonc") return false;
  // Migrating means the source existed and the target path differs.
  const bool migrates = moved->source_path != moved->target_path && moved->source_revision.exists;
  if (files.size() == 1) return !migrates;
  return files.size() == 2 && gone != nullptr && migrates && moved->format == "json" && gone->format == "jsonc" &&
         gone->source_path == moved->source_path && gone->source_revision == moved->source_revision;
}

bool ValidRevisionFileSets(const RevisionClaims& c) {
  for (const RevisionAgent& plan : c.agent_plans) {
    // Collects the files of this plan's agent.
    std::vector<const RevisionFile*> files;
    for (const RevisionFile& f : c.files) {
      if (f.agent == plan.agent) files.push_back(&f);
    }
    if (plan.agent == kAgentOpenCode) {
      if (!ValidMigration(files)) return false;
      continue;
    }
    // Only the OpenCode plan may delete files.
    for (const RevisionFile* f : files) {
      if (f->operation == "delete") return false;
    }
    if (plan.agent == kAgentClaude) {
      // Claude needs exactly one JSON config.
      if (files.size() != 1) return false;
      const RevisionFile& f = *files[0];
      if (f.role != "config" || f.companion_exists || f.format != "json") return false;
      continue;
    }
    // Any other agent needs exactly two files, a TOML config and a JSON auth file.
    if (files.size() != 2) return false;
    const RevisionFile* config = nullptr;
    const RevisionFile* auth = nullptr;
    for (const RevisionFile* f : files) {
      if (f->role == "config" && f->format == "toml") config = f;
      if (f->role == "auth" && f->format == "json") auth = f;
    }
    if (config == nullptr || auth == nullptr) return false;
    // Each file's companion_exists must agree with whether the other file existed before.
    if (config->companion_exists != auth->source_revision.exists) return false;
    if (auth->companion_exists != config->source_revision.exists) return false;
  }
  return true;
}

bool ValidRevision(const RevisionClaims& c) {
  if (c.version != 1 || c.canonicalization != kCanonicalization) return false;
  // Up to three plans, one per agent as enforced below, and a non-empty canonical config.
  if (c.agent_plans.empty() || c.agent_plans.size() > 3 || c.canonical_config.empty() ||
      c.files.size() > kMaxRevisionFiles) {
    return false;
  }
  for (const std::string* f : {&c.catalog_identity, &c.router_base_url, &c.deployment_id, &c.protocol_version,
                               &c.canonicalization, &c.key_generation}) {
    if (!ValidTokenField(*f)) return false;
  }
  if (!ValidRevisionState(c.sidecar_revision)) return false;
  bool planned[3] = {false, false, false};
  for (const RevisionAgent& p : c.agent_plans) {
    int order = AgentOrder(p.agent);
    // planned is indexed by agent order, so a second plan for an agent is refused.
    if (order < 0 || planned[order]) return false;
    planned[order] = true;
    if (p.mode != "merge" && p.mode != "rebuild") return false;
  }
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const RevisionFile& f = c.files[i];
    int order = AgentOrder(f.agent);
    // Every file must belong to an agent that has a plan.
    if (order < 0 || !planned[order]) return false;
    // Quadratic check that (agent, role, target_path) is unique; files are capped at
    // kMaxRevisionFiles.
    for (std::size_t j = 0; j < i; ++j) {
      const RevisionFile& o = c.files[j];
      if (o.agent == f.agent && o.role == f.role && o.target_path == f.target_path) return false;
    }
    if (f.role != "config" && f.role != "auth") return false;
    if (f.format != "json" && f.format != "jsonc" && f.format != "toml") return false;
    if (f.operation != "create" && f.operation != "replace" && f.operation != "delete") return false;
    if (!ValidTokenField(f.source_path) || !ValidTokenField(f.target_path)) return false;
    // A moved file's backup goes with the delete of its source.
    const bool moved = f.source_path != f.target_path;
    // A backup is required exactly when the source existed and the path is unchanged. A moved file
    // takes no backup, because the delete of its source does.
    if (f.backup_required != (f.source_revision.exists && !moved)) return false;
    // backup_source must be set exactly when a backup is required.
    if (f.backup_required != !f.backup_source.empty()) return false;
    if (!f.backup_source.empty() && !ValidTokenField(f.backup_source)) return false;
    if (!ValidRevisionState(f.source_revision) || !ValidRevisionState(f.target_revision)) return false;
    // create requires a target that does not exist; replace and delete require one that does.
    if ((f.operation == "create") == f.target_revision.exists) return false;
    if (f.backup_required && f.backup_source != f.source_path) return false;
    // An in-place change must describe the same state on both sides; a move requires the target to
    // be absent.
    if (f.source_path == f.target_path) {
      if (!(f.source_revision == f.target_revision)) return false;
    } else if (f.target_revision.exists) {
      return false;
    }
  }
  if (!ValidRevisionFileSets(c)) return false;
  // canonical_config must already be canonical: re-canonicalising must reproduce it byte for byte.
  Result<std::string> recanonical = CanonicalJsonText(c.canonical_config);
  return recanonical.ok() && *recanonical == c.canonical_config;
}

// Strictly increasing means sorted and duplicate-free: ["/a","/a"] and ["/b","/a"] both fail.
bool ValidSortedUniqueTokenFields(const std::vector<std::string>& list) {
  if (list.size() > kMaxRemovedPaths) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!ValidTokenField(list[i])) return false;
    if (i > 0 && !(list[i - 1] < list[i])) return false;
  }
  return true;
}

bool ValidCleanup(const CleanupRevisionClaims& c) {
  if (!ValidAgent(c.agent) || c.files.size() > kMaxRevisionFiles) return false;
  if (c.state_operation != "replace" && c.state_operation != "delete") return false;
  // The state file must exist for any cleanup.
  if (!c.state_revision.exists || !ValidRevisionState(c.state_revision)) return false;
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const CleanupRevisionFile& f = c.files[i];
    // A file whose source has vanished is recorded as a delete with no backup and nothing removed.
    // It is accepted only when managed_config_drift is set.
    const bool vanished = !f.source_revision.exists && f.operation == "delete" && !f.backup_required &&
                          f.backup_source.empty() && f.removed_paths.empty();
    if (vanished && !c.managed_config_drift) return false;
    for (std::size_t j = 0; j < i; ++j) {
      // Each (role, target_path) pair may appear only once.
      if (c.files[j].role == f.role && c.files[j].target_path == f.target_path) return false;
    }
    if (f.role != "config" && f.role != "auth") return false;
    if (f.operation != "replace" && f.operation != "delete") return false;
    // Cleanup never moves files: source and target must be the same absolute path.
    if (!ValidAbsolutePath(f.source_path) || !ValidAbsolutePath(f.target_path) || f.source_path != f.target_path) {
      return false;
    }
    if (!(f.source_revision == f.target_revision) || !ValidRevisionState(f.source_revision)) return false;
    if (vanished) continue;
    // Every other file must exist and be backed up from its own path.
    if (!f.source_revision.exists || !f.backup_required || f.backup_source != f.source_path) return false;
    // Empty removed_paths is allowed only for a delete of the whole file; a replace must list the
    // paths it removes.
    if (f.removed_paths.empty()) {
      if (f.operation != "delete") return false;
    } else if (!ValidSortedUniqueTokenFields(f.removed_paths)) {
      return false;
    }
  }
  return true;
}

// ---- Keys ----

Result<SecretBytes> DeriveKey(const SecretBytes& key, std::initializer_list<std::string_view> label) {
  std::vector<platform::ByteView> parts;
  parts.push_back(labels::kKeyDerivationPrefix);
  for (std::string_view p : label) parts.push_back(p);
  KORVEX_ASSIGN_OR_RETURN(platform::Digest256 d, platform::HmacSha256(key.view(), parts));
  SecretBytes out(d.data(), d.size());
  SecureZero(d.data(), d.size());
  return out;
}

// Strict base64url without padding; CR and LF inside a part are skipped.
Result<std::string> DecodePart(std::string_view part) {
  // Without line breaks, the part is decoded directly, with no copy.
  if (part.find_first_of("\r\n") == std::string_view::npos) return base64::Decode(part, base64::kRawUrl);
  std::string cleaned;
  cleaned.reserve(part.size());
  for (char c : part) {
    if (c != '\r' && c != '\n') cleaned.push_back(c);
  }
  return base64::Decode(cleaned, base64::kRawUrl);
}

}  // namespace

const Error& ErrInvalidToken() {
  static const Error err = Error::New("invalid authenticated token");
  return err;
}

const Error& ErrTokenExceedsLimits() {
  static const Error err = Error::New("authenticated token exceeds limits");
  return err;
}

bool ValidTokenField(std::string_view s) {
  // Non-empty, at most kMaxTokenFieldBytes, and with no leading or trailing white space as
  // TrimSpace defines it: " a" and "a " both fail.
  return !s.empty() && s.size() <= kMaxTokenFieldBytes && unicode::TrimSpace(s).size() == s.size();
}

bool ValidAbsolutePath(std::string_view s) {
  if (!ValidTokenField(s)) return false;
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  // Three forms are accepted: a drive letter with a separator ("C:\x"), two leading separators, or
  // a leading "/". A lone "\x" is refused. ValidTokenField already ensures that s[0] exists.
  const bool drive = s.size() >= 3 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) &&
                     s[1] == ':' && separator(s[2]);
  const bool double_separator = s.size() >= 2 && separator(s[0]) && separator(s[1]);
  return drive || double_separator || s[0] == '/';
}

bool ValidRevisionState(const RevisionState& s) {
  if (s.exists) return s.size >= 0 && s.size <= kMaxRevisionSize && ValidTokenField(s.digest);
  // A state for an absent file must be all zero, with an empty digest.
  return s.size == 0 && s.mode == 0 && s.digest.empty();
}

Result<std::string> CanonicalCatalogClaims(const CatalogClaims& claims) { return CanonicalRecord(CatalogJson(claims)); }

Result<std::string> CanonicalRevisionClaims(const RevisionClaims& claims) {
  KORVEX_ASSIGN_OR_RETURN(Value json, RevisionJson(claims));
  return CanonicalRecord(json);
}

Result<TokenSigner> TokenSigner::New(std::span<const std::uint8_t> key, std::string generation) {
  // A key of the wrong length or an invalid generation gives the generic invalid-token error.
  if (key.size() != kSigningKeyBytes || !ValidTokenField(generation)) return ErrInvalidToken();
  TokenSigner s;
  s.key_ = SecretBytes(key);
  s.generation_ = std::move(generation);
  // Each token kind gets its own derived key, so a token signed for one kind does not verify as
  // another.
  auto catalog = DeriveKey(s.key_, {labels::kCatalogTokenLabel});
  auto revision = DeriveKey(s.key_, {labels::kRevisionTokenLabel});
  auto cleanup = DeriveKey(s.key_, {labels::kCleanupRevisionTokenLabel});
  if (!catalog.ok() || !revision.ok() || !cleanup.ok()) return ErrInvalidToken();
  s.catalog_key_ = std::move(catalog).value();
  s.revision_key_ = std::move(revision).value();
  s.cleanup_key_ = std::move(cleanup).value();
  return s;
}

Result<TokenSigner> TokenSigner::New(std::string_view key, std::string generation) {
  return New(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
             std::move(generation));
}

// The token is "payload.tag" in base64url without padding; the 32-byte tag takes 43 characters.
// The whole token must fit limit.
Result<std::string> TokenSigner::Sign(const SecretBytes& key, std::string_view payload, std::size_t limit) const {
  if (payload.size() > kMaxTokenPayloadBytes) return ErrTokenExceedsLimits();
  Result<platform::Digest256> tag = platform::HmacSha256(key.view(), payload);
  if (!tag.ok()) return ErrInvalidToken();
  std::string token = base64::Encode(payload, base64::kRawUrl);
  token.push_back('.');
  token.append(base64::Encode(platform::AsBytes(*tag), base64::kRawUrl));
  if (token.size() > limit) return ErrTokenExceedsLimits();
  return token;
}

Result<std::string> TokenSigner::VerifiedPayload(const SecretBytes& key, std::string_view token,
                                                 std::size_t limit) const {
  // Bounds on the token come before any decoding.
  if (token.empty() || token.size() > limit) return ErrInvalidToken();
  const std::size_t dot = token.find('.');
  // Exactly one dot is allowed.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return ErrInvalidToken();
  Result<std::string> payload = DecodePart(token.substr(0, dot));
  if (!payload.ok() || payload->empty() || payload->size() > kMaxTokenPayloadBytes) return ErrInvalidToken();
  Result<std::string> tag = DecodePart(token.substr(dot + 1));
  // Only a full 32-byte tag is accepted, compared in constant time below.
  if (!tag.ok() || tag->size() != 32) return ErrInvalidToken();
  Result<platform::Digest256> expected = platform::HmacSha256(key.view(), *payload);
  if (!expected.ok() || !platform::ConstantTimeEqual(platform::AsBytes(*expected), *tag)) return ErrInvalidToken();
  return payload;
}

Result<std::string> TokenSigner::SignCatalog(CatalogClaims claims) const {
  // Unknown agents are refused here, because NormalizeCatalog would silently drop them.
  for (const std::string& a : claims.agents) {
    if (!ValidAgent(a)) return ErrInvalidToken();
  }
  NormalizeCatalog(claims);
  // Zero and empty values take the defaults before validation.
  if (claims.version == 0) claims.version = 1;
  if (claims.canonicalization.empty()) claims.canonicalization = std::string(kCanonicalization);
  // The signer's generation always overrides whatever the caller supplied.
  claims.key_generation = generation_;
  if (!ValidCatalog(claims)) return ErrInvalidToken();
  Result<std::string> payload = CanonicalCatalogClaims(claims);
  if (!payload.ok()) return ErrInvalidToken();
  return Sign(catalog_key_, *payload, kMaxCatalogTokenChars);
}

Error TokenSigner::VerifyCatalog(std::string_view token, CatalogClaims& out) const {
  // Reset first, so every failure leaves out empty.
  out = CatalogClaims{};
  Result<std::string> payload = VerifiedPayload(catalog_key_, token, kMaxCatalogTokenChars);
  if (!payload.ok()) return ErrInvalidToken();
  Result<Value> tree = DecodeValue(*payload);
  CatalogClaims claims;
  if (!tree.ok() || !DecodeCatalog(*tree, claims)) return ErrInvalidToken();
  Result<std::string> again = CanonicalCatalogClaims(claims);
  // Rejects payloads that decode but are not canonical, such as reordered members, "1.0" instead
  // of 1, or a member written with its default value.
  if (!again.ok() || !platform::ConstantTimeEqual(*again, *payload)) return ErrInvalidToken();
  // The generation must be the signer's own, so tokens from an earlier key generation fail.
  if (!ValidCatalog(claims) || claims.key_generation != generation_) return ErrInvalidToken();
  CatalogClaims normalized = claims;
  // Normalizing must change nothing: the payload must already hold sorted, unique models and
  // agents in table order. Models ["b","a"] fail, because signing would have sorted them.
  NormalizeCatalog(normalized);
  Result<std::string> after = CanonicalCatalogClaims(normalized);
  if (!after.ok() || *after != *again) return ErrInvalidToken();
  out = std::move(claims);
  return Error();
}

Result<std::string> TokenSigner::SignRevision(RevisionClaims claims) const {
  // Refused here for the same reason as in SignCatalog: normalization would drop unknown agents.
  for (const RevisionAgent& p : claims.agent_plans) {
    if (!ValidAgent(p.agent)) return ErrInvalidToken();
  }
  for (const std::string& a : claims.drifted_agents) {
    if (!ValidAgent(a)) return ErrInvalidToken();
  }
  NormalizeRevision(claims);
  if (claims.version == 0) claims.version = 1;
  if (claims.canonicalization.empty()) claims.canonicalization = std::string(kCanonicalization);
  claims.key_generation = generation_;
  if (!ValidRevision(claims)) return ErrInvalidToken();
  Result<std::string> payload = CanonicalRevisionClaims(claims);
  if (!payload.ok()) return ErrInvalidToken();
  return Sign(revision_key_, *payload, kMaxRevisionTokenChars);
}

Result<std::string> TokenSigner::SignCleanupRevision(std::string agent, std::vector<CleanupRevisionFile> files,
                                                     std::string state_operation, RevisionState state_revision,
                                                     bool managed_config_drift) const {
  CleanupEnvelope envelope;
  envelope.version = 1;
  envelope.canonicalization = std::string(kCanonicalization);
  envelope.key_generation = generation_;
  envelope.claims.agent = std::move(agent);
  envelope.claims.files = std::move(files);
  envelope.claims.state_operation = std::move(state_operation);
  envelope.claims.state_revision = std::move(state_revision);
  envelope.claims.managed_config_drift = managed_config_drift;
  // No normalization happens here, so the caller's files and removed_paths must already satisfy
  // ValidCleanup as given.
  if (!ValidCleanup(envelope.claims)) return ErrInvalidToken();
  Result<std::string> payload = CanonicalRecord(EnvelopeJson(envelope));
  if (!payload.ok()) return ErrInvalidToken();
  return Sign(cleanup_key_, *payload, kMaxRevisionTokenChars);
}

Error TokenSigner::VerifyCleanupRevision(std::string_view token, CleanupRevisionClaims& out) const {
  out = CleanupRevisionClaims{};
  Result<std::string> payload = VerifiedPayload(cleanup_key_, token, kMaxRevisionTokenChars);
  if (!payload.ok()) return ErrInvalidToken();
  Result<Value> tree = DecodeValue(*payload);
  CleanupEnvelope envelope;
  if (!tree.ok() || !DecodeEnvelope(*tree, envelope)) return ErrInvalidToken();
  Result<std::string> again = CanonicalRecord(EnvelopeJson(envelope));
  // The same canonical byte check as for catalogs, over the whole envelope.
  if (!again.ok() || !platform::ConstantTimeEqual(*again, *payload)) return ErrInvalidToken();
  if (envelope.version != 1 || envelope.canonicalization != kCanonicalization ||
      envelope.key_generation != generation_ || !ValidCleanup(envelope.claims)) {
    return ErrInvalidToken();
  }
  out = std::move(envelope.claims);
  return Error();
}

Result<std::string> TokenSigner::RevisionMAC(std::string_view purpose, std::string_view path,
                                             std::string_view content) const {
  if (!ValidTokenField(purpose) || !ValidTokenField(path)) return ErrInvalidToken();
  // Keyed for each purpose, so MACs of the same path and content differ between purposes.
  Result<SecretBytes> key = DeriveKey(key_, {labels::kFileRevisionLabel, purpose});
  if (!key.ok()) return ErrInvalidToken();
  Result<platform::Digest256> mac =
      platform::HmacSha256(key->view(), {path, std::string_view("\0", 1), content});
  if (!mac.ok()) return ErrInvalidToken();
  // The 32-byte MAC is returned as 43 base64url characters.
  return base64::Encode(platform::AsBytes(*mac), base64::kRawUrl);
}

}  // namespace korvex::modelconfig
