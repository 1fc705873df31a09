// A fresh directory per test, removed afterwards, with small file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "platform/crypto.h"
#include "platform/file.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace korvex::agent::testing {

// Each instance owns a directory named from eight random bytes in lowercase hex under the system
// temporary directory; copying is deleted, so only one destructor removes it.
class TempDir {
 public:
  TempDir() {
    std::string random = platform::RandomBytes(8).value();
    root_ = (std::filesystem::temp_directory_path() /
             ("korvex-agent-test-" +
              platform::HexLower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(random.data()), 8))))
                .string();
    std::filesystem::create_directories(root_);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first so that a test which narrowed the root's mode does
    // not stop remove_all; errors go to ec and are ignored.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& root() const { return root_; }
  std::string P(std::string_view name) const { return path::native::Join({root_, name}); }

  static void Put(const std::string& p, std::string_view content) {
    // Binary mode with truncation replaces any existing content and leaves line endings
    // untranslated.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string Get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Lstat does not follow a final link, so a dangling link counts as existing.
  static bool Exists(const std::string& p) { return platform::Lstat(p).ok(); }
  // Names in dir that start with prefix, sorted.
  static std::vector<std::string> Names(const std::string& dir, std::string_view prefix = "") {
    std::vector<std::string> out;
    Result<std::vector<platform::DirEntry>> entries = platform::ListDirectory(dir);
    if (!entries.ok()) return out;
    for (const auto& e : *entries) {
      // rfind at position 0 only checks the start of the name; an empty prefix matches every
      // entry, and a directory that cannot be listed gives an empty list.
      if (e.name.rfind(prefix, 0) == 0) out.push_back(e.name);
    }
    return out;
  }
#ifndef _WIN32
  // A Unix socket's file at p, which stays after its descriptor is closed.
  static bool PutSocket(const std::string& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path so that the zero-initialized structure keeps a
    // terminating zero byte.
    if (p.size() >= sizeof(addr.sun_path)) return false;
    p.copy(addr.sun_path, p.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return bound;
  }
#endif

 private:
  std::string root_;
};

}  // namespace korvex::agent::testing
