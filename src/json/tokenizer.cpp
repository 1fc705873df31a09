/*
 * Turns one JSON text into tokens, one per call, through a state machine that records what may
 * come next, with open containers kept as a bit stack instead of recursion. Next skips blanks and
 * dispatches on the first byte. ScanString, ScanNumber and ScanLiteral check the grammar and fill
 * the Token, then state_ moves on. SkipPlainToken and SkipRestOfContainer step over values without
 * building tokens and fall back to Next for anything unusual. DigitRun and PlainRun find the ends
 * of runs eight bytes at a time, and UnquoteInto with DecodeEscape builds a string's value from
 * its raw bytes. The first error is kept in error_ and returned by every later call.
 */
#include "json/tokenizer.h"

#include <bit>
#include <cstring>
#include <utility>

#include "base/unicode.h"

namespace korvex::json {
namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Overload for plain char, so a byte read from a string_view needs no cast; a char from 0x80 up is
// negative where char is signed and so is not a digit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A hex digit's value 0..15 in either case, or -1, which callers test by sign.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's quoteChar: how an offending byte is named in a message.
std::string QuoteChar(unsigned char c) {
  // A quote or apostrophe gets an escaped form, bytes below 0x20 and from 0x7F up print as \x with
  // two lowercase hex digits (0x01 gives '\x01'), and anything else prints as itself.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c < 0x20 || c >= 0x7F) {
    static const char kHex[] = "0123456789abcdef";
    std::string s = "'\\x";
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
    s.push_back('\'');
    return s;
  }
  return std::string("'") + static_cast<char>(c) + "'";
}

// Reads four hex digits at s[i..i+4); -1 when they are not there.
long Hex4(std::string_view s, std::size_t i) {
  // The bound check makes a truncated escape fail instead of reading past the end: with s of size
  // 5 and i = 2 there are only three bytes left.
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = HexValue(static_cast<unsigned char>(s[i + k]));
    if (h < 0) return -1;
    // Four digits give at most 0xFFFF, so the result is never negative on success.
    v = v * 16 + h;
  }
  return v;
}

// Little-endian words: the lowest byte of a word is the first in memory.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;
// Multiplying a byte by kOnes repeats it in all eight lanes (kOnes * '0' holds '0' in each byte);
// kHigh selects the top bit of each lane.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The index of the first byte with a bit set in a word that has one.
std::size_t FirstMarked(std::uint64_t marks) { return static_cast<std::size_t>(std::countr_zero(marks) / 8); }

// The end of the run of digits from i, eight bytes at a time where it can.
std::size_t DigitRun(std::string_view s, std::size_t i) {
  // Only on little-endian hosts does the lowest byte of a loaded word match the first byte in
  // memory, which FirstMarked relies on; elsewhere only the byte loop runs.
  if constexpr (kLittleEndian) {
    // memcpy reads eight bytes from any alignment; a tail shorter than a word falls through to the
    // byte loop below.
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      // Digits become 0..9, which neither have a high nibble nor get one
      // from adding 6; a carry out of a byte only reaches later bytes.
      const std::uint64_t t = x ^ (kOnes * '0');
      // For ':' (0x3A), t is 0x0A and t + 6 is 0x10, so its high nibble marks it; for '/' (0x2F),
      // t is 0x1F and is marked directly.
      const std::uint64_t stop = (t | (t + kOnes * 6)) & (kOnes * 0xF0);
      if (stop != 0) return i + FirstMarked(stop);
    }
  }
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

}  // namespace

Escape DecodeEscape(std::string_view s, std::size_t i) {
  switch (s[i + 1]) {
    case 'b': return {'\b', 2};
    case 'f': return {'\f', 2};
    case 'n': return {'\n', 2};
    case 'r': return {'\r', 2};
    case 't': return {'\t', 2};
    case 'u': break;
    default: return {static_cast<unsigned char>(s[i + 1]), 2};  // '"', '\\', '/'
  }
  const long r = Hex4(s, i + 2);
  // Returns two as the size so the caller still moves forward.
  if (r < 0) return {unicode::kReplacementChar, 2};  // cannot happen after the tokenizer's checks
  // A code unit outside D800..DFFF is a rune on its own and the escape takes six bytes.
  if (r < 0xD800 || r >= 0xE000) return {static_cast<char32_t>(r), 6};
  long r2 = -1;
  if (r < 0xDC00 && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') r2 = Hex4(s, i + 8);
  // r = 0xD800 with r2 = 0xDC00 gives 0x10000, and r = 0xDBFF with r2 = 0xDFFF gives 0x10FFFF; the
  // pair takes twelve bytes.
  if (r2 >= 0xDC00 && r2 < 0xE000) return {static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00)), 12};
  return {unicode::kReplacementChar, 6};
}

std::size_t PlainRun(std::string_view s, std::size_t i) {
  if constexpr (kLittleEndian) {
    // Eight bytes at a time: the high bit of each byte below 0x20, equal
    // to '"' or '\\', or from 0x80 up; borrows only reach later bytes, so
    // the first byte marked is exact.
    while (i + 8 <= s.size()) {
      std::uint64_t x;
      std::memcpy(&x, s.data() + i, 8);
      // XOR with the repeated quote turns each quote byte into zero, and (v - kOnes) & ~v then
      // sets the high bit of zero lanes; the plain x term marks every byte from 0x80 up by its own
      // high bit.
      const std::uint64_t quote = x ^ (kOnes * '"');
      const std::uint64_t backslash = x ^ (kOnes * '\\');
      const std::uint64_t stop =
          (((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | x) & kHigh;
      if (stop != 0) return i + FirstMarked(stop);
      i += 8;
    }
  }
  while (i < s.size() && kStringPlain.of[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void UnquoteInto(std::string_view s, std::string& out) {
  // The reserve is only an estimate: escapes shrink the text, but each invalid byte grows from one
  // byte to the three of an encoded U+FFFD.
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII without escapes goes over in runs.
    std::size_t run = i;
    while (run < s.size() && s[run] != '\\' && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A backslash that is the last byte fails this test and is then copied as an ordinary ASCII
    // byte.
    if (c == '\\' && i + 1 < s.size()) {
      const Escape e = DecodeEscape(s, i);
      if (e.size == 2 && e.rune < 0x100) {
        out.push_back(static_cast<char>(e.rune));  // the escaped byte itself
      } else {
        unicode::AppendUtf8(out, e.rune);
      }
      i += e.size;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    unicode::DecodedRune d = unicode::DecodeRune(s, i);
    // A size-1 replacement marks an invalid byte, which is written as an encoded U+FFFD; a genuine
    // U+FFFD in the input has size 3 and is copied as it is.
    if (d.rune == unicode::kReplacementChar && d.size == 1) {
      unicode::AppendUtf8(out, unicode::kReplacementChar);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
}

// Only the view is kept, so the text must outlive the tokenizer.
Tokenizer::Tokenizer(std::string_view input, std::size_t max_depth) : input_(input), max_depth_(max_depth) {}

Error Tokenizer::Fail(std::string text, std::size_t at) {
  // Storing the error here is what makes errors sticky: Next and SkipRestOfContainer return error_
  // first.
  error_ = Error::WithPayload(SyntaxError{at}, std::move(text));
  return error_;
}

Error Tokenizer::BadByte(std::size_t at, const char* context) {
  return Fail("invalid character " + QuoteChar(static_cast<unsigned char>(input_[at])) + context, at);
}

// The offset of an early end is the input size, matching SyntaxError's rule.
Error Tokenizer::UnexpectedEnd() { return Fail("unexpected end of JSON input", input_.size()); }

// The message depends on what was expected; states not listed, including kArrayStart and
// kObjectStart, use the default wording.
Error Tokenizer::TokenError(unsigned char c) {
  const char* context = " looking for beginning of value";
  switch (state_) {
    case State::kArrayComma: context = " after array element"; break;
    case State::kObjectKey: context = " looking for beginning of object key string"; break;
    case State::kObjectColon: context = " after object key"; break;
    case State::kObjectComma: context = " after object key:value pair"; break;
    default: break;
  }
  return Fail("invalid character " + QuoteChar(c) + context, pos_);
}

// Level d uses bit d % 64 of word d / 64; word 0 is shallow_ and word k is deep_[k-1]. Depth 70
// gives word 1, bit 6, in deep_[0]. deep_ only grows, and a level's bit is always rewritten when
// it is pushed again, so stale bits above depth_ are never read.
void Tokenizer::PushContainer(bool object) {
  const std::size_t word = depth_ / 64;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  std::uint64_t* w = &shallow_;
  if (word > 0) {
    if (deep_.size() < word) deep_.resize(word);
    w = &deep_[word - 1];
  }
  *w = object ? (*w | bit) : (*w & ~bit);
  ++depth_;
}

// The bit is left as it is, since the next push to this level sets or clears it.
void Tokenizer::PopContainer() { --depth_; }

bool Tokenizer::TopIsObject() const {
  // Callers only ask while depth_ is at least 1.
  const std::size_t top = depth_ - 1;
  const std::uint64_t w = top < 64 ? shallow_ : deep_[top / 64 - 1];
  return ((w >> (top % 64)) & 1) != 0;
}

Result<Token> Tokenizer::Next() {
  Token token;
  KORVEX_TRY(Next(token));
  return token;
}

Error Tokenizer::Next(Token& token) {
  if (error_) return error_;
  // Every field is reset so that a reused token carries nothing from its previous use.
  token.kind = TokenKind::kEndOfInput;
  token.is_key = false;
  token.raw = std::string_view();
  token.value.clear();
  token.verbatim = false;
  for (;;) {
    SkipBlanks();
    if (pos_ >= input_.size()) {
      // The end of input is normal only between top-level values; ValueEnd leaves kTopValue
      // unchanged, which is what lets several values follow each other as a stream.
      if (depth_ == 0 && state_ == State::kTopValue) {
        token.kind = TokenKind::kEndOfInput;
        token.offset = pos_;
        return Error();
      }
      return UnexpectedEnd();
    }
    const unsigned char c = static_cast<unsigned char>(input_[pos_]);
    token.offset = pos_;
    switch (c) {
      case '[':
      case '{': {
        if (!ValueAllowed()) return TokenError(c);
        // The check comes before the push: with a limit of 3, the fourth '[' meets depth_ 3 and
        // fails.
        if (depth_ >= max_depth_) return Fail("exceeded max depth", pos_);
        PushContainer(c == '{');
        state_ = c == '{' ? State::kObjectStart : State::kArrayStart;
        token.kind = c == '{' ? TokenKind::kBeginObject : TokenKind::kBeginArray;
        token.raw = input_.substr(pos_, 1);
        ++pos_;
        return Error();
      }
      case ']':
      case '}': {
        const bool object = c == '}';
        // A close is accepted only right after the open or after a value, so after a comma (state
        // kArrayValue or kObjectKey) it is refused and "[1,]" fails.
        if (object ? (state_ != State::kObjectStart && state_ != State::kObjectComma)
                   : (state_ != State::kArrayStart && state_ != State::kArrayComma)) {
          return TokenError(c);
        }
        PopContainer();
        // The container was a value of its parent.
        if (depth_ == 0) {
          state_ = State::kTopValue;
        } else {
          // The closed container counted as one value of its parent, whose kind now decides
          // whether a ',' of an array or of an object comes next.
          state_ = TopIsObject() ? State::kObjectComma : State::kArrayComma;
        }
        token.kind = object ? TokenKind::kEndObject : TokenKind::kEndArray;
        token.raw = input_.substr(pos_, 1);
        ++pos_;
        return Error();
      }
      // Colons and commas yield no token; the loop goes on to the next byte.
      case ':':
        if (state_ != State::kObjectColon) return TokenError(c);
        ++pos_;
        state_ = State::kObjectValue;
        continue;
      case ',':
        if (state_ == State::kArrayComma) {
          ++pos_;
          state_ = State::kArrayValue;
          continue;
        }
        if (state_ == State::kObjectComma) {
          ++pos_;
          state_ = State::kObjectKey;
          continue;
        }
        return TokenError(c);
      case '"':
        if (state_ == State::kObjectStart || state_ == State::kObjectKey) {
          KORVEX_TRY(ScanString(token));
          token.is_key = true;
          state_ = State::kObjectColon;
          return Error();
        }
        if (!ValueAllowed()) return TokenError(c);
        KORVEX_TRY(ScanString(token));
        // A string in value position completes a value, exactly as a number or literal does below.
        ValueEnd();
        return Error();
      default:
        if (!ValueAllowed()) return TokenError(c);
        if (c == '-' || IsDigit(c)) {
          KORVEX_TRY(ScanNumber(token));
        } else if (c == 't') {
          KORVEX_TRY(ScanLiteral(token, "true", TokenKind::kTrue));
        } else if (c == 'f') {
          KORVEX_TRY(ScanLiteral(token, "false", TokenKind::kFalse));
        } else if (c == 'n') {
          KORVEX_TRY(ScanLiteral(token, "null", TokenKind::kNull));
        } else {
          return TokenError(c);
        }
        ValueEnd();
        return Error();
    }
  }
}

Error Tokenizer::ScanString(Token& token) {
  const std::size_t start = pos_;
  std::size_t i = pos_ + 1;
  // verbatim stays true only while no escape and no invalid UTF-8 byte has been seen, so value can
  // be a plain copy of the content.
  bool verbatim = true;  // no escapes and valid UTF-8 so far
  for (;;) {
    i = PlainRun(input_, i);
    // A string without its closing quote is an early end.
    if (i >= input_.size()) return UnexpectedEnd();
    const unsigned char c = static_cast<unsigned char>(input_[i]);
    if (c == '"') break;
    if (c == '\\') {
      verbatim = false;
      KORVEX_TRY(ScanEscape(i));
      continue;
    }
    // PlainRun stops at control bytes, and JSON strings must not hold them raw.
    if (c < 0x20) return BadByte(i, " in string literal");
    // Non-ASCII: a valid sequence is skipped whole (its continuation bytes
    // can be no quote, escape or control); one invalid byte ends verbatim.
    if (verbatim) {
      const unicode::DecodedRune d = unicode::DecodeRune(input_, i);
      // After the first invalid byte the value has to be rebuilt anyway, so later bytes are
      // stepped over one at a time; only quote, backslash and control bytes still matter.
      if (d.rune == unicode::kReplacementChar && d.size == 1) verbatim = false;
      i += d.size;
    } else {
      ++i;
    }
  }
  pos_ = i + 1;
  token.kind = TokenKind::kString;
  token.raw = input_.substr(start, pos_ - start);
  token.verbatim = verbatim;
  // With strings left raw, value stays as Next cleared it.
  if (raw_strings_) return Error();
  // i is at the closing quote, so content lies strictly between the quotes.
  std::string_view content = input_.substr(start + 1, i - start - 1);
  if (verbatim) {
    token.value.assign(content);
  } else {
    UnquoteInto(content, token.value);
  }
  return Error();
}

// Checks the escape at input_[i] (a backslash) and steps over it.
Error Tokenizer::ScanEscape(std::size_t& i) {
  // A backslash as the last byte is an early end.
  if (i + 1 >= input_.size()) return UnexpectedEnd();
  switch (input_[i + 1]) {
    case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
      i += 2;
      return Error();
    case 'u':
      // A truncated escape is an early end; a bad digit is reported at the digit itself.
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (k >= input_.size()) return UnexpectedEnd();
        if (HexValue(static_cast<unsigned char>(input_[k])) < 0) return BadByte(k, " in \\u hexadecimal character escape");
      }
      i += 6;
      return Error();
    default:
      return BadByte(i + 1, " in string escape code");
  }
}

Error Tokenizer::ScanNumber(Token& token) {
  const char* const s = input_.data();
  const std::size_t n = input_.size();
  const std::size_t start = pos_;
  std::size_t i = start;
  // A lone '-' at the end of input is an early end.
  if (s[i] == '-' && ++i >= n) return UnexpectedEnd();
  // A leading zero takes no more digits: "01" at the top level becomes two numbers, and in "[01]"
  // the '1' then fails as a byte after an array element.
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    i = DigitRun(input_, i + 1);
  } else {
    return BadByte(i, " in numeric literal");
  }
  // Offsets are relative to the token's start: for "-12.5" integer_end is 3.
  const std::size_t integer_end = i - start;
  std::size_t exponent = 0;  // 0: none
  if (i < n && s[i] == '.') {
    // A fraction needs at least one digit after the '.'; "[1.]" fails at ']'.
    if (++i >= n) return UnexpectedEnd();
    if (!IsDigit(s[i])) return BadByte(i, " after decimal point in numeric literal");
    i = DigitRun(input_, i + 1);
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    exponent = i - start;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n) return UnexpectedEnd();
    if (!IsDigit(s[i])) return BadByte(i, " in exponent of numeric literal");
    i = DigitRun(input_, i + 1);
  }
  pos_ = i;
  token.kind = TokenKind::kNumber;
  token.raw = std::string_view(s + start, i - start);
  token.integer_end = integer_end;
  // Without an exponent it is the literal's length: "-12.5" gives 5 and "1.5E-7" gives 3.
  token.exponent_at = exponent != 0 ? exponent : i - start;
  return Error();
}

Error Tokenizer::ScanLiteral(Token& token, std::string_view word, TokenKind kind) {
  // Next has already matched the first byte, so comparing starts at index 1.
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ + k >= input_.size()) return UnexpectedEnd();
    const unsigned char c = static_cast<unsigned char>(input_[pos_ + k]);
    if (c != static_cast<unsigned char>(word[k])) {
      return Fail("invalid character " + QuoteChar(c) + " in literal " + std::string(word) + " (expecting " +
                      QuoteChar(static_cast<unsigned char>(word[k])) + ")",
                  pos_ + k);
    }
  }
  token.kind = kind;
  token.raw = input_.substr(pos_, word.size());
  pos_ += word.size();
  return Error();
}

bool Tokenizer::SkipPlainToken() {
  const std::size_t n = input_.size();
  // The caller guarantees pos_ < input_.size().
  const char c = input_[pos_];
  switch (c) {
    case ',':
      if (state_ == State::kArrayComma) {
        state_ = State::kArrayValue;
      } else if (state_ == State::kObjectComma) {
        state_ = State::kObjectKey;
      } else {
        return false;
      }
      ++pos_;
      return true;
    case ':':
      if (state_ != State::kObjectColon) return false;
      state_ = State::kObjectValue;
      ++pos_;
      return true;
    case '"': {
      const bool key = state_ == State::kObjectStart || state_ == State::kObjectKey;
      if (!key && !ValueAllowed()) return false;
      const std::size_t end = PlainRun(input_, pos_ + 1);
      // On false nothing has moved, and Next rescans the string with full checks and messages.
      if (end >= n || input_[end] != '"') return false;  // escapes, controls, non-ASCII
      pos_ = end + 1;
      if (key) {
        state_ = State::kObjectColon;
      } else {
        ValueEnd();
      }
      return true;
    }
    default: {
      // An integer followed by something a number cannot go on with.
      if (!IsDigit(c) || !ValueAllowed()) return false;
      const std::size_t end = c == '0' ? pos_ + 1 : DigitRun(input_, pos_ + 1);
      // A fraction or exponent is left to Next; any other byte ends the integer exactly as
      // ScanNumber would, so "[01]" still fails at the '1' in Next.
      if (end < n && (input_[end] == '.' || input_[end] == 'e' || input_[end] == 'E')) return false;
      pos_ = end;
      ValueEnd();
      return true;
    }
  }
}

Error Tokenizer::SkipRestOfContainer() {
  if (error_) return error_;
  // The loop ends once the container opened by the last Next is closed; at depth 0 it does not
  // run.
  const std::size_t target = depth_ == 0 ? 0 : depth_ - 1;
  // Skipped strings are never unescaped, and the commonest tokens are
  // stepped over without building a token: a file near the size bound
  // holds millions of them.
  const bool raw_strings = std::exchange(raw_strings_, true);
  Token t;
  Error err;
  while (depth_ > target) {
    SkipBlanks();
    // The fast path handles commas, colons, plain strings and integers; anything else, errors
    // included, goes through Next.
    if (pos_ < input_.size() && SkipPlainToken()) continue;
    if ((err = Next(t))) break;
    if (t.kind == TokenKind::kEndOfInput) {
      err = UnexpectedEnd();
      break;
    }
  }
  raw_strings_ = raw_strings;
  return err;
}

Error Tokenizer::SkipValue() {
  Token t;
  KORVEX_TRY(Next(t));
  if (t.kind == TokenKind::kBeginObject || t.kind == TokenKind::kBeginArray) return SkipRestOfContainer();
  if (t.kind == TokenKind::kEndOfInput) return UnexpectedEnd();
  // A closing token or a member name where a value was expected is not a value.
  if (t.kind == TokenKind::kEndObject || t.kind == TokenKind::kEndArray || t.is_key) {
    return Fail("invalid JSON value", t.offset);
  }
  return Error();
}

Error Validate(std::string_view text, std::size_t max_depth) {
  Tokenizer tz(text, max_depth);
  KORVEX_TRY(tz.SkipValue());
  Token t;
  KORVEX_TRY(tz.Next(t));
  // A second value after the first is reported as trailing; stray bytes fail inside Next and
  // return that error.
  if (t.kind != TokenKind::kEndOfInput) return Error::New("trailing JSON value");
  return Error();
}

std::string_view SkipUtf8Bom(std::string_view text) {
  // Only a mark at the very start is removed; the tokenizer itself treats those bytes as invalid
  // characters.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

}  // namespace korvex::json
