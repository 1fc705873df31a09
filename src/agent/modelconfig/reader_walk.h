// The strict reader's walk over one JSON value, shared by the value tree
// reader and the flat canonical reader so that both accept exactly the same
// texts. The walk owns the rules (nesting, string and array bounds, finite
// numbers, one member name per object) and the JSON Pointer of a refusal,
// which it builds only when refusing; the sink builds whatever it keeps.
//
// A sink provides (tokens carry value unless the tokenizer leaves strings
// raw):
//   void Begin(bool object);
//   bool Key(json::Token& key);            // false: the name is a repeat
//   void String(json::Token& string);
//   bool Number(const json::Token& number); // false: no finite double
//   void Literal(json::TokenKind kind);    // true, false or null
//   bool End();                            // false: refused at the close
// Tokens passed by reference may be taken from (their buffers moved out).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/modelconfig/reader.h"
#include "agent/modelconfig/validation_error.h"
#include "json/tokenizer.h"

namespace korvex::modelconfig::internal {

class ReaderWalk {
 public:
  explicit ReaderWalk(json::Tokenizer& tz) : tz_(tz) {}

  template <class Sink>
  Error Run(Sink& sink) {
    json::Token& t = token_;
    bool read_next = true;
    for (;;) {
      if (read_next) {
        if (tz_.Next(t)) return Fault(depth_, "json");
        switch (t.kind) {
          case json::TokenKind::kBeginArray:
          case json::TokenKind::kBeginObject: {
            const bool object = t.kind == json::TokenKind::kBeginObject;
            if (open_.size() == depth_) open_.emplace_back();
            Frame& f = open_[depth_++];
            f.is_object = object;
            f.count = 0;
            sink.Begin(object);
            break;
          }
          case json::TokenKind::kString:
            if (TooLong(t)) return Fault(depth_, "string_size");
            sink.String(t);
            Delivered();
            break;
          case json::TokenKind::kNumber:
            if (!sink.Number(t)) return Fault(depth_, "number");
            Delivered();
            break;
          case json::TokenKind::kTrue:
          case json::TokenKind::kFalse:
          case json::TokenKind::kNull:
            sink.Literal(t.kind);
            Delivered();
            break;
          case json::TokenKind::kEndArray:
          case json::TokenKind::kEndObject:
          case json::TokenKind::kEndOfInput:
            return Fault(depth_, "json");
        }
      }
      if (depth_ == 0) return Error();
      Frame& f = open_[depth_ - 1];
      if (tz_.More()) {
        if (f.is_object) {
          if (tz_.Next(t) || t.kind != json::TokenKind::kString) return Fault(depth_ - 1, "json");
          f.key = t.raw;
          if (!sink.Key(t)) return Fault(depth_, "duplicate_key");
        } else if (f.count >= kMaxArrayElements) {
          return Fault(depth_ - 1, "array_size");
        }
        read_next = true;
        continue;
      }
      const json::TokenKind want = f.is_object ? json::TokenKind::kEndObject : json::TokenKind::kEndArray;
      if (tz_.Next(t) || t.kind != want) return Fault(depth_ - 1, "json");
      if (!sink.End()) return Fault(depth_ - 1, f.is_object ? "duplicate_key" : "json");
      --depth_;
      Delivered();
      read_next = false;
    }
  }

 private:
  struct Frame {
    bool is_object = false;
    std::size_t count = 0;  // values delivered so far
    std::string_view key;   // objects: the quoted name being read, in the input
  };

  // Whether a string's unescaped text is over the bound, read from raw (a
  // tokenizer may leave strings raw): no byte between the quotes stands
  // for more than three.
  bool TooLong(const json::Token& t) {
    const std::string_view content = t.raw.substr(1, t.raw.size() - 2);
    if (t.verbatim) return content.size() > kMaxStringBytes;
    if (content.size() <= kMaxStringBytes / 3) return false;
    json::UnquoteInto(content, unescaped_);
    return unescaped_.size() > kMaxStringBytes;
  }

  // A value of the innermost open container is complete.
  void Delivered() {
    if (depth_ > 0) ++open_[depth_ - 1].count;
  }

  // The refusal at the pointer of the value selected by the first levels
  // open containers.
  Error Fault(std::size_t levels, const char* rule) const {
    std::string path;
    for (std::size_t i = 0; i < levels; ++i) {
      const Frame& f = open_[i];
      path = f.is_object ? Pointer(path, Name(f.key)) : Pointer(path, f.count);
    }
    return MakeValidationError(std::move(path), rule);
  }

  // The member name of a quoted name token, read only when refusing.
  static std::string Name(std::string_view quoted) {
    std::string name;
    if (quoted.size() >= 2) json::UnquoteInto(quoted.substr(1, quoted.size() - 2), name);
    return name;
  }

  json::Tokenizer& tz_;
  json::Token token_;
  std::vector<Frame> open_;  // frames beyond depth_ are kept for reuse
  std::size_t depth_ = 0;
  std::string unescaped_;  // a long string being measured
};

// After the value: nothing but white space.
inline Error CheckEnd(json::Tokenizer& tz) {
  json::Token t;
  if (tz.Next(t)) return MakeValidationError("", "json");
  if (t.kind != json::TokenKind::kEndOfInput) return MakeValidationError("", "trailing_json");
  return Error();
}

}  // namespace korvex::modelconfig::internal
