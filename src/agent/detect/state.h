// What detection tells about each agent: where its files are, whether they
// carry the managed settings, what stands in the way of a write, and
// whether a rebuild or a cleanup may help. The protocol copies every
// member but path_overridden and home under the same name.
#pragma once

#include <string>
#include <string_view>
#include <vector>


namespace korvex::agent {

// Reasons of one file.
inline constexpr std::string_view kReasonUnreadable = "unreadable";
inline constexpr std::string_view kReasonLinked = "linked";
inline constexpr std::string_view kReasonNonRegular = "non_regular";
inline constexpr std::string_view kReasonNotWritable = "not_writable";
inline constexpr std::string_view kReasonParentUnavailable = "parent_unavailable";
inline constexpr std::string_view kReasonOversized = "oversized";
inline constexpr std::string_view kReasonSyntaxInvalid = "syntax_invalid";
inline constexpr std::string_view kReasonUnsupportedStructure = "unsupported_structure";
// Reasons of the whole service.
inline constexpr std::string_view kReasonWritesDisabled = "writes_disabled";
inline constexpr std::string_view kReasonRecoveryPending = "transaction_recovery_pending";

// Every file reason but syntax_invalid stops a write and a rebuild.
bool BlockingReason(std::string_view reason);
// The reasons that make a file unusable as it is.
bool InvalidMakingReason(std::string_view reason);

struct RecoveryFileState {
  std::string role;    // "config" or "auth"
  std::string path;
  std::string format;  // "json", "jsonc" or "toml"
  bool exists = false;
  std::vector<std::string> reasons;  // each once, in the order found

  // Adds a reason unless it is already there.
  void AddReason(std::string_view reason);
  bool HasBlockingReason() const;
  bool HasInvalidMakingReason() const;

};

struct RecoveryState {
  // A rebuild may replace the files: the only reason is syntax_invalid.
  bool eligible = false;
  std::vector<std::string> reasons;
  std::vector<RecoveryFileState> files;

};

// Filled from the last-applied record.
struct CleanupState {
  bool managed = false;
  bool available = false;
  std::string reason;  // "not_managed", "model_state_invalid", "writes_disabled"

};

struct AgentState {
  std::string agent;  // "claude", "opencode", "codex"
  std::string name;   // "Claude Code", "opencode", "Codex"
  bool detected = true;
  std::string command;
  std::string path;
  std::string auth_path;  // Codex only
  std::string format;
  bool exists = false;
  bool writable = false;
  bool configured = false;
  bool invalid = false;
  bool migratable = false;  // Codex only
  RecoveryState recovery;
  CleanupState cleanup;
  // OpenCode only, not written: OPENCODE_CONFIG named the path.
  bool path_overridden = false;
  // OpenCode only, not written: where "~/" of a "{file:...}" reference leads.
  std::string home;

};

// Collects the files' reasons in file order, each once, and sets eligible.
void FinalizeRecovery(AgentState& state);

}  // namespace korvex::agent
