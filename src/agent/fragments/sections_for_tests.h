// Model configuration sections for tests, read from the JSON text of one
// section so that each case states its input as a user would write it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "agent/modelconfig/config.h"

namespace korvex::agent::testing {

inline modelconfig::Config DocumentFor(std::string_view agent, std::string_view section_json) {
  std::string doc = "{\"version\":1,\"" + std::string(agent) + "\":" + std::string(section_json) + "}";
  auto config = modelconfig::DecodeStructural(doc);
  EXPECT_TRUE(config.ok()) << doc << ": " << config.error().Message();
  return config.ok() ? *config : modelconfig::Config{};
}

inline modelconfig::ClaudeConfig ClaudeSection(std::string_view json) {
  return DocumentFor("claude", json).claude.value_or(modelconfig::ClaudeConfig{});
}
inline modelconfig::OpenCodeConfig OpenCodeSection(std::string_view json) {
  return DocumentFor("opencode", json).opencode.value_or(modelconfig::OpenCodeConfig{});
}
inline modelconfig::CodexConfig CodexSection(std::string_view json) {
  return DocumentFor("codex", json).codex.value_or(modelconfig::CodexConfig{});
}

// The three inheriting roles, for sections that only vary the primary.
inline constexpr std::string_view kInheritRoles =
    R"("haiku":{"inherit_primary":true},"sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true})";

}  // namespace korvex::agent::testing
