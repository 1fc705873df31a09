#include "agent/fragments/opencode_reach.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::agent {
namespace {

TEST(DecodeOpenCodeObject, ReadsJsoncWhateverTheName) {
  auto doc = DecodeOpenCodeObject("// mine\n{\"a\": [1, 2,], /* x */ \"b\": {\"c\": \"//\",},}\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->at("a"), "[1, 2]");
  EXPECT_EQ(doc->at("b"), "{\"c\": \"//\"}");
  EXPECT_FALSE(DecodeOpenCodeObject("{\"a\": 1} /* open").has_value());
  EXPECT_FALSE(DecodeOpenCodeObject("[1,]").has_value());
  EXPECT_FALSE(DecodeOpenCodeObject("{}{}").has_value());
}

TEST(OpenCodeReach, FiltersAndManagedMembers) {
  struct Case {
    const char* doc;
    bool excludes;
    bool sets_managed;
  };
  const std::vector<Case> cases = {
      {R"({"theme":"x","provider":{"other":{}}})", false, false},
      {R"({"provider":null})", false, false},
      {R"({"model":"other/x"})", false, true},
      {R"({"provider":{"korvex-router":{}}})", false, true},
      {R"({"provider":"x"})", false, true},
      {R"({"enabled_providers":["other","korvex-router"]})", false, false},
      {R"({"enabled_providers":["other"]})", true, false},
      {R"({"enabled_providers":[]})", true, false},
      {R"({"enabled_providers":null})", true, false},
      {R"({"enabled_providers":["korvex-router",1]})", true, false},
      {R"({"disabled_providers":["other"]})", false, false},
      {R"({"disabled_providers":[]})", false, false},
      {R"({"disabled_providers":["other","korvex-router"]})", true, false},
      {R"({"disabled_providers":{"korvex-router":true}})", true, false},
      {R"({"enabled_providers":["korvex-router"],"disabled_providers":["korvex-router"]})", true, false},
      // OpenCode puts the value in before it reads the list.
      {R"({"disabled_providers":["{env:U_DIS}"]})", true, false},
      {R"({"disabled_providers":["other","korvex-{file:~/p.txt}"]})", true, false},
      {R"({"enabled_providers":["korvex-router","{env:MORE}"]})", true, false},
      {R"({"enabled_providers":["{env:U_EN}"]})", true, false},
      // Texts that OpenCode leaves as they stand.
      {R"({"disabled_providers":["{env}","{ENV:X}","{env:}","\u007benv:X}"]})", false, false},
      {R"({"theme":"{env:T}","provider":{"other":{"options":{"apiKey":"{file:k}"}}}})", false, false},
  };
  for (const Case& c : cases) {
    auto doc = DecodeObject(c.doc);
    ASSERT_TRUE(doc.has_value()) << c.doc;
    EXPECT_EQ(ProviderFiltersExcludeRouter(*doc), c.excludes) << c.doc;
    EXPECT_EQ(SetsManagedMembers(*doc), c.sets_managed) << c.doc;
  }
}

// The raw text decides, as OpenCode replaces before it parses: an escaped
// brace is no substitution, and an opener with no "}" after it in the
// member still takes the file's text up to the next one.
TEST(OpenCodeReach, SubstitutionsAsOpenCodeFindsThem) {
  struct Case {
    const char* raw;
    bool holds;
  };
  const std::vector<Case> cases = {
      {R"("{env:A}")", true},
      {R"("a{file:/p}b")", true},
      {R"("{env:A")", true},
      {R"("{env: A}")", true},
      {R"("{{env:A}")", true},
      {R"("x" {env:)", true},
      {R"(["{env:}", "{file:x}"])", true},
      {R"("{env:}")", false},
      {R"("{file:}")", false},
      {R"("{env}")", false},
      {R"("{Env:A}")", false},
      {R"("\u007benv:A}")", false},
      {R"("{envA}")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HoldsSubstitution(c.raw), c.holds) << c.raw;
}

}  // namespace
}  // namespace korvex::agent
