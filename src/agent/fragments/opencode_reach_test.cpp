#include "agent/fragments/opencode_reach.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/core/child_process_for_tests.h"
#include "agent/files/temp_dir_for_tests.h"
#include "base/path.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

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
  // Files that "{file:...}" references name: in the folder of the file
  // read, in the home, and a folder where a file is looked for.
  testing::TempDir dir;
  const FileReferences refs{dir.P("home"), dir.P("oc")};
  for (const char* folder : {"home", "oc", "oc/sub"}) std::filesystem::create_directories(dir.P(folder));
  testing::TempDir::Put(dir.P("oc/names.txt"), "other\"\n");
  testing::TempDir::Put(dir.P("home/names.txt"), "");
  const std::string absolute = path::native::ToSlash(dir.P("oc/names.txt"));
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
      // Beside the router's own name, an environment value is more names.
      {R"({"enabled_providers":["korvex-router","{env:MORE}"]})", false, false},
      {R"({"enabled_providers":["{file:names.txt}","korvex-router","{env:MORE}"]})", false, false},
      {R"({"enabled_providers":["{env:U_EN}"]})", true, false},
      {R"({"enabled_providers":["korvex-{env:U_EN}"]})", true, false},
      {R"({"enabled_providers":["korvex-router","{env:MORE}"],"disabled_providers":["{env:LESS}"]})", true, false},
      // A file's text goes in escaped, one more name beside the router's,
      // while the file opens; OpenCode stops at one that does not.
      {R"({"enabled_providers":["korvex-router","{file:names.txt}"]})", false, false},
      {R"({"enabled_providers":["{file:names.txt}","korvex-router","a{file:~/names.txt}b"]})", false, false},
      {R"({"enabled_providers":["korvex-router","{file:sub/../names.txt}"]})", false, false},
      {R"({"enabled_providers":["korvex-router","{file:missing.txt}"]})", true, false},
      {R"({"enabled_providers":["korvex-router","{file:sub}"]})", true, false},
      {R"({"enabled_providers":["korvex-router","{file:~/missing.txt}"]})", true, false},
      {R"({"enabled_providers":["korvex-router","{file:names.txt"]})", true, false},
      // One that does not close in the list runs on into the file, which
      // OpenCode then cannot read.
      {R"({"enabled_providers":["korvex-router","{env:MORE"]})", true, false},
      {R"({"enabled_providers":["{env:MORE","korvex-router"]})", true, false},
      {R"({"enabled_providers":["korvex-router","{env:MORE}","a{env:"]})", true, false},
      {R"({"enabled_providers":["korvex-router","{env:MORE","}"]})", false, false},
      {R"({"enabled_providers":["{file:names.txt}"]})", true, false},
      {R"({"enabled_providers":["korvex-{file:names.txt}"]})", true, false},
      {R"({"enabled_providers":["korvex-router"],"disabled_providers":["{file:names.txt}"]})", true, false},
      // Texts that OpenCode leaves as they stand.
      {R"({"disabled_providers":["{env}","{ENV:X}","{env:}","\u007benv:X}"]})", false, false},
      {R"({"theme":"{env:T}","provider":{"other":{"options":{"apiKey":"{file:k}"}}}})", false, false},
  };
  std::vector<Case> all = cases;
  const std::string named = R"({"enabled_providers":["korvex-router","{file:)" + absolute + R"(}"]})";
  all.push_back({named.c_str(), false, false});
  for (const Case& c : all) {
    auto doc = DecodeObject(c.doc);
    ASSERT_TRUE(doc.has_value()) << c.doc;
    EXPECT_EQ(ProviderFiltersExcludeRouter(*doc, refs), c.excludes) << c.doc;
    EXPECT_EQ(SetsManagedMembers(*doc), c.sets_managed) << c.doc;
  }
  // Without a home, "~/" leads nowhere known.
  auto home = DecodeObject(R"({"enabled_providers":["korvex-router","{file:~/names.txt}"]})");
  EXPECT_TRUE(ProviderFiltersExcludeRouter(*home, {"", dir.P("oc")}));
}

// OpenCode takes a provider entry only as an object, empty or not.
TEST(OpenCodeReach, ProviderEntriesOpenCodeRefuses) {
  struct Case {
    const char* doc;
    bool refused_written;  // in the file the write replaces the managed entry of
    bool refused_read;     // in a file read as it stands
  };
  const std::vector<Case> cases = {
      {R"({"theme":"x"})", false, false},
      {R"({"provider":{}})", false, false},
      {R"({"provider":{"other":{},"korvex-router":{"options":{}}}})", false, false},
      {R"({"provider":null})", false, true},
      {R"({"provider":"x"})", true, true},
      {R"({"provider":[{}]})", true, true},
      {R"({"provider":{"other":null}})", true, true},
      {R"({"provider":{"other":5}})", true, true},
      {R"({"provider":{"other":"x"}})", true, true},
      {R"({"provider":{"other":[]}})", true, true},
      {R"({"provider":{"other":true}})", true, true},
      {R"({"provider":{"korvex-router":"x"}})", false, true},
      {R"({"provider":{"korvex-router":null,"other":{}}})", false, true},
      {R"({"provider":{"korvex-router":{},"other":null}})", true, true},
  };
  for (const Case& c : cases) {
    auto doc = DecodeObject(c.doc);
    ASSERT_TRUE(doc.has_value()) << c.doc;
    EXPECT_EQ(ProvidersRefused(*doc, true), c.refused_written) << c.doc;
    EXPECT_EQ(ProvidersRefused(*doc, false), c.refused_read) << c.doc;
  }
}

#ifndef _WIN32
// OpenCode stops at a referenced file it cannot read, one that it can see
// included: the reference keeps the router out for a user who cannot.
TEST(OpenCodeReachChild, AsAnotherUser) {
  if (testing::ChildAction() != "references") GTEST_SKIP() << "runs only as a child";
  const std::string d = testing::ChildDir();
  auto doc = DecodeObject(R"({"enabled_providers":["korvex-router","{file:names.txt}"]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(ProviderFiltersExcludeRouter(*doc, {d, d + "/closed"}));
  EXPECT_FALSE(ProviderFiltersExcludeRouter(*doc, {d, d + "/open"}));
}

TEST(OpenCodeReach, ReferenceToAFileTheUserCannotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  testing::TempDir tmp;
  const std::string d = tmp.root();
  ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  for (const auto& [folder, mode] : {std::pair{"closed", 0600}, std::pair{"open", 0644}}) {
    const std::string dir = d + "/" + folder;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    testing::TempDir::Put(dir + "/names.txt", "other");
    ASSERT_EQ(chmod((dir + "/names.txt").c_str(), mode), 0);
  }
  const testing::ChildRun child =
      testing::RunChildTestAsAnotherUser("OpenCodeReachChild.AsAnotherUser", "references", d);
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}
#endif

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
