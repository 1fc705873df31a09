// agent.models and agent.render through the manager binary: the model list
// fetched from the stand-in router (started when absent), signed into a
// catalog token, the prefill read from fixture files of the agents, and
// fragments rendered under that token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/agent_e2e_for_tests.h"
#include "app/app_sandbox_for_tests.h"
#include "app/manager_child_for_tests.h"
#include "base/base64.h"

namespace korvex::app {
namespace {

namespace fs = std::filesystem;

// The catalog lists m-b before m-a; the replies below expect the models sorted, m-a first.
constexpr const char* kModels =
    R"(models_body={"object":"list","data":[{"id":"m-b","object":"model"},{"id":"m-a","object":"model"}]})"
    "\n";
// Agents are asked as codex then claude, yet token claims and rendered fragments come back as
// claude then codex.
constexpr const char* kAsk = R"({"owner":"cli","agents":["codex","claude"],"api_key":"sk-test-abcdefgh1234"})";
// A model document in which every tier of the first agent inherits primary model m-a and codex
// uses m-b, both in the catalog.
constexpr const char* kDoc =
    R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},"codex":{"model":"m-b"}})";

// Escapes only backslash and double quote, which is enough for the sandbox paths compared in
// rendered replies.
std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// True when s is non-empty and uses only the URL-safe base64 alphabet with no padding.
bool TokenChars(std::string_view s) {
  return !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                           std::string_view::npos;
}

class AgentModelsE2ETest : public AppSandboxTest {
 protected:
  // The catalog script is set before the manager starts; the claude and codex directories are made
  // here because the class's Put creates none, while no opencode directory is ever made.
  void SetUp() override {
    OpenSandbox("korvex-agent-models-e2e-");
    Script(kModels);
    env_ = ManagerEnv();
    env_.push_back("CLAUDE_CONFIG_DIR=" + P("claude"));
    env_.push_back("CODEX_HOME=" + P("codex"));
    env_.push_back("OPENCODE_CONFIG=" + P("oc/opencode.json"));
    fs::create_directories(fs::u8path(P("claude")));
    fs::create_directories(fs::u8path(P("codex")));
    child_ = Child::Start(ManagerPath(), {"serve", "-listen", listen_, "-router-sidecar", router_}, env_);
    ASSERT_TRUE(child_);
  }
  // router.stop shuts the sidecar down first, so the manager can exit with code 0 and nothing on
  // standard error.
  void TearDown() override {
    if (child_) {
      Ask("router.stop", "{}");
      Finished f = child_->Finish();
      EXPECT_EQ(f.code, 0);
      EXPECT_EQ(f.err, "");
    }
    CloseSandbox();
  }
  // The answer line to one request, without its line feed.
  std::string Ask(const std::string& method, const std::string& params, const std::string& id = "q") {
    return child_->Ask(method, params, id);
  }
  std::string Models() { return Ask("agent.models", kAsk); }
  std::string Render(const std::string& agents, const std::string& token, const std::string& doc,
                     const std::string& extra = "") {
    return Ask("agent.render",
               R"({"agents":)" + agents + R"(,"catalog_token":")" + token + R"(","model_config":)" + doc + extra + "}");
  }
  // Unlike the shared helper Put, this one creates no parent directory, so callers write only into
  // directories that already exist.
  static void Put(const std::string& p, std::string_view content) {
    std::ofstream(fs::u8path(p), std::ios::binary | std::ios::trunc) << content;
  }
  // Path of a file in the agent transaction state directory inside the sandbox.
  std::string State(const std::string& name) const { return P("data/agent-transactions/" + name); }

  std::vector<std::string> env_;
  std::unique_ptr<Child> child_;
};

TEST_F(AgentModelsE2ETest, CatalogTokenAndRender) {
  const std::string router = "http://" + listen_;
  // Nothing needs the router yet: render refuses without a signing key,
  // and never makes one.
  EXPECT_EQ(Ask("agent.render", R"({"agents":["claude"],"catalog_token":"x.y","model_config":{}})", "r1"),
            R"({"id":"r1","error":{"code":"MODEL_STATE_INVALID","message":"Agent model state is invalid"}})");
  EXPECT_TRUE(fs::exists(fs::u8path(State("agent-operation.lock"))));
  EXPECT_FALSE(fs::exists(fs::u8path(State("token-signing-key.json"))));

  // The parameter checks come before the router is asked.
  EXPECT_EQ(Ask("agent.models", R"({"owner":"Desktop","agents":["claude"],"api_key":"k"})"),
            R"({"id":"q","error":{"code":"INVALID_PARAMS","message":"owner must be cli or desktop"}})");
  EXPECT_EQ(Ask("agent.models", R"({"owner":"cli","agents":["claude","claude"],"api_key":"k"})"),
            R"({"id":"q","error":{"code":"INVALID_PARAMS","message":"duplicate Agent selection"}})");
  EXPECT_EQ(Ask("agent.models", R"({"owner":"cli","agents":["claude"],"api_key":")" + std::string(16385, 'k') + "\"}"),
            R"({"id":"q","error":{"code":"INVALID_PARAMS","message":"bounded api_key is required"}})");
  EXPECT_FALSE(fs::exists(fs::u8path(P("state/setup-state.json"))));

  // A last-applied record without its key: discovery (after the router
  // was started for the list) makes no key either.
  Put(State("last-applied-model-config.json"), "{}");
  EXPECT_EQ(Models(), R"({"id":"q","error":{"code":"MODEL_STATE_INVALID","message":"Agent model state is invalid"}})");
  EXPECT_FALSE(fs::exists(fs::u8path(State("token-signing-key.json"))));
  fs::remove(fs::u8path(State("last-applied-model-config.json")));

  const std::string models = Models();
  const std::string token = Between(models, R"("catalog_token":")", '"');
  // Models are sorted, the API base is the router URL plus /v1, and with no agent files both
  // existing and preset are empty.
  EXPECT_EQ(models, R"({"id":"q","result":{"models":["m-a","m-b"],"catalog_token":")" + token +
                        R"(","router_base_url":")" + router + R"(","api_base_url":")" + router +
                        R"(/v1","existing":{"model_config":{},"unavailable_models":{},"drifted_agents":[]},)"
                        R"("preset":{"model_config":{},"unavailable_agents":{}}}})");
  EXPECT_TRUE(fs::exists(fs::u8path(P("state/setup-state.json"))));
  // The token is payload.signature, both parts URL-safe base64 without padding, with a signature
  // of exactly 43 characters.
  const size_t dot = token.find('.');
  ASSERT_NE(dot, std::string::npos) << token;
  EXPECT_TRUE(TokenChars(token.substr(0, dot)));
  EXPECT_TRUE(TokenChars(token.substr(dot + 1)));
  EXPECT_EQ(token.size() - dot - 1, 43u);

  std::ifstream key_in(fs::u8path(State("token-signing-key.json")), std::ios::binary);
  const std::string key_file((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  // The key file's exact layout is head with a 32-character generation, then 43 standard base64
  // characters, then the closing quote, brace and line feed, so its size is head plus 46.
  const std::string generation = Between(key_file, R"("generation":")", '"');
  EXPECT_EQ(generation.size(), 32u);
  const std::string head = R"({"version":1,"generation":")" + generation + R"(","key":")";
  ASSERT_EQ(key_file.size(), head.size() + 43 + 3) << key_file;
  EXPECT_EQ(key_file.substr(0, head.size()), head);
  EXPECT_EQ(key_file.substr(head.size() + 43), "\"}\n");
  EXPECT_EQ(key_file.substr(head.size(), 43).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
  // On non-Windows systems the key file is readable and writable by its owner only.
  if (!platform::kWindows) {
    EXPECT_EQ(fs::status(fs::u8path(State("token-signing-key.json"))).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // The payload is JSON with keys in sorted order, agents and models sorted, and the key file's
  // generation as key_generation.
  auto payload = base64::Decode(token.substr(0, dot), base64::kRawUrl);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(*payload, R"({"agents":["claude","codex"],"canonicalization":"jcs-rfc8785-v1",)"
                      R"("deployment_id":"velmorant-production","key_generation":")" + generation +
                          R"(","models":["m-a","m-b"],"owner":"cli","protocol_version":"4","router_base_url":")" +
                          router + R"(","simplify":true,"version":1})");
  // Deterministic: the same claims under the same key.
  EXPECT_EQ(Between(Models(), R"("catalog_token":")", '"'), token);

  // Render: the document alone, the key never there.
  const std::string rendered = Render(R"(["codex","claude"])", token, kDoc);
  EXPECT_EQ(rendered.find('<'), std::string::npos);
  const std::string redacted = R"(\u003credacted-api-key\u003e)";
  const std::string claude_content =
      R"({\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \")" + redacted + R"(\",\n    \"ANTHROPIC_BASE_URL\": \")" +
      router +
      R"(\",\n    \"ANTHROPIC_CUSTOM_MODEL_OPTION\": \"m-a\",\n    \"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"m-a\",\n)"
      R"(    \"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"m-a\",\n    \"ANTHROPIC_DEFAULT_SONNET_MODEL\": \"m-a\",\n)"
      R"(    \"ANTHROPIC_MODEL\": \"m-a\",\n    \"DISABLE_AUTOUPDATER\": \"1\",\n    \"ENABLE_TOOL_SEARCH\": \"true\"\n  }\n}\n)";
  const std::string codex_content =
      R"(cli_auth_credentials_store = \"file\"\nmodel = \"m-b\"\nmodel_provider = \"korvex-router\"\n\n)"
      R"([model_providers]\n  [model_providers.korvex-router]\n    base_url = \")" + router +
      R"(/v1\"\n    name = \"VelmorantRouter\"\n    requires_openai_auth = true\n    wire_api = \"responses\"\n)";
  const std::string auth_content =
      R"({\n  \"OPENAI_API_KEY\": \")" + redacted + R"(\",\n  \"auth_mode\": \"apikey\"\n}\n)";
  // Fragments come as claude config, codex config, codex auth, each with path, format and exact
  // content, and model_config is echoed with its keys sorted.
  EXPECT_EQ(rendered,
            R"({"id":"q","result":{"model_config":{"claude":{"haiku":{"inherit_primary":true},"opus":{"inherit_primary":true},)"
            R"("primary":{"model":"m-a"},"sonnet":{"inherit_primary":true}},"codex":{"model":"m-b"},"version":1},)"
            R"("fragments":[{"agent":"claude","role":"config","path":)" + JsonText(P("claude/settings.json")) +
                R"(,"format":"json","content":")" + claude_content +
                R"("},{"agent":"codex","role":"config","path":)" + JsonText(P("codex/config.toml")) +
                R"(,"format":"toml","content":")" + codex_content +
                R"("},{"agent":"codex","role":"auth","path":)" + JsonText(P("codex/auth.json")) +
                R"(,"format":"json","content":")" + auth_content + R"("}]}})");
  // Empty modes are no modes.
  EXPECT_EQ(Render(R"(["codex","claude"])", token, kDoc, R"(,"modes":{})"), rendered);

  const std::string stale = R"({"id":"q","error":{"code":"MODEL_CATALOG_STALE","message":"Agent model catalog is stale"}})";
  // Flips the last character to a different letter: 'A' becomes 'B' and anything else becomes 'A'.
  std::string tampered = token;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // A token issued for codex and claude used for codex alone is stale, as is a tampered token; a
  // model outside the catalog is a configuration error, any non-empty mode is refused by render,
  // and a blank token counts as missing.
  EXPECT_EQ(Render(R"(["codex"])", token, kDoc), stale);
  EXPECT_EQ(Render(R"(["codex","claude"])", tampered, kDoc), stale);
  EXPECT_EQ(Render(R"(["codex","claude"])", token,
                   R"({"version":1,"claude":{"primary":{"model":"m-a"},"haiku":{"inherit_primary":true},)"
                   R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},"codex":{"model":"zzz"}})"),
            R"({"id":"q","error":{"code":"MODEL_CONFIG_INVALID","message":"Agent model configuration is invalid"}})");
  EXPECT_EQ(Render(R"(["codex","claude"])", token, kDoc, R"(,"modes":{"claude":"merge"})"),
            R"({"id":"q","error":{"code":"INVALID_PARAMS","message":"modes are supported only by Agent preview and write"}})");
  EXPECT_EQ(Render(R"(["codex","claude"])", "  ", kDoc),
            R"({"id":"q","error":{"code":"INVALID_PARAMS","message":"catalog_token is required"}})");
}

TEST_F(AgentModelsE2ETest, PrefillFromTheAgentsFiles) {
  // Builds settings whose primary and sonnet models carry the [1m] suffix, with the opus model and
  // the max output token text as given.
  auto settings = [](const std::string& opus, const std::string& tokens) {
    return R"({"env":{"ANTHROPIC_MODEL":"m-a[1m]","ANTHROPIC_DEFAULT_HAIKU_MODEL":"m-b",)"
           R"("ANTHROPIC_DEFAULT_SONNET_MODEL":"m-a[1m]","ANTHROPIC_DEFAULT_OPUS_MODEL":")" +
           opus + R"(","CLAUDE_CODE_MAX_OUTPUT_TOKENS":")" + tokens + R"("}})";
  };
  // Cuts the existing object out of the reply; when either marker is missing the whole line is
  // returned, so a failed comparison shows the error.
  auto existing_whole = [&](const std::string& agents) {
    const std::string line = Ask("agent.models", R"({"owner":"cli","agents":)" + agents + R"(,"api_key":"k"})");
    size_t from = line.find(R"("existing":)");
    size_t to = line.find(R"(,"preset":)");
    if (from == std::string::npos || to == std::string::npos) return line;
    from += std::string(R"("existing":)").size();
    return line.substr(from, to - from);
  };
  Put(P("claude/settings.json"), settings("m-b", "100"));
  // m-a[1m] reads as model m-a with context 1m, sonnet equal to primary becomes inherit_primary,
  // and the text "100" becomes the number 100; the file differs from what would be written, so
  // claude is drifted.
  EXPECT_EQ(existing_whole(R"(["claude"])"),
            R"({"model_config":{"claude":{"haiku":{"model":"m-b"},"max_output_tokens":100,"opus":{"model":"m-b"},)"
            R"("primary":{"context":"1m","model":"m-a"},"sonnet":{"inherit_primary":true}},"version":1},)"
            R"("unavailable_models":{},"drifted_agents":["claude"]})");
  Put(P("claude/settings.json"), settings("m-z", "100"));
  // An opus model absent from the catalog empties the prefill and lists m-z as unavailable, while
  // the agent stays drifted.
  EXPECT_EQ(existing_whole(R"(["claude"])"),
            R"({"model_config":{},"unavailable_models":{"claude":["m-z"]},"drifted_agents":["claude"]})");
  Put(P("claude/settings.json"), settings("m-b", "0100"));
  // A token count with a leading zero gives no prefill and no drift.
  EXPECT_EQ(existing_whole(R"(["claude"])"), R"({"model_config":{},"unavailable_models":{},"drifted_agents":[]})");

  // Codex beside it, asked first: reported in the fixed order.
  Put(P("claude/settings.json"), settings("m-b", "100"));
  Put(P("codex/config.toml"), "model_provider = \"korvex-router\"\nmodel = \"m-a\"\n");
  // Codex is asked first, yet it still follows claude in drifted_agents.
  const std::string both = existing_whole(R"(["codex","claude"])");
  EXPECT_NE(both.find(R"("codex":{"model":"m-a"})"), std::string::npos) << both;
  EXPECT_NE(both.find(R"("drifted_agents":["claude","codex"])"), std::string::npos) << both;
}

// Reads the file whole; the result is empty when the file cannot be opened.
std::string FileText(const std::string& p) {
  std::ifstream in(fs::u8path(p), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A router whose heads are Go's own short forms is understood; an answer
// that declares a long body and ends early failed to arrive, it is not
// judged invalid.
TEST_F(AgentModelsE2ETest, GoHeadsAndShortBodies) {
  const std::string usage = R"({"owner":"cli","period":"7d","api_key":"sk-test-abcdefgh1234"})";
  // With these framing flags in the script, both the catalog and the usage call still succeed.
  Script(std::string(kModels) + "reload=1\nno_reason=1\nlf_heads=1\n");
  EXPECT_NE(Models().find(R"("models":["m-a","m-b"])"), std::string::npos);
  EXPECT_NE(Ask("apikey.usage", usage).find(R"("result")"), std::string::npos);

  // A body declared at 2,000,000 bytes that ends early counts as a failed request for both
  // methods, not as an invalid response.
  Script(std::string(kModels) + "reload=1\napi_length=2000000\n");
  EXPECT_EQ(Models(), R"({"id":"q","error":{"code":"MODEL_DISCOVERY_FAILED","message":"model catalog request failed"}})");
  EXPECT_EQ(Ask("apikey.usage", usage),
            R"({"id":"q","error":{"code":"USAGE_REQUEST_FAILED","message":"usage request failed"}})");

  // Past the bound for real: invalid.
  Script("reload=1\nmodels_body={\"data\":[{\"id\":\"m-a\"}]}" + std::string(1048577, ' ') + "\n");
  EXPECT_EQ(Models(),
            R"({"id":"q","error":{"code":"MODEL_RESPONSE_INVALID","message":"model catalog response is invalid"}})");
}

// A same-user process that joins the router's port (SO_REUSEPORT) and
// claims the router's PID accepts a share of the manager's connections:
// each of those is refused before any request carries the key.
TEST_F(AgentModelsE2ETest, PortSharerNeverReceivesTheKey) {
  if (platform::kWindows) GTEST_SKIP() << "Wine names no owner of a connection";
  // The router records its state to router.json, and its pid is read from there up to the next
  // comma.
  Script(std::string(kModels) + "reuse_port=1\nrecord=" + P("router.json") + "\n");
  ASSERT_NE(Models().find(R"("result")"), std::string::npos);
  const std::string pid = Between(FileText(P("router.json")), R"("pid":)", ',');
  ASSERT_FALSE(pid.empty());

  const std::string sharer_script = P("sharer-script.txt");
  // The sharer's script claims the same pid and deployment in its /version answer and also sets
  // reuse_port, so both processes listen on listen_.
  Put(sharer_script, std::string(kModels) + "reuse_port=1\n" +
                         R"(version_body={"version":"1.2.3-test","pid":)" + pid +
                         R"(,"deployment_id":"velmorant-production","management_protocol_version":"4"})" + "\n");
  std::vector<std::string> env;
  // The sharer gets the parent environment with its own TEST_ROUTER_SCRIPT in place of any
  // inherited one.
  for (const std::string& e : platform::Environ()) {
    if (e.rfind("TEST_ROUTER_SCRIPT=", 0) != 0) env.push_back(e);
  }
  env.push_back("TEST_ROUTER_SCRIPT=" + sharer_script);
  auto sharer = Child::Start(router_, {"-listen", listen_, "-log", P("sharer.log")}, env);
  ASSERT_TRUE(sharer);
  // Kills and reaps the sharer on every way out of the test, including a failed ASSERT.
  struct Stop {
    Child& c;
    ~Stop() {
      (void)c.proc->Kill();
      (void)c.proc->Wait();
    }
  } stop{*sharer};
  // Polls the sharer's log every 20 ms for up to 30 s, failing at once on a listen failure.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (FileText(P("sharer.log")).find("listening on") == std::string::npos) {
    ASSERT_EQ(FileText(P("sharer.log")).find("listen failed"), std::string::npos) << FileText(P("sharer.log"));
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the sharer never listened";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  int served = 0, refused = 0;
  // Forty calls alternate catalog and usage; each must be served or refused as
  // MODEL_CATALOG_STALE, and any other reply fails the test.
  for (int i = 0; i < 40; ++i) {
    const std::string got =
        i % 2 == 0 ? Models() : Ask("apikey.usage", R"({"owner":"cli","period":"7d","api_key":"sk-test-abcdefgh1234"})");
    if (got.find(R"("result")") != std::string::npos) {
      ++served;
    } else if (got.find(R"("code":"MODEL_CATALOG_STALE")") != std::string::npos) {
      ++refused;
    } else {
      ADD_FAILURE() << got;
    }
  }
  const std::string shared = FileText(P("sharer.log"));
  // No request reaching the sharer carried an authorization header, it was asked /version, and
  // both served and refused calls occurred, so connections reached both processes.
  EXPECT_EQ(shared.find("authorization"), std::string::npos) << shared;
  // The sharer got connections (it was asked "/version") and each was refused.
  EXPECT_NE(shared.find("GET /version"), std::string::npos) << shared;
  EXPECT_GT(refused, 0);
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace korvex::app
