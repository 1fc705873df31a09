/*
 * Tests the router state file's writer and reader against real files in a fresh temporary
 * directory per test. Write must produce fixed, indented, HTML-safe JSON, leave no temporary file
 * behind, and on POSIX set owner-only permissions. Read must accept small variations, reject
 * anything that is not exactly one JSON record with an ErrStateCorrupt error, and pass a missing
 * file through as the file system's own not-exist error. The fixture helpers P, Put, Get and Names
 * build paths under root_ and read or write raw bytes, so expected file contents are compared byte
 * for byte.
 */
#include "state/router_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/path.h"
#include "platform/file.h"
#include "platform/target.h"

namespace korvex::state {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the directory name keeps concurrent or leftover runs from sharing a root.
    root_ = (fs::temp_directory_path() / ("korvex-state-test-" + std::to_string(std::random_device{}()))).string();
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  std::string P(std::string_view name) const { return path::native::Join({root_, name}); }
  // Binary mode writes the content unchanged, so a BOM, "\r\n" or stray bytes reach the reader
  // exactly as written in each case.
  void Put(const std::string& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }
  std::string Get(const std::string& p) {
    // Reads at most 1 << 20 = 1,048,576 bytes, far more than any record here.
    auto r = platform::ReadFile(p, 1 << 20);
    // EXPECT rather than ASSERT because the helper returns a value; on failure the empty string
    // then fails the caller's comparison as well.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : std::string();
  }
  // Returns the directory's entry names, or an empty list if listing fails, which callers compare
  // against the single expected name.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = platform::ListDirectory(dir);
    if (entries.ok()) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  std::string root_;
};

// Sets every field so that the key order and each field's encoding are checked; LogPath holds '&',
// '<' and '>' to exercise the HTML-safe escaping.
RouterState FullDesktopRecord() {
  RouterState s;
  s.PID = 4242;
  s.ListenAddr = "http://127.0.0.1:19099";
  s.BinaryPath = "C:\\Program Files\\Korvex\\korvex-router.exe";
  s.LogPath = "C:\\Users\\A&B <x>\\korvex-router-logs\\2026-03-01\\10-15-30.log";
  s.StartedAt = "2026-03-01T10:15:31Z";
  s.ProcessStartedAt = "2026-03-01T10:15:30.1234567Z";
  s.ProcessExecutable = s.BinaryPath;
  s.Owner = "desktop";
  s.DesktopSessionID = "session-1";
  s.InstallationID = "install-1";
  s.PackageGeneration = 3;
  s.ManagerPID = 99;
  s.ManagerProcessStartedAt = "2026-03-01T10:00:00Z";
  s.ManagerProcessExecutable = "C:\\Korvex\\korvex-router-manager.exe";
  s.ManagerVersion = "0.3.7";
  s.RouterVersion = "1.2.3";
  s.DeploymentID = "velmorant-production";
  s.ManagementProtocolVersion = "4";
  return s;
}

TEST_F(StateFileTest, WritesKeysInOrderIndentedAndHtmlSafe) {
  const std::string file = P("data/desktop-state.json");
  // Write returns an Error that tests false on success; the "data" directory does not exist yet,
  // so Write must create it.
  ASSERT_FALSE(Write(file, FullDesktopRecord()));
  EXPECT_EQ(Get(file),
            "{\n"
            "  \"pid\": 4242,\n"
            "  \"listen_addr\": \"http://127.0.0.1:19099\",\n"
            "  \"binary_path\": \"C:\\\\Program Files\\\\Korvex\\\\korvex-router.exe\",\n"
            "  \"log_path\": \"C:\\\\Users\\\\A\\u0026B \\u003cx\\u003e\\\\korvex-router-logs\\\\2026-03-01\\\\10-15-30.log\",\n"
            "  \"started_at\": \"2026-03-01T10:15:31Z\",\n"
            "  \"process_started_at\": \"2026-03-01T10:15:30.1234567Z\",\n"
            "  \"process_executable\": \"C:\\\\Program Files\\\\Korvex\\\\korvex-router.exe\",\n"
            "  \"owner\": \"desktop\",\n"
            "  \"desktop_session_id\": \"session-1\",\n"
            "  \"installation_id\": \"install-1\",\n"
            "  \"package_generation\": 3,\n"
            "  \"manager_pid\": 99,\n"
            "  \"manager_process_started_at\": \"2026-03-01T10:00:00Z\",\n"
            "  \"manager_process_executable\": \"C:\\\\Korvex\\\\korvex-router-manager.exe\",\n"
            "  \"manager_version\": \"0.3.7\",\n"
            "  \"router_version\": \"1.2.3\",\n"
            "  \"deployment_id\": \"velmorant-production\",\n"
            "  \"management_protocol_version\": \"4\"\n"
            "}\n");
  auto back = Read(file);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Reading back must rebuild a record equal to the one written, field for field.
  EXPECT_EQ(*back, FullDesktopRecord());

  // An empty record keeps only "pid"; the replacement leaves no temporary file.
  ASSERT_FALSE(Write(file, RouterState{}));
  // Zero and empty fields are left out, except "pid", which is written even as 0.
  EXPECT_EQ(Get(file), "{\n  \"pid\": 0\n}\n");
  EXPECT_EQ(Names(P("data")), std::vector<std::string>{"desktop-state.json"});
  if constexpr (platform::kPosix) {
    // On POSIX the file is readable only by its owner (0600) and the created directory only usable
    // by its owner (0700).
    EXPECT_EQ(platform::Stat(file)->PermissionBits(), 0600u);
    EXPECT_EQ(platform::Stat(P("data"))->PermissionBits(), 0700u);
  }
}

TEST_F(StateFileTest, ReaderIsLenientButRefusesWhatIsNotOneRecord) {
  // corrupt selects the error path; owner and pid are the values expected only when the record is
  // accepted.
  struct Case {
    const char* name;
    std::string content;
    bool corrupt;
    std::string owner;
    std::int64_t pid;
  };
  // Accepted: a UTF-8 BOM, unknown keys, keys in any letter case, a repeated key (the last wins),
  // a null field or top-level null (left empty), trailing whitespace. Refused: a pid that is not a
  // plain integer literal, empty or blank input, a non-object, or anything after the value.
  const std::vector<Case> cases = {
      {"bom and unknown key", "\xEF\xBB\xBF{\"pid\":4194000,\"owner\":\"desktop\",\"extra\":[1]}", false, "desktop",
       4194000},
      {"key case", "{\"Owner\":\"cli\",\"PID\":7}", false, "cli", 7},
      {"last duplicate wins", "{\"owner\":\"cli\",\"owner\":\"desktop\",\"pid\":1}", false, "desktop", 1},
      {"null field", "{\"owner\":null,\"pid\":2}", false, "", 2},
      {"top-level null", "null", false, "", 0},
      {"trailing blanks", "{\"pid\":3}\r\n\t ", false, "", 3},
      {"fractional pid", "{\"pid\":1.0,\"owner\":\"desktop\"}", true, "", 0},
      {"quoted pid", "{\"pid\":\"5\",\"owner\":\"desktop\"}", true, "", 0},
      {"exponent pid", "{\"pid\":1e3}", true, "", 0},
      {"empty", "", true, "", 0},
      {"blank", " \n", true, "", 0},
      {"array", "[]", true, "", 0},
      {"string", "\"x\"", true, "", 0},
      {"stray bytes", "{\"pid\":1} x", true, "", 0},
      {"bad json", "{\"pid\":", true, "", 0},
  };
  // Each case overwrites the same file; SCOPED_TRACE labels any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(P("s.json"), c.content);
    auto got = Read(P("s.json"));
    if (c.corrupt) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrStateCorrupt));
      // rfind with position 0 only matches at the start, so this checks that the message begins
      // with the prefix.
      EXPECT_EQ(got.error().Message().rfind("manager state is corrupt: ", 0), 0u) << got.error().Message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Owner, c.owner);
      EXPECT_EQ(got->PID, c.pid);
    }
  }

  // Two whole objects back to back still count as corrupt, with the exact message naming multiple
  // values.
  Put(P("two.json"), "{\"pid\":1}{\"pid\":2}");
  auto two = Read(P("two.json"));
  ASSERT_FALSE(two.ok());
  EXPECT_TRUE(two.error().Is(ErrStateCorrupt));
  EXPECT_EQ(two.error().Message(), "manager state is corrupt: multiple JSON values");
}

TEST_F(StateFileTest, MissingFileIsTheFileSystemsError) {
  // Both a missing file and a missing parent directory must report not-exist, not corruption.
  for (const std::string& p : {P("absent.json"), P("no/such/dir/state.json")}) {
    auto got = Read(p);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(platform::IsNotExist(got.error())) << got.error().Message();
    EXPECT_FALSE(got.error().Is(ErrStateCorrupt));
  }
}

TEST_F(StateFileTest, FailedReplaceKeepsNoTemporaryFile) {
  // A non-empty directory where the file should be: the move fails.
  const std::string target = P("setup-state.json");
  // The child entry keeps the directory non-empty, so moving the finished temporary file over it
  // fails.
  fs::create_directories(fs::path(target) / "inside");
  Error err = Write(target, FullDesktopRecord());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("replace state file: ", 0), 0u) << err.Message();
  // After the failure only the blocking directory remains in root_: the temporary file was
  // removed.
  EXPECT_EQ(Names(root_), std::vector<std::string>{"setup-state.json"});
}

}  // namespace
}  // namespace korvex::state
