// Small helpers of the Agent end-to-end tests: the stand-in router's
// catalog, a member's text cut out of a response line, and agent files
// read and written whole.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace korvex::app {

// The stand-in router's script of a catalog with the one model "m-a".
inline constexpr const char* kOneModelScript =
    R"(models_body={"object":"list","data":[{"id":"m-a","object":"model"}]})"
    "\n";

// The text between `open` and the next `close` ("" when `open` is absent).
inline std::string Between(const std::string& s, const std::string& open, char close) {
  size_t at = s.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return s.substr(at, s.find(close, at) - at);
}

inline std::string Read(const std::string& p) {
  std::ifstream in(std::filesystem::u8path(p), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the file whole, making its directory first.
inline void Put(const std::string& p, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::u8path(p).parent_path());
  std::ofstream(std::filesystem::u8path(p), std::ios::binary | std::ios::trunc) << content;
}

}  // namespace korvex::app
