// A pull tokenizer over one JSON text, in the style of Go's
// json.Decoder.Token()/More(): commas and colons are consumed implicitly,
// every call to Next() yields one structural token or one scalar, and the
// state machine refuses anything that is not RFC 8259 JSON. It never
// recurses; nesting is bounded by a depth limit (default 10,000, as Go's
// scanner: 10,000 levels are accepted, 10,001 refused).
//
// Typical strict reader on top of it (JSON Pointer paths are the caller's):
//
//   Tokenizer tz(text);
//   read a value:   auto t = tz.Next();           // error -> "json" at path
//   array:          for (i = 0; tz.More(); ++i) read element i at path/i;
//                   then tz.Next() must be kEndArray (else "json" at path)
//   object:         while (tz.More()) { key = tz.Next() (a kString with
//                   is_key set, else error -> "json" at path); read value at
//                   path/key; } then tz.Next() must be kEndObject
//   after the top:  auto t = tz.Next();
//                   kEndOfInput -> fine; a token -> a further value
//                   ("trailing_json"); an error -> stray bytes ("json").
//
// More() is true when the next non-blank byte exists and is neither ']' nor
// '}' (a ',' counts as more, so "[1,2,]" fails in the Next() that reads the
// third element, as Go's decoder does: {"a":[1,2,}]} fails at "/a/2").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace korvex::json {

inline constexpr std::size_t kDefaultMaxDepth = 10000;

enum class TokenKind : std::uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEndOfInput,  // only white space remains, outside any container
};

struct Token {
  TokenKind kind = TokenKind::kEndOfInput;
  // A string in member-name position.
  bool is_key = false;
  // Byte offset of the token's first byte in the input.
  std::size_t offset = 0;
  // The exact bytes of the token: a string with its quotes and escapes,
  // a number's literal text (RFC 8259 grammar already checked).
  std::string_view raw;
  // kString only: the unescaped bytes, Go style (invalid UTF-8 bytes and
  // lone or mismatched surrogate escapes become U+FFFD; NUL is kept).
  // Left empty by a tokenizer that leaves strings raw.
  std::string value;
  // kString only: the bytes between the quotes are the value as they are
  // (no escapes, valid UTF-8).
  bool verbatim = false;
  // kNumber only: where in raw the integer digits end (at the '.', the
  // 'e' or 'E', or the end) and where the exponent's 'e' or 'E' is
  // (raw.size() without one): so that readers need not scan it again.
  std::size_t integer_end = 0;
  std::size_t exponent_at = 0;
};

// Attached (Error::As<SyntaxError>) to every syntax error of the tokenizer.
struct SyntaxError {
  std::size_t offset;  // where the offending byte is (input size at end)
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, std::size_t max_depth = kDefaultMaxDepth);

  // The next token. At the top level any number of values may follow one
  // another (a stream); kEndOfInput comes when only white space is left
  // there. Inside a container the end of input is a syntax error. Errors
  // are sticky: later calls return the same error.
  Result<Token> Next();
  // The same into token (its buffers are reused, its fields all set on
  // success): for readers that pull many tokens.
  Error Next(Token& token);
  // Next(token) for a reader that wants one kind of token here: false on an
  // error or on any other kind.
  bool NextIs(Token& token, TokenKind kind) { return !Next(token) && token.kind == kind; }

  // Go Decoder.More(): whether the next non-blank byte exists and is not
  // ']' or '}'.
  bool More() {
    if (error_) return false;
    SkipBlanks();
    return pos_ < input_.size() && input_[pos_] != ']' && input_[pos_] != '}';
  }

  // Consumes one whole value (the next token and, for a container, all up
  // to its matching end). Used to skip a member value after its key.
  Error SkipValue();
  // After Next() returned kBeginObject/kBeginArray: consumes up to and
  // including the matching end token.
  Error SkipRestOfContainer();

  // Bytes consumed so far: after a token, the offset just past it.
  std::size_t Offset() const { return pos_; }
  // Containers open right now.
  std::size_t Depth() const { return depth_; }
  std::string_view Input() const { return input_; }

  // From now on kString tokens leave value empty: for readers that take
  // strings from raw (a verbatim one as it is, others through UnquoteInto)
  // and so unescape only what they keep.
  void LeaveStringsRaw() { raw_strings_ = true; }

 private:
  enum class State : std::uint8_t {
    kTopValue,
    kArrayStart,
    kArrayValue,
    kArrayComma,
    kObjectStart,
    kObjectKey,
    kObjectColon,
    kObjectValue,
    kObjectComma,
  };

  Error Fail(std::string text, std::size_t at);
  Error TokenError(unsigned char c);
  // "invalid character ... context" for the byte at.
  Error BadByte(std::size_t at, const char* context);
  Error UnexpectedEnd();
  bool ValueAllowed() const {
    return state_ == State::kTopValue || state_ == State::kArrayStart || state_ == State::kArrayValue ||
           state_ == State::kObjectValue;
  }
  void ValueEnd() {
    if (state_ == State::kArrayStart || state_ == State::kArrayValue) {
      state_ = State::kArrayComma;
    } else if (state_ == State::kObjectValue) {
      state_ = State::kObjectComma;
    }
  }
  void SkipBlanks() {
    while (pos_ < input_.size()) {
      const char c = input_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  Error ScanString(Token& token);
  Error ScanEscape(std::size_t& i);
  Error ScanNumber(Token& token);
  Error ScanLiteral(Token& token, std::string_view word, TokenKind kind);
  // Steps over the token at pos_ when it is a comma, a colon, a string
  // without escapes, control or non-ASCII bytes, or an integer, exactly as
  // Next would; false, with nothing consumed, for anything else (Next then
  // reads it, errors included).
  bool SkipPlainToken();

  std::string_view input_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  State state_ = State::kTopValue;
  // The open containers, one bit each (set for an object): the first 64
  // levels in shallow_, deeper ones in deep_ (most texts are shallow).
  void PushContainer(bool object);
  void PopContainer();
  bool TopIsObject() const;
  std::uint64_t shallow_ = 0;
  std::vector<std::uint64_t> deep_;
  std::size_t depth_ = 0;
  bool raw_strings_ = false;
  Error error_;
};

// Bytes a string holds as they are: not '"', '\\', a control or non-ASCII.
struct StringPlainBytes {
  bool of[256];
  constexpr StringPlainBytes() : of() {
    for (int c = 0; c < 256; ++c) of[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
};
inline constexpr StringPlainBytes kStringPlain;

// The end of the run from i of bytes that a JSON string holds as they are
// (printable ASCII but '"' and '\\'): where a string's scan must look.
// Eight bytes at a time; for a short string a byte loop over kStringPlain
// is cheaper.
std::size_t PlainRun(std::string_view s, std::size_t i);

// Go-style unquoting of the bytes between a string's quotes (escapes
// already checked by the tokenizer).
void UnquoteInto(std::string_view content, std::string& out);

// The rune an escape stands for and the bytes it takes.
struct Escape {
  char32_t rune;
  std::size_t size;
};
// The escape at s[i] (a backslash followed by at least one byte, checked
// by the tokenizer), Go style: a \u escape of a lone or mismatched
// surrogate is U+FFFD; a pair of them is one rune.
Escape DecodeEscape(std::string_view s, std::size_t i);

// Whether text holds exactly one well-formed JSON value and only white
// space around it.
Error Validate(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// The input without a leading UTF-8 byte-order mark (EF BB BF).
std::string_view SkipUtf8Bom(std::string_view text);

}  // namespace korvex::json
