/*
 * Decodes JSON text into C++ objects described by TypeOps tables, using an explicit frame stack
 * instead of recursion. DecodeNext reads one token at a time: a value token is stored through the
 * current ops and target, while container tokens push or pop frames. The three entry points differ
 * in their rules. DecodeEnvelope refuses unknown fields, DecodeStrict also runs ScanUniqueKeys
 * over the text before decoding, and DecodeLenient ignores unknown fields but reports any second
 * value. ParseDouble applies the same number rules on their own.
 */
#include "json/decode.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/unicode.h"

namespace korvex::json {
namespace {

std::string_view TokenName(TokenKind kind) {
  switch (kind) {
    case TokenKind::kBeginObject: return "object";
    case TokenKind::kBeginArray: return "array";
    case TokenKind::kString: return "string";
    case TokenKind::kNumber: return "number";
    case TokenKind::kTrue:
    case TokenKind::kFalse: return "bool";
    case TokenKind::kNull: return "null";
    default: return "token";
  }
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kString: return "string";
    case Kind::kBool: return "bool";
    case Kind::kSigned: return "integer";
    case Kind::kUnsigned: return "unsigned integer";
    case Kind::kDouble: return "number";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kRecord: return "record";
    default: return "value";
  }
}

// Names both sides, for example "cannot decode string into bool".
Error TypeError(const Token& t, const TypeOps* ops) {
  return Error::New("cannot decode " + std::string(TokenName(t.kind)) + " into " + std::string(KindName(ops->kind)));
}

Error NumberError(std::string_view literal, std::string_view why) {
  return Error::New("number " + std::string(literal) + " " + std::string(why));
}

Error StoreSigned(std::string_view lit, const TypeOps* ops, void* target) {
  // A fraction or exponent is refused even when the value is whole, so both "1.0" and "1e3" are
  // refused.
  if (lit.find_first_of(".eE") != std::string_view::npos) return NumberError(lit, "is not an integer");
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // from_chars must consume the whole literal, and the value must also fit the target's bounds.
  // With max_signed 127, "300" is out of range.
  if (ec != std::errc() || end != lit.data() + lit.size() || v < ops->min_signed || v > ops->max_signed) {
    return NumberError(lit, "out of range");
  }
  ops->set_signed(target, v);
  return Error();
}

Error StoreUnsigned(std::string_view lit, const TypeOps* ops, void* target) {
  if (lit.find_first_of(".eE") != std::string_view::npos) return NumberError(lit, "is not an integer");
  std::uint64_t v = 0;
  // from_chars for an unsigned type does not accept a leading '-', so "-1" is reported as out of
  // range.
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || end != lit.data() + lit.size() || v > ops->max_unsigned) {
    return NumberError(lit, "out of range");
  }
  ops->set_unsigned(target, v);
  return Error();
}

Error StoreDouble(std::string_view lit, double* target) {
  double v = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // "1e-400" reaches this branch, strtod returns a finite zero or subnormal, and the value is
  // stored. "1e400" gives infinity and is refused.
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too; an underflow is
    // fine (zero or a subnormal), only an overflow is refused.
    std::string copy(lit);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(v)) return NumberError(lit, "out of range");
  } else if (ec != std::errc() || end != lit.data() + lit.size()) {
    return NumberError(lit, "is not a number");
  }
  *target = v;
  return Error();
}

// Case folding is tried only if no field matches exactly, so an exact match always wins, wherever
// it sits in the list.
const FieldInfo* FindField(const Fields& fields, std::string_view name) {
  for (const FieldInfo& f : fields) {
    if (f.name == name) return &f;
  }
  for (const FieldInfo& f : fields) {
    if (unicode::EqualFoldName(f.name, name)) return &f;
  }
  return nullptr;
}

struct Frame {
  const TypeOps* ops = nullptr;
  void* target = nullptr;
  // kList: elements decoded so far.
  std::size_t index = 0;
};

// The open containers: the first levels inline, as most texts are shallow.
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  // With kInline at 16, frames 1 to 16 live in inline_, and frame 17 is spill_[0].
  Frame& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void push(Frame f) {
    if (size_ < kInline) {
      inline_[size_] = f;
    } else {
      spill_.push_back(f);
    }
    ++size_;
  }
  void pop() {
    // After the decrement, size_ >= kInline means the removed frame was the spilled one. Going
    // from 17 to 16 pops spill_.
    --size_;
    if (size_ >= kInline) spill_.pop_back();
  }

 private:
  static constexpr std::size_t kInline = 16;
  Frame inline_[kInline] = {};
  std::vector<Frame> spill_;
  std::size_t size_ = 0;
};

}  // namespace

const Error& MultipleValuesError() {
  static const Error error = Error::New("multiple JSON values");
  return error;
}

namespace internal {

Error DecodeNext(Tokenizer& tz, const TypeOps* root_ops, void* root, UnknownMembers unknown) {
  FrameStack frames;
  const TypeOps* ops = root_ops;
  void* target = root;
  // When pending is true, the next token is a value to store into ops/target. When it is false,
  // the next token belongs to the top frame as a key, an element or a closer.
  bool pending = true;
  // Reused for every token: no per-token construction.
  Token t;
  for (;;) {
    if (pending) {
      pending = false;
      KORVEX_TRY(tz.Next(t));
      if (t.kind == TokenKind::kEndOfInput) return Error::New("unexpected end of JSON input");
      // null clears optionals, lists and maps, and a raw value records the literal "null". A
      // continue here returns control to the enclosing frame.
      if (t.kind == TokenKind::kNull) {
        switch (ops->kind) {
          case Kind::kOptional:
          case Kind::kList:
          case Kind::kMap: ops->clear(target); break;
          case Kind::kRaw: static_cast<RawValue*>(target)->text.assign(t.raw); break;
          default: break;  // null leaves the field as it is
        }
        continue;
      }
      // Each optional layer emplaces its storage and then decodes into the inner type, so nested
      // optionals are all filled.
      while (ops->kind == Kind::kOptional) {
        target = ops->emplace(target);
        ops = ops->element();
      }
      switch (ops->kind) {
        case Kind::kString:
          if (t.kind != TokenKind::kString) return TypeError(t, ops);
          *static_cast<std::string*>(target) = std::move(t.value);
          break;
        case Kind::kBool:
          if (t.kind != TokenKind::kTrue && t.kind != TokenKind::kFalse) return TypeError(t, ops);
          *static_cast<bool*>(target) = t.kind == TokenKind::kTrue;
          break;
        case Kind::kSigned:
          if (t.kind != TokenKind::kNumber) return TypeError(t, ops);
          KORVEX_TRY(StoreSigned(t.raw, ops, target));
          break;
        case Kind::kUnsigned:
          if (t.kind != TokenKind::kNumber) return TypeError(t, ops);
          KORVEX_TRY(StoreUnsigned(t.raw, ops, target));
          break;
        case Kind::kDouble:
          if (t.kind != TokenKind::kNumber) return TypeError(t, ops);
          KORVEX_TRY(StoreDouble(t.raw, static_cast<double*>(target)));
          break;
        case Kind::kRaw: {
          // After a container is skipped, Offset() is past its closing bracket, so the slice from
          // start covers the whole value. For a scalar it covers just the token.
          const std::size_t start = t.offset;
          if (t.kind == TokenKind::kBeginObject || t.kind == TokenKind::kBeginArray) {
            KORVEX_TRY(tz.SkipRestOfContainer());
          }
          static_cast<RawValue*>(target)->text.assign(tz.Input().substr(start, tz.Offset() - start));
          break;
        }
        case Kind::kList:
          // Not cleared: as in Go, elements already there are decoded into.
          if (t.kind != TokenKind::kBeginArray) return TypeError(t, ops);
          frames.push(Frame{ops, target, 0});
          break;
        case Kind::kMap:
        case Kind::kRecord:
          // Like Go, a repeated object member merges into what is there.
          if (t.kind != TokenKind::kBeginObject) return TypeError(t, ops);
          frames.push(Frame{ops, target, 0});
          break;
        case Kind::kOptional: break;  // unwrapped above
      }
      continue;
    }
    // With no open container and nothing pending, exactly one complete value has been decoded.
    if (frames.empty()) return Error();
    Frame& f = frames.back();
    if (!tz.More()) {
      // The closing bracket or brace, or the syntax error in its place.
      KORVEX_TRY(tz.Next(t));
      // The list is cut to the number of elements decoded. A list that held 5 items, decoded from
      // "[1,2]", ends with 2.
      if (f.ops->kind == Kind::kList) f.ops->truncate(f.target, f.index);
      frames.pop();
      continue;
    }
    if (f.ops->kind == Kind::kList) {
      ops = f.ops->element();
      // An existing element at this index is decoded in place, and a new one is appended only past
      // the end.
      target = f.index < f.ops->size(f.target) ? f.ops->item(f.target, f.index) : f.ops->emplace(f.target);
      ++f.index;
      pending = true;
      continue;
    }
    KORVEX_TRY(tz.Next(t));
    const Token& key = t;
    if (!key.is_key) return Error::New("invalid JSON object key");
    if (f.ops->kind == Kind::kMap) {
      ops = f.ops->element();
      target = f.ops->emplace_key(f.target, key.value);
      pending = true;
      continue;
    }
    const FieldInfo* field = FindField(*f.ops->fields, key.value);
    if (field == nullptr) {
      if (unknown == UnknownMembers::kRefuse) return Error::New("unknown field \"" + key.value + "\"");
      // The member's value is skipped whole, nested containers included.
      KORVEX_TRY(tz.SkipValue());
      continue;
    }
    ops = field->ops();
    target = field->member(f.target);
    pending = true;
  }
}

namespace {

// Only white space may follow the value.
Error RequireEnd(Tokenizer& tz) {
  Token t;
  KORVEX_TRY(tz.Next(t));
  if (t.kind != TokenKind::kEndOfInput) return Error::New("trailing JSON value");
  return Error();
}

// Whether text is an empty object with only white space around it.
bool IsEmptyObjectText(std::string_view text) {
  // "  { }\n" gives true, while "{}x" and "{\"a\":1}" give false.
  const std::size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos || text[b] != '{') return false;
  const std::size_t c = text.find_first_not_of(" \t\r\n", b + 1);
  if (c == std::string_view::npos || text[c] != '}') return false;
  return text.find_first_not_of(" \t\r\n", c + 1) == std::string_view::npos;
}

}  // namespace

Error DecodeEnvelope(std::string_view text, const TypeOps* ops, void* out) {
  Tokenizer tz(text);
  KORVEX_TRY(DecodeNext(tz, ops, out, UnknownMembers::kRefuse));
  return RequireEnd(tz);
}

Error DecodeStrict(std::string_view text, const TypeOps* ops, void* out) {
  // The usual parameters of a method without any: nothing to check or set.
  if (ops->kind == Kind::kRecord && IsEmptyObjectText(text)) return Error();
  // Duplicate keys are found over the whole text before DecodeNext writes anything into out.
  KORVEX_TRY(ScanUniqueKeys(text));
  Tokenizer tz(text);
  KORVEX_TRY(DecodeNext(tz, ops, out, UnknownMembers::kRefuse));
  return RequireEnd(tz);
}

Error DecodeLenient(std::string_view text, const TypeOps* ops, void* out) {
  Tokenizer tz(text);
  KORVEX_TRY(DecodeNext(tz, ops, out, UnknownMembers::kIgnore));
  KORVEX_ASSIGN_OR_RETURN(Token t, tz.Next());
  if (t.kind == TokenKind::kEndOfInput) return Error();
  // The trailing container is skipped first, so a syntax error inside it is returned in place of
  // MultipleValuesError.
  if (t.kind == TokenKind::kBeginObject || t.kind == TokenKind::kBeginArray) KORVEX_TRY(tz.SkipRestOfContainer());
  return MultipleValuesError();
}

}  // namespace internal

// Keeps one key set per open container and loops until the outermost container closes. A top-level
// scalar leaves no level open, so the loop ends after one token. RequireEnd then refuses anything
// after the value.
Error ScanUniqueKeys(std::string_view text, std::size_t max_depth) {
  struct Level {
    std::unordered_set<std::string> keys;
  };
  Tokenizer tz(text, max_depth);
  std::vector<Level> levels;
  Token t;
  do {
    KORVEX_TRY(tz.Next(t));
    switch (t.kind) {
      case TokenKind::kEndOfInput: return Error::New("unexpected end of JSON input");
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray: levels.emplace_back(); break;
      case TokenKind::kEndObject:
      case TokenKind::kEndArray: levels.pop_back(); break;
      case TokenKind::kString:
        // Keys are compared exactly, so "a" and "A" do not count as duplicates here, even though
        // FindField may match both to one field by case folding.
        if (t.is_key && !levels.back().keys.insert(std::move(t.value)).second) {
          return Error::New("duplicate JSON object key");
        }
        break;
      default: break;
    }
  } while (!levels.empty());
  return internal::RequireEnd(tz);
}

// Uses the same rules as decoding: an underflow is accepted and an overflow or non-number is
// refused.
Error ParseDouble(std::string_view literal, double* out) { return StoreDouble(literal, out); }

}  // namespace korvex::json
