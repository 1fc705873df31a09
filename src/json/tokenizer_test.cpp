/*
 * Tests the tokenizer's token stream, syntax errors, number grammar and number parts, the
 * word-at-a-time scans at every alignment, Go-style unquoting, the depth limit, More and the skip
 * methods, and a strict reader built on top. The helpers Kinds, Skipped and StrictRead each run a
 * fresh Tokenizer and flatten what it yields into strings, so every case compares as a plain
 * value.
 */
#include "json/tokenizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvex::json {
namespace {

// One string per token until kEndOfInput; an error ends the list with "error", which is why
// failure tests look only at back().
std::vector<std::string> Kinds(std::string_view text) {
  Tokenizer tz(text);
  std::vector<std::string> out;
  for (;;) {
    Result<Token> t = tz.Next();
    if (!t.ok()) {
      out.push_back("error");
      return out;
    }
    switch (t->kind) {
      case TokenKind::kBeginObject: out.push_back("{"); break;
      case TokenKind::kEndObject: out.push_back("}"); break;
      case TokenKind::kBeginArray: out.push_back("["); break;
      case TokenKind::kEndArray: out.push_back("]"); break;
      // The "key:" and "str:" prefixes make is_key visible, and value is the unescaped text.
      case TokenKind::kString: out.push_back((t->is_key ? "key:" : "str:") + t->value); break;
      case TokenKind::kNumber: out.push_back("num:" + std::string(t->raw)); break;
      case TokenKind::kTrue: out.push_back("true"); break;
      case TokenKind::kFalse: out.push_back("false"); break;
      case TokenKind::kNull: out.push_back("null"); break;
      case TokenKind::kEndOfInput: return out;
    }
  }
}

using Strings = std::vector<std::string>;

TEST(Tokenizer, TokenStream) {
  EXPECT_EQ(Kinds(R"( {"a" : [true,false, null,-1.5e3,"x",{}] , "b":{"c":[]}} )"),
            (Strings{"{", "key:a", "[", "true", "false", "null", "num:-1.5e3", "str:x", "{", "}", "]", "key:b", "{",
                     "key:c", "[", "]", "}", "}"}));
  // Empty input or white space alone yields kEndOfInput at once and no tokens.
  EXPECT_EQ(Kinds(""), Strings{});
  EXPECT_EQ(Kinds(" \t\r\n"), Strings{});
  // A stream of top-level values, as Go's decoder reads it.
  EXPECT_EQ(Kinds("{} [] 1 \"s\""), (Strings{"{", "}", "[", "]", "num:1", "str:s"}));
  // A leading zero ends its number, and the '1' then starts a second top-level value.
  EXPECT_EQ(Kinds("01"), (Strings{"num:0", "num:1"}));
}

TEST(Tokenizer, SyntaxErrors) {
  // Each text must fail at some point; the list includes comments and a leading byte-order mark,
  // which the tokenizer does not skip.
  for (const char* text : {"[1,]", "[,1]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{1:2}", "{\"a\":1 \"b\":2}",
                           "[}", "{]", "]", "}", ":", ",", "[01]", "[1.]", "[.5]", "[-]", "[+1]", "[1e]", "[1e+]",
                           "[0x1]", "[tru]", "[trUe]", "[nul]", "[NaN]", "[Infinity]", "['a']", "[\"a\x01\"]",
                           "[\"\\x\"]", "[\"\\u12\"]", "[\"\\u12g4\"]", "[1", "{\"a\":1", "[\"abc", "{\"a\"", "/* */1",
                           "\xEF\xBB\xBF{}"}) {
    EXPECT_EQ(Kinds(text).back(), "error") << text;
  }
}

TEST(Tokenizer, NumberGrammar) {
  for (const char* text : {"0", "-0", "1.5", "1e5", "1E+5", "1e-5", "-0.0e0", "123456789012345678901234567890"}) {
    // Wrapping each literal in brackets lets the ']' end the number and checks that raw keeps the
    // exact text.
    EXPECT_EQ(Kinds(std::string("[") + text + "]"), (Strings{"[", std::string("num:") + text, "]"})) << text;
  }
}

TEST(Tokenizer, NumberTokensCarryTheirParts) {
  struct Case {
    std::string literal;
    std::size_t integer_end;
    std::size_t exponent_at;
  };
  // For "12345678.123456789e+12345678", the integer ends at the '.' (8) and the 'e' sits at 18.
  const std::vector<Case> cases = {
      {"0", 1, 1},
      {"-0", 2, 2},
      {"7e3", 1, 1},
      {"-12.5", 3, 5},
      {"1.5E-7", 1, 3},
      {"123456789012345678901234567890", 30, 30},
      {"12345678.123456789e+12345678", 8, 18},
      {"0.00000000000000000001", 1, 22},
  };
  for (const Case& c : cases) {
    // Followed by each byte that ends a number, so that every digit run
    // ends at every place of an eight-byte word.
    for (const char* after : {"]", ",0]", " ]"}) {
      // Padding by 0 to 7 spaces shifts the literal's start, so DigitRun's eight-byte words end at
      // every position within the digits.
      for (std::size_t pad = 0; pad < 8; ++pad) {
        const std::string text = std::string(pad, ' ') + "[" + c.literal + after;
        Tokenizer tz(text);
        ASSERT_TRUE(tz.Next().ok());
        Result<Token> t = tz.Next();
        ASSERT_TRUE(t.ok()) << text;
        EXPECT_EQ(t->raw, c.literal) << text;
        EXPECT_EQ(t->integer_end, c.integer_end) << text;
        EXPECT_EQ(t->exponent_at, c.exponent_at) << text;
      }
    }
  }
  // Any byte but a digit ends a run, those next to the digits in code
  // order too, wherever it falls in a word.
  for (std::size_t len = 1; len <= 17; ++len) {
    // Lengths 1 to 17 cover runs shorter than a word, a full word and two words with a tail.
    const std::string digits = std::string("98765432101234567").substr(0, len);
    // 0xB0 and 0xB9 differ from '0' and '9' only in the top bit, and '/' and ':' sit next to the
    // digits in code order, so the bit test must mark each of them.
    for (char stop : {'/', ':', ' ', ']', '\xB0', '\xB9'}) {
      // The sixteen spaces after the stop keep full words available past it, so the word loop
      // rather than the byte loop meets the stop.
      const std::string text = "[" + digits + stop + "                ]";
      Tokenizer tz(text);
      ASSERT_TRUE(tz.Next().ok());
      Result<Token> t = tz.Next();
      ASSERT_TRUE(t.ok()) << text;
      EXPECT_EQ(t->raw, digits) << text;
    }
  }
}

TEST(Tokenizer, PlainRunStopsAtTheFirstByteAStringMustLookAt) {
  // Plain bytes at the edges of the ranges the word test separates.
  const std::string plain = " !#[]^~\x7F" "09azAZ";
  const std::string stops[] = {"\"", "\\", std::string(1, '\0'), "\x1F", "\x80", "\xC3", "\xFF"};
  for (std::size_t len = 0; len <= 24; ++len) {
    std::string run;
    for (std::size_t i = 0; i < len; ++i) run.push_back(plain[i % plain.size()]);
    // A run of plain bytes alone ends at its length.
    EXPECT_EQ(PlainRun(run, 0), len);
    for (const std::string& stop : stops) {
      const std::string s = run + stop + plain;
      // Starting at every offset within the run, the scan must still stop exactly at the stop
      // byte.
      for (std::size_t from = 0; from <= len; ++from) {
        ASSERT_EQ(PlainRun(s, from), len) << len << " " << from << " " << static_cast<int>(stop[0]);
      }
    }
  }
}

TEST(Tokenizer, StringUnquotingFollowsGo) {
  struct Case {
    std::string json;
    std::string value;
    bool verbatim;  // the bytes between the quotes are the value
  };
  const std::vector<Case> cases = {
      {R"("\u0041\/\"\\\b\f\n\r\t")", "A/\"\\\b\f\n\r\t", false},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", false},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80", false},
      {R"("\ud83d")", "\xEF\xBF\xBD", false},
      {R"("\ud83dx")", "\xEF\xBF\xBDx", false},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A", false},
      {R"("\ude00")", "\xEF\xBF\xBD", false},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80", false},
      {R"("\u0000")", std::string(1, '\0'), false},
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b", false},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"\"\xC3\xA9\x7F\"", "\xC3\xA9\x7F", true},
      {"\"\xF0\x9F\x98\x80 \xE2\x82\xAC\"", "\xF0\x9F\x98\x80 \xE2\x82\xAC", true},
      {"\"\xC3\xA9\xC3\"", "\xC3\xA9\xEF\xBF\xBD", false},
      {R"("plain")", "plain", true},
      {R"("")", "", true},
  };
  for (const Case& c : cases) {
    Tokenizer tz(c.json);
    Result<Token> t = tz.Next();
    ASSERT_TRUE(t.ok()) << c.json << ": " << t.error().Message();
    EXPECT_EQ(t->kind, TokenKind::kString);
    EXPECT_EQ(t->value, c.value) << c.json;
    EXPECT_EQ(t->raw, c.json);
    EXPECT_EQ(t->verbatim, c.verbatim) << c.json;
    // Left raw: the same token without the unescaped copy.
    Tokenizer raw(c.json);
    raw.LeaveStringsRaw();
    Result<Token> r = raw.Next();
    ASSERT_TRUE(r.ok()) << c.json;
    EXPECT_EQ(r->raw, c.json);
    EXPECT_EQ(r->verbatim, c.verbatim) << c.json;
    EXPECT_EQ(r->value, "") << c.json;
    std::string unquoted;
    UnquoteInto(c.json.substr(1, c.json.size() - 2), unquoted);
    EXPECT_EQ(unquoted, c.value) << c.json;
  }
}

TEST(Tokenizer, DepthLimit) {
  // depth '[' bytes followed by as many ']' bytes.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kDefaultMaxDepth levels pass and one more fails with the depth message.
  EXPECT_FALSE(Validate(nested(kDefaultMaxDepth)));
  Error too_deep = Validate(nested(kDefaultMaxDepth + 1));
  ASSERT_TRUE(too_deep);
  EXPECT_EQ(too_deep.Message(), "exceeded max depth");
  EXPECT_FALSE(Validate(nested(3), 3));
  EXPECT_TRUE(Validate(nested(4), 3));
  // 200000 levels use deep_ far past the first 64 bits and need no recursion.
  EXPECT_FALSE(Validate(nested(200000), 1000000));  // no recursion, no stack trouble
}

TEST(Tokenizer, MoreOffsetAndSkip) {
  Tokenizer tz(R"([ {"a":[1,{"b":2}]} , 7 ] )");
  ASSERT_EQ(tz.Next()->kind, TokenKind::kBeginArray);
  EXPECT_TRUE(tz.More());
  EXPECT_FALSE(tz.SkipValue());
  // The skipped object ends with '}' at index 18, so the offset is just past it.
  EXPECT_EQ(tz.Offset(), 19u);
  EXPECT_TRUE(tz.More());  // the comma counts as more
  EXPECT_EQ(tz.Next()->raw, "7");
  EXPECT_FALSE(tz.More());
  EXPECT_EQ(tz.Next()->kind, TokenKind::kEndArray);
  EXPECT_FALSE(tz.More());
  EXPECT_EQ(tz.Next()->kind, TokenKind::kEndOfInput);

  Tokenizer bad("[1, x]");
  ASSERT_TRUE(bad.Next().ok());
  ASSERT_TRUE(bad.Next().ok());
  Result<Token> t = bad.Next();
  ASSERT_FALSE(t.ok());
  ASSERT_NE(t.error().As<SyntaxError>(), nullptr);
  // The offset points at the 'x', index 4 of "[1, x]".
  EXPECT_EQ(t.error().As<SyntaxError>()->offset, 4u);
  EXPECT_EQ(t.error().Message(), "invalid character 'x' looking for beginning of value");
  EXPECT_FALSE(bad.Next().ok());  // sticky
}

// What skipping one value leaves: where it stopped, its error and whether
// the tokenizer goes on from there; by SkipValue, or by reading the value's
// tokens one by one.
std::string Skipped(std::string_view text, bool by_tokens) {
  Tokenizer tz(text);
  Error err;
  if (by_tokens) {
    Token t;
    std::size_t read = 0;
    // read == 0 forces at least one Next, so a scalar at depth 0 is read once before the loop
    // stops.
    while (!err && (read == 0 || tz.Depth() > 0)) {
      err = tz.Next(t);
      ++read;
    }
  } else {
    err = tz.SkipValue();
  }
  // Only a syntax error carries an offset; the trailing-value error of Validate would not, and
  // prints "-".
  const SyntaxError* at = err ? err.As<SyntaxError>() : nullptr;
  Result<Token> next = tz.Next();
  return std::to_string(tz.Offset()) + " " + (err ? err.Message() : "ok") + " at " +
         (at ? std::to_string(at->offset) : "-") + ", then " + (next.ok() ? std::string(next->raw) : "error");
}

TEST(Tokenizer, SkippingAValueStopsAndFailsWhereReadingItsTokensDoes) {
  for (const char* text :
       {R"([1,20,300,"a","b c",{"k":"v","n":0}] 9)", R"({"a":[0,1],"b":{"c":[]},"d":true} 9)", "[0,-1,1.5,2e3,1E-2,-0] 9",
        R"(["\n\u00e9","é",{"ké":"x"}] 9)", "[01]", "[1,,2]", "[1 2]", R"({"a" "b"})", R"({"a":1,})",
        R"({"a":1 "b":2})", R"({"a"::1})", R"({,"a":1})", "[1,]", "[\"a\x01\"]", "[\"abc", "[12", "[1.]", "[1e]",
        "[0x1]", "[tru]", R"({"a":[1,2)", R"([[],[[]],{}] 9)", R"({"a":"x",})", R"(["a":1])", R"({1:2})"}) {
    // SkipValue, with its fast path and raw strings, must leave the same offset, error and
    // following token as reading the value's tokens one by one.
    EXPECT_EQ(Skipped(text, false), Skipped(text, true)) << text;
  }
}

// The model-configuration reader that another component builds on this
// tokenizer: rule ids and JSON Pointer paths as it reports them.
std::pair<std::string, std::string> StrictRead(std::string_view text) {
  Tokenizer tz(text, 1000000);
  struct Failure {
    std::string rule, path;
  };
  std::vector<Failure> failures;
  // A small recursive reader is fine in a test.
  std::function<bool(const std::string&)> read = [&](const std::string& path) -> bool {
    Result<Token> t = tz.Next();
    // An end of input where a value is due counts as a "json" failure at that path.
    if (!t.ok() || t->kind == TokenKind::kEndOfInput) {
      failures.push_back({"json", path});
      return false;
    }
    if (t->kind == TokenKind::kBeginArray) {
      for (int i = 0; tz.More(); ++i) {
        if (!read(path + "/" + std::to_string(i))) return false;
      }
      Result<Token> end = tz.Next();
      if (!end.ok() || end->kind != TokenKind::kEndArray) {
        failures.push_back({"json", path});
        return false;
      }
    } else if (t->kind == TokenKind::kBeginObject) {
      std::set<std::string> seen;
      while (tz.More()) {
        Result<Token> key = tz.Next();
        if (!key.ok() || !key->is_key) {
          failures.push_back({"json", path});
          return false;
        }
        const std::string member = path + "/" + key->value;
        if (!seen.insert(key->value).second) {
          failures.push_back({"duplicate_key", member});
          return false;
        }
        if (!read(member)) return false;
      }
      Result<Token> end = tz.Next();
      if (!end.ok() || end->kind != TokenKind::kEndObject) {
        failures.push_back({"json", path});
        return false;
      }
    }
    return true;
  };
  // Only one failure is ever recorded, the one at the innermost path where reading stopped.
  if (!read("")) return {failures.back().rule, failures.back().path};
  Result<Token> after = tz.Next();
  // After the top value, an error means stray bytes and any token means a further value.
  if (!after.ok()) return {"json", ""};
  if (after->kind != TokenKind::kEndOfInput) return {"trailing_json", ""};
  return {"", ""};
}

TEST(Tokenizer, CarriesAStrictReaderWithPointerPaths) {
  using Outcome = std::pair<std::string, std::string>;
  // The comma moves to key position and '}' then fails in the key's Next at the object's own path.
  EXPECT_EQ(StrictRead(R"({"a":1,})"), (Outcome{"json", ""}));
  EXPECT_EQ(StrictRead(R"({"a":[1,2,}]})"), (Outcome{"json", "/a/2"}));
  EXPECT_EQ(StrictRead("{} x"), (Outcome{"json", ""}));
  EXPECT_EQ(StrictRead("{} {}"), (Outcome{"trailing_json", ""}));
  // A further '[' is a valid token on its own, so it counts as trailing JSON although the second
  // value never closes.
  EXPECT_EQ(StrictRead("{} ["), (Outcome{"trailing_json", ""}));
  EXPECT_EQ(StrictRead("{} \n\t"), (Outcome{"", ""}));
  EXPECT_EQ(StrictRead(R"({"a":1,"\u0061":2})"), (Outcome{"duplicate_key", "/a"}));
  EXPECT_EQ(StrictRead(R"({"a":{"b":[true,]}})"), (Outcome{"json", "/a/b/1"}));
  // The input ends where b's value should start, so the failure is at "/a/b".
  EXPECT_EQ(StrictRead(R"({"a":{"b":)"), (Outcome{"json", "/a/b"}));
}

}  // namespace
}  // namespace korvex::json
