/*
 * Reads and interprets agent configuration files. ReadConfig gives the bounded bytes of a regular
 * file, and DecodeObject splits a single JSON object into member names and raw value text.
 * StripJSONC turns JSON with comments and trailing commas into plain JSON with one character state
 * machine, calling NextTokenAt after each comma to look past white space and comments.
 * IsRegularFile and PathWritable answer questions about a path with stat and, for writability, a
 * trial open.
 */
#include "agent/files/config_read.h"

#include "base/path.h"
#include "json/tokenizer.h"
#include "platform/file.h"

namespace korvex::agent::files {

// Returns the same static instance on every call, so callers can match a failure against it.
const Error& ErrConfigTooLarge() {
  static const Error kErr = Error::New("configuration file is too large");
  return kErr;
}

const Error& ErrUnterminatedJsonc() {
  static const Error kErr = Error::New("unterminated JSONC token");
  return kErr;
}

Result<std::string> ReadConfig(const std::string& path) {
  KORVEX_ASSIGN_OR_RETURN(platform::File file, platform::File::OpenRegularRead(path));
  Result<std::string> content = file.ReadAll(kMaxConfigBytes);
  (void)file.Close();
  // The close result is ignored and only the read decides the outcome; the platform's too-large
  // failure becomes the configuration one, and every other failure, such as a missing file, passes
  // through unchanged.
  if (!content.ok() && content.error().Is(platform::FileTooLargeError())) return ErrConfigTooLarge();
  return content;
}

std::optional<ObjectMembers> DecodeObject(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  json::Tokenizer tz(bytes);
  json::Token tok;
  if (tz.Next(tok) || tok.kind != json::TokenKind::kBeginObject) return std::nullopt;
  ObjectMembers members;
  while (tz.More()) {
    if (tz.Next(tok) || tok.kind != json::TokenKind::kString || !tok.is_key) return std::nullopt;
    std::string name = std::move(tok.value);
    // The raw value is sliced between this offset and the one after SkipValue, so nested values
    // keep their original spacing; for `"a" : 1` the slice may begin with ` : ` and the stored
    // value is `1`.
    const std::size_t after_key = tz.Offset();
    if (tz.SkipValue()) return std::nullopt;
    // Between the key and the value stand only blanks and the colon.
    std::string_view raw = bytes.substr(after_key, tz.Offset() - after_key);
    const std::size_t start = raw.find_first_not_of(" \t\r\n:");
    raw.remove_prefix(start == std::string_view::npos ? raw.size() : start);
    members.insert_or_assign(std::move(name), std::string(raw));
  }
  // After the closing brace only the end of input may follow, so a second value or a stray byte
  // gives nullopt.
  if (tz.Next(tok) || tok.kind != json::TokenKind::kEndObject) return std::nullopt;
  if (tz.Next(tok) || tok.kind != json::TokenKind::kEndOfInput) return std::nullopt;
  return members;
}

namespace {

// Where the next byte stands that is neither white space nor inside a
// comment, from `at` on; the size of the input when there is none. An
// unterminated block comment runs to the end (the main pass fails it).
std::size_t NextTokenAt(std::string_view in, std::size_t at) {
  while (at < in.size()) {
    const char c = in[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (c == '/' && at + 1 < in.size() && in[at + 1] == '/') {
      const std::size_t end = in.find('\n', at + 2);
      at = end == std::string_view::npos ? in.size() : end + 1;
    } else if (c == '/' && at + 1 < in.size() && in[at + 1] == '*') {
      const std::size_t end = in.find("*/", at + 2);
      at = end == std::string_view::npos ? in.size() : end + 2;
    } else {
      return at;
    }
  }
  return at;
}

}  // namespace

Result<std::string> StripJSONC(std::string_view in) {
  enum class State { kOutside, kString, kLineComment, kBlockComment };
  State state = State::kOutside;
  // Only meaningful inside a string: it marks that the previous byte was an unpaired backslash, so
  // `\"` does not end the string while `\\"` does.
  bool escaped = false;
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (state) {
      case State::kLineComment:
        if (c == '\n') {
          out.push_back(c);
          state = State::kOutside;
        }
        break;
      case State::kBlockComment:
        if (c == '*' && i + 1 < in.size() && in[i + 1] == '/') {
          ++i;
          state = State::kOutside;
        }
        break;
      case State::kString:
        out.push_back(c);
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          state = State::kOutside;
        }
        break;
      case State::kOutside:
        if (c == '"') {
          out.push_back(c);
          state = State::kString;
        } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
          ++i;
          state = State::kLineComment;
        } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
          ++i;
          state = State::kBlockComment;
        } else if (c == ',') {
          const std::size_t j = NextTokenAt(in, i + 1);
          if (j >= in.size() || (in[j] != ']' && in[j] != '}')) out.push_back(c);
        } else {
          out.push_back(c);
        }
        break;
    }
  }
  // An unfinished line comment is accepted at the end of input; an open string or block comment is
  // not.
  if (state == State::kString || state == State::kBlockComment) return ErrUnterminatedJsonc();
  return out;
}

bool IsRegularFile(const std::string& path) {
  Result<platform::FileInfo> info = platform::Stat(path);
  return info.ok() && info->IsRegular();
}

bool PathWritable(const std::string& path) {
  Result<platform::FileInfo> info = platform::Stat(path);
  if (info.ok()) {
    if (!info->IsRegular()) return false;
    Result<platform::File> f =
        platform::File::Open(path, platform::Access::kWrite, platform::Disposition::kOpenExisting);
    if (!f.ok()) return false;
    // Close returns an error value, so true means both the open and the close worked.
    return !f->Close();
  }
  if (!platform::IsNotExist(info.error())) return false;
  // For a missing path the nearest existing ancestor decides; it must be a writable directory, so
  // a regular file there makes the path unwritable.
  std::string dir = path::native::Dir(path);
  for (;;) {
    Result<platform::FileInfo> d = platform::Stat(dir);
    if (d.ok()) return d->IsDirectory() && platform::DirectoryWritable(dir);
    if (!platform::IsNotExist(d.error())) return false;
    std::string parent = path::native::Dir(dir);
    // When Dir no longer shortens the path, the walk has reached the top without finding any
    // existing ancestor.
    if (parent == dir) return false;
    dir = std::move(parent);
  }
}

}  // namespace korvex::agent::files
