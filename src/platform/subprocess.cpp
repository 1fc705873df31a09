// The portable halves of the child-process facility: Windows command-line
// quoting and environment-block normalisation are pure text work, kept here
// so both builds can test them. Close is the backends' own.
#include <algorithm>
#include <map>

#include "platform/subprocess.h"

namespace korvex::platform {

PipeEnd::~PipeEnd() { Close(); }

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  // Backslashes before the closing quote are doubled too.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += QuoteWindowsArg(args[i]);
  }
  return out;
}

namespace {

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::vector<std::string> NormalizeWindowsEnvironment(const std::vector<std::string>& env,
                                                     std::string_view system_root) {
  // Keyed by the upper-cased name, which is also the order CreateProcessW
  // expects the block to be in.
  std::map<std::string, std::string> by_name;
  for (const std::string& entry : env) {
    // A leading '=' belongs to the name (the hidden "=C:" entries).
    std::size_t eq = entry.find('=', 1);
    if (eq == std::string::npos || eq == 0) continue;
    by_name[UpperAscii(std::string_view(entry).substr(0, eq))] = entry;
  }
  if (!system_root.empty() && by_name.find("SYSTEMROOT") == by_name.end()) {
    by_name["SYSTEMROOT"] = "SYSTEMROOT=" + std::string(system_root);
  }
  std::vector<std::string> out;
  out.reserve(by_name.size());
  for (auto& [name, entry] : by_name) out.push_back(std::move(entry));
  return out;
}

}  // namespace korvex::platform
