// OpenCode's files as OpenCode reads them, through the manager binary
// against the stand-in router: an opencode.json with comments and trailing
// commas detected, previewed, written and cleaned up; writes that OpenCode
// would ignore (provider filters, an opencode.jsonc beside that takes the
// managed members over) refused, with detection showing the file at fault.
// Where the real OpenCode is installed, its model request reaches the
// router with the written key.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "agent/files/temp_dir_for_tests.h"
#include "agent/plan/plan.h"
#include "app/agent_params.h"
#include "app/agent_write_e2e_for_tests.h"
#include "app/real_agent_for_tests.h"
#include "json/decode.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/subprocess.h"
#include "platform/target.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace korvex::app {
namespace {

constexpr const char* kOpenCodeDoc = R"({"version":1,"opencode":{"default_model":"m-a","models":{"m-a":{}}}})";
constexpr const char* kConfigInvalid =
    R"({"id":"q","error":{"code":"CONFIG_INVALID","message":"Agent configuration is invalid"}})";
constexpr const char* kCommented =
    "// mine\n{\n  \"theme\": \"dark\", /* kept */\n  \"provider\": {\"other\": {\"npm\": \"x\"},},\n}\n";

struct DetectLine {
  AgentDetectResult result;
  static json::Fields JsonFields() { return {json::Field<&DetectLine::result>("result")}; }
};

// A recovery file as the test states it: its path and reasons.
using Listed = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The OpenCode binary that scripts/install-deps.sh installs.
std::string OpenCodeBinary() {
  if (auto set = platform::GetEnv("KORVEX_TEST_OPENCODE"); set && !set->empty()) return *set;
  auto home = platform::GetEnv("HOME");
  if (!home) return "";
  return path::native::Join({*home, ".cache", "korvex-opencode", "1.19.5", "node_modules", ".bin", "opencode"});
}

class AgentOpenCodeE2ETest : public AgentWriteE2ETest {
 protected:
  void SetUp() override {
    AgentWriteE2ETest::SetUp();
    agents_ = R"(["opencode"])";
    doc_ = kOpenCodeDoc;
  }
  // OpenCode's own folder under a home of the sandbox, in place of
  // OPENCODE_CONFIG. Linux only: under Wine the home is the prefix's.
  std::string UseHomeFolder() {
    std::erase_if(env_,
                  [](const std::string& e) { return e.starts_with("OPENCODE_CONFIG=") || e.starts_with("HOME="); });
    env_.push_back("HOME=" + P("home"));
    fs::create_directories(fs::u8path(P("home/.config/opencode")));
    return P("home/.config/opencode");
  }
  AgentState OpenCodeState() {
    const std::string line = Ask("agent.detect", "{}");
    DetectLine d;
    EXPECT_FALSE(json::DecodeLenient(line, &d)) << line;
    d.result.agents.resize(3);
    return d.result.agents[1];
  }
  static Listed Files(const AgentState& s) {
    Listed out;
    for (const AgentRecoveryFileState& f : s.recovery.files.value_or(std::vector<AgentRecoveryFileState>{})) {
      out.emplace_back(f.path, f.reasons);
    }
    return out;
  }
  // Preview, write and the write's answer; the preview's answer in `preview`.
  std::string PreviewAndWrite(std::string& preview, bool drift = false) {
    const std::string catalog = Catalog();
    preview = Preview(catalog);
    const std::string token = Between(preview, R"("revision_token":")", '"');
    EXPECT_FALSE(token.empty()) << preview;
    return Ask("agent.write", WriteParams(catalog, token, drift, false), "w");
  }
  // The managers' and routers' log files, one after the other.
  std::string Logs() const { return LogsBelow({P("state"), P("data")}); }
  // The router's log line of the first model request that the real OpenCode
  // sends from the sandbox's home folder, with `args` after "run" and `more_env`
  // in its environment; "" when none came.
  std::string RealOpenCodeRequest(const std::string& opencode, const std::vector<std::string>& args,
                                  const std::vector<std::string>& more_env = {}) const {
    std::vector<std::string> env = platform::Environ();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("HOME=") || e.starts_with("XDG_"); });
    for (const std::string& e :
         {"HOME=" + P("home"), "XDG_CONFIG_HOME=" + P("home/.config"), "XDG_DATA_HOME=" + P("home/.local/share"),
          "XDG_CACHE_HOME=" + P("home/.cache"), "XDG_STATE_HOME=" + P("home/.local/state"),
          std::string("OPENCODE_DISABLE_AUTOUPDATE=1"), std::string("OPENCODE_DISABLE_MODELS_FETCH=1")}) {
      env.push_back(e);
    }
    env.insert(env.end(), more_env.begin(), more_env.end());
    // A project folder of its own, so that no project configuration is found.
    fs::create_directories(fs::u8path(P("work")));
    platform::SpawnOptions o;
    o.program = opencode;
    o.args = {opencode, "run"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.dir = P("work");
    o.stdin_spec = platform::StdioSpec::Null();
    return RunUntilRequest(o, [this] { return Logs(); }, " POST /v1/chat/completions ", std::chrono::minutes(5));
  }
  // A config.json that the manager lets stand, with `names` beside it in the
  // folder: the write succeeds, the agent is configured, and the real OpenCode
  // started without --model sends its request to the router with the key.
  // `more` adds to the folder before the manager starts.
  void RealOpenCodeReachesTheRouterBeside(const std::string& config_json, const std::string& names = "",
                                          const std::vector<std::string>& opencode_env = {},
                                          const std::function<void(const std::string&)>& more = {}) {
    if (platform::kWindows) GTEST_SKIP() << "OpenCode runs on the Linux side only";
    if (!fs::exists(fs::u8path(OpenCodeBinary()))) GTEST_SKIP() << "OpenCode is not installed at " << OpenCodeBinary();
    Script(std::string(kOneModelScript) + "log_auth=1\n");
    const std::string dir = UseHomeFolder();
    Put(path::native::Join({dir, "config.json"}), config_json);
    if (!names.empty()) Put(path::native::Join({dir, "names.txt"}), names);
    if (more) more(dir);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string preview;
    const std::string written = PreviewAndWrite(preview);
    ASSERT_NE(written.find(R"("success":true)"), std::string::npos) << written;
    EXPECT_TRUE(OpenCodeState().configured);
    Finish();

    const std::string line = RealOpenCodeRequest(OpenCodeBinary(), {"hello"}, opencode_env);
    ASSERT_FALSE(line.empty()) << "no model request; OpenCode's own log is in " << P("home/.local/share/opencode/log");
    EXPECT_NE(line.find(std::string(" auth=Bearer ") + kKey), std::string::npos) << line;
  }
};

TEST_F(AgentOpenCodeE2ETest, CommentedFileIsDetectedPreviewedWrittenAndCleanedUp) {
  const std::string file = P("oc/opencode.json");
  Put(file, kCommented);
  ASSERT_NO_FATAL_FAILURE(Start());
  AgentState s = OpenCodeState();
  EXPECT_EQ(s.format, "json");
  EXPECT_TRUE(s.exists);
  EXPECT_FALSE(s.invalid);
  EXPECT_FALSE(s.configured);
  EXPECT_EQ(Files(s), (Listed{{file, {}}}));

  std::string preview;
  std::string written = PreviewAndWrite(preview);
  EXPECT_NE(preview.find(std::string(agent::kOpenCodeInPlaceWarning)), std::string::npos) << preview;
  EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  std::string content = Read(file);
  EXPECT_NE(content.find(kKey), std::string::npos) << content;
  EXPECT_NE(content.find("\"theme\": \"dark\""), std::string::npos) << content;
  EXPECT_NE(content.find("\"other\""), std::string::npos) << content;
  EXPECT_EQ(content.find("//"), content.find("//127.0.0.1")) << content;
  EXPECT_TRUE(OpenCodeState().configured);

  // The user adds a comment after the write: a change like any other, to
  // be approved, and nothing that blocks the next write or the cleanup.
  Put(file, "// added by hand\n" + content);
  s = OpenCodeState();
  EXPECT_TRUE(s.configured);
  EXPECT_TRUE(s.recovery.reasons.empty());
  written = PreviewAndWrite(preview, true);
  EXPECT_NE(preview.find(std::string(agent::kOpenCodeInPlaceWarning)), std::string::npos) << preview;
  EXPECT_NE(preview.find(R"("drifted_agents":["opencode"])"), std::string::npos) << preview;
  EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  Put(file, "// added by hand\n" + Read(file));
  const std::string token = CleanupToken("opencode");
  ASSERT_FALSE(token.empty());
  const std::string cleaned = Ask("agent.cleanup.write", R"({"agent":"opencode","revision_token":")" + token +
                                                             R"(","approve_managed_overwrite":true})");
  EXPECT_NE(cleaned.find(R"("success":true)"), std::string::npos) << cleaned;
  content = Read(file);
  EXPECT_EQ(content.find("korvex-router"), std::string::npos) << content;
  EXPECT_NE(content.find("\"theme\":\"dark\""), std::string::npos) << content;
  EXPECT_NE(content.find("\"other\""), std::string::npos) << content;
  EXPECT_EQ(Finish().err, "");
}

// Provider filters that keep the router out, and a provider entry that
// OpenCode stops at, which the merge would keep.
TEST_F(AgentOpenCodeE2ETest, ProviderFiltersAndEntriesOfTheFileAreRefusedAndShown) {
  const std::string file = P("oc/opencode.json");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string catalog = Catalog();
  for (const char* content : {R"({"disabled_providers":["korvex-router"]})",
                              "// mine\n{\"enabled_providers\": [\"other\",],}\n",
                              R"({"disabled_providers":["{env:U_DIS}"]})",
                              R"({"enabled_providers":["korvex-router","{file:more.txt}"]})",
                              R"({"enabled_providers":["korvex-{env:MORE}"]})",
                              R"({"enabled_providers":["korvex-router","{env:MORE"]})",
                              R"({"provider":{"other":null}})",
                              R"({"provider":{"korvex-router":{},"other":5}})"}) {
    SCOPED_TRACE(content);
    Put(file, content);
    AgentState s = OpenCodeState();
    EXPECT_FALSE(s.configured);
    EXPECT_EQ(Files(s), (Listed{{file, {"unsupported_structure"}}}));
    EXPECT_EQ(Preview(catalog), kConfigInvalid);
    EXPECT_EQ(Read(file), content);
  }
  EXPECT_EQ(Finish().err, "");
}

// OpenCode skips one leading byte-order mark and stops at a second one.
TEST_F(AgentOpenCodeE2ETest, FileAfterTwoByteOrderMarksIsRefusedAndShownAfterOneWritten) {
  const std::string file = P("oc/opencode.json");
  const std::string twice = "\xEF\xBB\xBF\xEF\xBB\xBF{\"theme\": \"dark\"}\n";
  Put(file, twice);
  ASSERT_NO_FATAL_FAILURE(Start());
  AgentState s = OpenCodeState();
  EXPECT_TRUE(s.invalid);
  EXPECT_FALSE(s.configured);
  EXPECT_EQ(Files(s), (Listed{{file, {"syntax_invalid"}}}));
  EXPECT_EQ(Preview(Catalog()), kConfigInvalid);
  EXPECT_EQ(Read(file), twice);

  Put(file, twice.substr(3));
  s = OpenCodeState();
  EXPECT_FALSE(s.invalid);
  EXPECT_EQ(Files(s), (Listed{{file, {}}}));
  std::string preview;
  const std::string written = PreviewAndWrite(preview);
  EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  EXPECT_NE(Read(file).find("\"theme\": \"dark\""), std::string::npos) << Read(file);
  EXPECT_TRUE(OpenCodeState().configured);
  EXPECT_EQ(Finish().err, "");
}

TEST_F(AgentOpenCodeE2ETest, HomeFolderFileBesideThatWinsIsRefusedAndShown) {
  if (platform::kWindows) GTEST_SKIP() << "under Wine the home folder is the prefix's own";
  const std::string dir = UseHomeFolder();
  const std::string json = path::native::Join({dir, "opencode.json"});
  const std::string jsonc = path::native::Join({dir, "opencode.jsonc"});
  Put(json, kCommented);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string catalog = Catalog();
  struct Case {
    const char* beside;
    const char* reason;
  };
  for (const Case& c : {Case{"{\"model\": \"other/x\", // mine\n}\n", "unsupported_structure"},
                        Case{"{\"provider\": {\"korvex-router\": {\"options\": {}}}}\n", "unsupported_structure"},
                        Case{"{\"disabled_providers\": [\"korvex-router\"]}\n", "unsupported_structure"},
                        Case{"{\"provider\": {\"other\": 5}}\n", "unsupported_structure"},
                        Case{"{\"enabled_providers\": [\"korvex-router\", \"{env:MORE\"]}\n", "unsupported_structure"},
                        Case{"\xEF\xBB\xBF\xEF\xBB\xBF{}\n", "syntax_invalid"}}) {
    SCOPED_TRACE(c.beside);
    Put(jsonc, c.beside);
    AgentState s = OpenCodeState();
    EXPECT_EQ(s.path, json);
    EXPECT_FALSE(s.configured);
    EXPECT_EQ(Files(s), (Listed{{json, {}}, {jsonc, {c.reason}}}));
    EXPECT_EQ(Preview(catalog), kConfigInvalid);
    EXPECT_EQ(Read(json), kCommented);
    EXPECT_EQ(Read(jsonc), c.beside);
  }
  // A harmless opencode.jsonc beside: the commented opencode.json is written.
  Put(jsonc, "{\"theme\": \"light\", // mine\n}\n");
  EXPECT_EQ(Files(OpenCodeState()), (Listed{{json, {}}}));
  std::string preview;
  const std::string written = PreviewAndWrite(preview);
  EXPECT_NE(preview.find(std::string(agent::kOpenCodeJsonInPlaceWarning)), std::string::npos) << preview;
  EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  EXPECT_TRUE(OpenCodeState().configured);
  EXPECT_EQ(Read(jsonc), "{\"theme\": \"light\", // mine\n}\n");
  EXPECT_EQ(Finish().err, "");
}

// OpenCode reads the folder's config.json before every other file: what in
// it keeps OpenCode off the router is refused and shown, a root model there
// loses to the file written.
TEST_F(AgentOpenCodeE2ETest, HomeFolderConfigJsonThatKeepsTheRouterOutIsRefusedAndShown) {
  if (platform::kWindows) GTEST_SKIP() << "under Wine the home folder is the prefix's own";
  const std::string dir = UseHomeFolder();
  const std::string json = path::native::Join({dir, "opencode.json"});
  const std::string legacy = path::native::Join({dir, "config.json"});
  Put(json, kCommented);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string catalog = Catalog();
  const std::string harmless = "{\"model\": \"other/x\", // mine\n}\n";
  struct Case {
    const char* content;
    const char* reason;
  };
  for (const Case& c : {Case{R"({"enabled_providers":["other"]})", "unsupported_structure"},
                        Case{R"({"disabled_providers":["{env:U_DIS}"]})", "unsupported_structure"},
                        Case{R"({"provider":"x"})", "unsupported_structure"},
                        Case{R"({"provider":{"other":null}})", "unsupported_structure"},
                        Case{R"({"provider":{"other":5}})", "unsupported_structure"},
                        Case{R"({"provider":{"korvex-router":"x"}})", "unsupported_structure"},
                        Case{R"({"enabled_providers":["korvex-router","{env:MORE"]})", "unsupported_structure"},
                        Case{"\xEF\xBB\xBF\n", "syntax_invalid"},
                        Case{"\xEF\xBB\xBF\xEF\xBB\xBF{}", "syntax_invalid"},
                        Case{"{\"model\": ", "syntax_invalid"}}) {
    SCOPED_TRACE(c.content);
    // Previewed while harmless, changed before the write.
    Put(legacy, harmless);
    const std::string token = Between(Preview(catalog), R"("revision_token":")", '"');
    ASSERT_FALSE(token.empty());
    Put(legacy, c.content);
    AgentState s = OpenCodeState();
    EXPECT_EQ(s.path, json);
    EXPECT_FALSE(s.configured);
    EXPECT_EQ(Files(s), (Listed{{json, {}}, {legacy, {c.reason}}}));
    EXPECT_EQ(Preview(catalog), kConfigInvalid);
    EXPECT_EQ(Ask("agent.write", WriteParams(catalog, token, false, false)), kConfigInvalid);
    EXPECT_EQ(Read(json), kCommented);
    EXPECT_EQ(Read(legacy), c.content);
    // Nothing was written, a backup neither.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::u8path(dir)), fs::directory_iterator()), 2);
  }
  Put(legacy, harmless);
  EXPECT_EQ(Files(OpenCodeState()), (Listed{{json, {}}}));
  std::string preview;
  const std::string written = PreviewAndWrite(preview);
  EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  EXPECT_TRUE(OpenCodeState().configured);
  EXPECT_EQ(Read(legacy), harmless);
  // A config.json that OpenCode stops at leaves the cleanup available.
  Put(legacy, R"({"provider":{"other":null}})");
  EXPECT_FALSE(OpenCodeState().configured);
  const std::string token = CleanupToken("opencode");
  ASSERT_FALSE(token.empty());
  const std::string cleaned = Ask("agent.cleanup.write", R"({"agent":"opencode","revision_token":")" + token +
                                                             R"(","approve_managed_overwrite":false})");
  EXPECT_NE(cleaned.find(R"("success":true)"), std::string::npos) << cleaned;
  EXPECT_EQ(Read(json).find("korvex-router"), std::string::npos) << Read(json);
  EXPECT_EQ(Read(legacy), R"({"provider":{"other":null}})");
  EXPECT_EQ(Finish().err, "");
}

#ifndef _WIN32
// OpenCode stops at a config.json or opencode.jsonc that it cannot read as
// a file, and hangs at a FIFO: each is refused and shown, and stays as it
// was. A link to nothing it skips, and the write goes on beside one.
TEST_F(AgentOpenCodeE2ETest, HomeFolderFilesBesideThatAreNoRegularFileAreRefusedAndShown) {
  const std::string dir = UseHomeFolder();
  const std::string json = path::native::Join({dir, "opencode.json"});
  const std::string elsewhere = P("elsewhere");
  fs::create_directories(fs::u8path(elsewhere));
  Put(json, kCommented);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string catalog = Catalog();
  struct Layout {
    const char* name;
    std::function<void(const std::string&)> make;
    fs::file_type type;  // followed through a link
  };
  const std::vector<Layout> layouts = {
      {"a folder", [](const std::string& p) { fs::create_directory(fs::u8path(p)); }, fs::file_type::directory},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a socket", [](const std::string& p) { ASSERT_TRUE(agent::testing::TempDir::PutSocket(p)); },
       fs::file_type::socket},
      {"a link to a folder", [&](const std::string& p) { fs::create_directory_symlink(fs::u8path(elsewhere), p); },
       fs::file_type::directory},
  };
  for (const char* name : {"config.json", "opencode.jsonc"}) {
    const std::string beside = path::native::Join({dir, name});
    for (const Layout& l : layouts) {
      SCOPED_TRACE(std::string(name) + " as " + l.name);
      // Previewed while nothing is beside, made before the write.
      const std::string token = Between(Preview(catalog), R"("revision_token":")", '"');
      ASSERT_FALSE(token.empty());
      ASSERT_NO_FATAL_FAILURE(l.make(beside));
      AgentState s = OpenCodeState();
      EXPECT_EQ(s.path, json);
      EXPECT_FALSE(s.configured);
      EXPECT_EQ(Files(s), (Listed{{json, {}}, {beside, {"non_regular"}}}));
      EXPECT_EQ(Preview(catalog), kConfigInvalid);
      EXPECT_EQ(Ask("agent.write", WriteParams(catalog, token, false, false)), kConfigInvalid);
      EXPECT_EQ(Read(json), kCommented);
      EXPECT_EQ(fs::status(fs::u8path(beside)).type(), l.type);
      EXPECT_EQ(std::distance(fs::directory_iterator(fs::u8path(dir)), fs::directory_iterator()), 2);
      EXPECT_TRUE(fs::is_empty(fs::u8path(elsewhere)));
      fs::remove(fs::u8path(beside));
    }
  }
  for (const char* name : {"config.json", "opencode.jsonc"}) {
    fs::create_symlink(fs::u8path(P("nowhere")), fs::u8path(path::native::Join({dir, name})));
  }
  EXPECT_EQ(Files(OpenCodeState()), (Listed{{json, {}}}));
  std::string preview;
  const std::string written = PreviewAndWrite(preview);
  EXPECT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  EXPECT_TRUE(OpenCodeState().configured);
  EXPECT_FALSE(fs::exists(fs::u8path(P("nowhere"))));
  EXPECT_EQ(Finish().err, "");
}
#endif

TEST_F(AgentOpenCodeE2ETest, RealOpenCodeSendsItsRequestWithTheWrittenKey) {
  if (platform::kWindows) GTEST_SKIP() << "OpenCode runs on the Linux side only";
  const std::string opencode = OpenCodeBinary();
  if (!fs::exists(fs::u8path(opencode))) GTEST_SKIP() << "OpenCode is not installed at " << opencode;
  Script(std::string(kOneModelScript) + "log_auth=1\n");
  const std::string dir = UseHomeFolder();
  Put(path::native::Join({dir, "opencode.json"}), kCommented);
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string preview;
  const std::string written = PreviewAndWrite(preview);
  ASSERT_NE(written.find(R"("success":true)"), std::string::npos) << written;
  Finish();

  const std::string line = RealOpenCodeRequest(opencode, {"--model", "korvex-router/m-a", "hello"});
  ASSERT_FALSE(line.empty()) << "no model request; OpenCode's own log is in " << P("home/.local/share/opencode/log");
  EXPECT_NE(line.find(std::string(" auth=Bearer ") + kKey), std::string::npos) << line;
}

// OpenCode reads config.json first, so the root model written wins over its
// own, and its filters and literal braces let the router in.
TEST_F(AgentOpenCodeE2ETest, RealOpenCodeReachesTheRouterBesideAHarmlessConfigJson) {
  RealOpenCodeReachesTheRouterBeside(
      "{\"model\": \"other/x\", // mine\n \"enabled_providers\": [\"korvex-router\", \"other\"],\n"
      " \"disabled_providers\": [\"{env:}\", \"{env}\"],}\n");
}

// OpenCode skips a file of a byte-order mark alone, as an empty one.
TEST_F(AgentOpenCodeE2ETest, RealOpenCodeReachesTheRouterBesideAConfigJsonOfAByteOrderMark) {
  RealOpenCodeReachesTheRouterBeside("\xEF\xBB\xBF");
}

// A file reference beside the router's own name: OpenCode puts the file's
// text in escaped, so even text that would close the string and add a
// later allow-list is one more name.
TEST_F(AgentOpenCodeE2ETest, RealOpenCodeReachesTheRouterBesideAFileReferenceInTheAllowList) {
  RealOpenCodeReachesTheRouterBeside(R"({"enabled_providers":["korvex-router","{file:names.txt}"]})",
                                     R"("], "enabled_providers": ["other"], "y": [")");
}

// An environment value beside the router's own name in the allow-list is
// more names to OpenCode.
TEST_F(AgentOpenCodeE2ETest, RealOpenCodeReachesTheRouterBesideAnEnvironmentValueInTheAllowList) {
  RealOpenCodeReachesTheRouterBeside(R"({"enabled_providers":["korvex-router","{env:KORVEX_TEST_MORE}"]})", "",
                                     {"KORVEX_TEST_MORE=other"});
}

// One leading byte-order mark in the file written and in config.json, an
// environment value closed beside the router's name, and an opencode.jsonc
// that links to nothing: OpenCode reads past each.
TEST_F(AgentOpenCodeE2ETest, RealOpenCodeReachesTheRouterPastOneMarkAClosedValueAndALinkToNothing) {
  RealOpenCodeReachesTheRouterBeside(
      "\xEF\xBB\xBF{\"enabled_providers\":[\"korvex-router\",\"{env:KORVEX_TEST_MORE}\"]}", "",
      {"KORVEX_TEST_MORE=other"}, [this](const std::string& dir) {
        Put(path::native::Join({dir, "opencode.json"}), std::string("\xEF\xBB\xBF") + kCommented);
        fs::create_symlink(fs::u8path(P("nowhere")), fs::u8path(path::native::Join({dir, "opencode.jsonc"})));
      });
}

}  // namespace
}  // namespace korvex::app
