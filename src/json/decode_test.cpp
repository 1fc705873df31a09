/*
 * Checks the three decoding policies and the helpers with small records: Request stands for a
 * request envelope, StartParams, LogsParams and NoParams for method parameters, Wide holds one
 * field of each supported kind, and RouterState a state file. Each test feeds literal JSON text
 * and checks the returned Error, which tests false on success and true on failure, along with the
 * fields left behind. Tables pair inputs with the expected outcome so one loop covers many edge
 * cases. Several tests decode into the same record again to check how repeated members and later
 * calls merge.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvex::json {
namespace {

// params is a RawValue, so the envelope keeps the exact bytes of the parameters without decoding
// them.
struct Request {
  std::string id;
  std::string method;
  RawValue params;
  static Fields JsonFields() {
    return {Field<&Request::id>("id"), Field<&Request::method>("method"), Field<&Request::params>("params")};
  }
};

struct StartParams {
  std::string owner;
  static Fields JsonFields() { return {Field<&StartParams::owner>("owner")}; }
};

struct LogsParams {
  std::optional<int> limit;
  static Fields JsonFields() { return {Field<&LogsParams::limit>("limit")}; }
};

// With an empty field table, DecodeStrict treats every member as unknown and refuses it.
struct NoParams {
  static Fields JsonFields() { return {}; }
};

struct Inner {
  std::string name;
  std::optional<bool> flag;
  static Fields JsonFields() { return {Field<&Inner::name>("name"), Field<&Inner::flag>("flag")}; }
};

// Three integer widths give different ranges to test: small stops at 255, i32 and pid at their
// signed bounds, big at the unsigned 64-bit bound. The rest covers one field of each other kind.
struct Wide {
  std::int64_t pid = 0;
  std::uint8_t small = 0;
  std::uint64_t big = 0;
  std::int32_t i32 = 0;
  double amount = 0;
  std::vector<std::string> agents;
  std::map<std::string, std::string> modes;
  Inner inner;
  std::vector<Inner> items;
  std::optional<std::vector<int>> maybe_list;
  RawValue raw;
  static Fields JsonFields() {
    return {
        Field<&Wide::pid>("pid"),       Field<&Wide::small>("small"),
        Field<&Wide::big>("big"),       Field<&Wide::i32>("i32"),
        Field<&Wide::amount>("amount"), Field<&Wide::agents>("agents"),
        Field<&Wide::modes>("modes"),   Field<&Wide::inner>("inner"),
        Field<&Wide::items>("items"),   Field<&Wide::maybe_list>("maybe_list"),
        Field<&Wide::raw>("raw"),
    };
  }
};

TEST(DecodeEnvelope, MatchesMembersAndRefusesTheRest) {
  Request r;
  // Neither upper-case name matches exactly, so both reach their fields through the
  // case-insensitive fallback. An absent params leaves the RawValue empty.
  ASSERT_FALSE(DecodeEnvelope(R"({"ID":"k","METHOD":"manager.info"})", &r));
  EXPECT_EQ(r.id, "k");
  EXPECT_EQ(r.method, "manager.info");
  EXPECT_TRUE(r.params.empty());

  r = {};
  // The later "id" wins. params keeps the spaces from its input slice.
  ASSERT_FALSE(DecodeEnvelope(R"({"id":"a","id":"b","method":"m","params":{"x": [1, 2]}})", &r));
  EXPECT_EQ(r.id, "b");
  EXPECT_EQ(r.params.text, R"({"x": [1, 2]})");  // exact bytes, not compacted

  r = {};
  // A null params is stored as the text "null", which stays distinct from an absent one (empty
  // text).
  ASSERT_FALSE(DecodeEnvelope(R"({"id":"a","method":"m","params":null})", &r));
  EXPECT_EQ(r.params.text, "null");

  r = {};
  // A top-level null succeeds and leaves every field at its default.
  ASSERT_FALSE(DecodeEnvelope("null", &r));
  EXPECT_TRUE(r.id.empty());

  // Refused in turn: a number for id, an unknown member, a second value, stray bytes, empty and
  // blank text, an array or string at top level, broken syntax inside params, and an array for
  // method (a null id alone would pass).
  for (const char* line : {R"({"id":1,"method":"m"})", R"({"id":"a","method":"m","extra":1})",
                           R"({"id":"a","method":"m"} {})", R"({"id":"a","method":"m"} x)", "", "   ", "[]", "\"x\"",
                           R"({"id":"a","method":"m","params":{"a":}})", R"({"id":null,"method":["m"]})"}) {
    Request bad;
    EXPECT_TRUE(DecodeEnvelope(line, &bad)) << line;
  }
}

TEST(DecodeEnvelope, GoDecoderTable) {
  struct Case {
    std::string line;
    bool ok;
    std::string id, method, params;
  };
  // A non-ASCII letter does not fold to ASCII, so "páráms" is an unknown member. "ID" after "id"
  // fills the same field. A lone surrogate and each invalid byte come out as U+FFFD. A leading
  // byte-order mark is refused.
  const std::vector<Case> cases = {
      {R"({"Id":"a","mEtHoD":"m"})", true, "a", "m", ""},
      // Current Go folds a member name rune by rune to the upper case of its
      // lower case, so U+0130 and U+0131 stand for i; the Kelvin sign for k.
      {"{\"\xC4\xB0" "d\":\"a\",\"method\":\"m\"}", true, "a", "m", ""},
      {"{\"\xC4\xB1" "D\":\"a\",\"method\":\"m\"}", true, "a", "m", ""},
      {"{\"id\":\"a\",\"method\":\"m\",\"p\xC3\xA1rams\":{}}", false, "", "", ""},
      {R"({"id":"a","ID":"b","method":"m"})", true, "b", "m", ""},
      {R"({"id":"a","id":null,"method":"m"})", true, "a", "m", ""},  // null leaves the string
      {R"({"id":"a","method":"m","params":1,"params":null})", true, "a", "m", "null"},
      {R"({"id":"a","method":"m","params":"x"})", true, "a", "m", R"("x")"},
      {R"({"id":"\ud800","method":"m"})", true, "\xEF\xBF\xBD", "m", ""},
      {"{\"id\":\"a\xFF\xFE\",\"method\":\"m\"}", true, "a\xEF\xBF\xBD\xEF\xBF\xBD", "m", ""},
      {R"({"id":"\u003c\/\u2028","method":"m"})", true, "</\xE2\x80\xA8", "m", ""},
      {"\t{\"id\":\"a\",\"method\":\"m\"}\r\n ", true, "a", "m", ""},
      {R"({"id":true,"method":"m"})", false, "", "", ""},
      {R"({"id":{"x":1},"method":"m"})", false, "", "", ""},
      {R"({"id":"a","method":"m","params":[1,]})", false, "", "", ""},
      {R"({"id":"a","method":"m"}{"id":"b"})", false, "", "", ""},
      {R"({"id":"a","method":"m"}null)", false, "", "", ""},
      {R"({"id":"a","method":"m",})", false, "", "", ""},
      {"\xEF\xBB\xBF{\"id\":\"a\",\"method\":\"m\"}", false, "", "", ""},
  };
  // Fields are compared only when both the expected and the actual result are success. A mismatch
  // in outcome has already been reported by the line above.
  for (const Case& c : cases) {
    Request r;
    Error e = DecodeEnvelope(c.line, &r);
    EXPECT_EQ(e.ok(), c.ok) << c.line;
    if (!c.ok || !e.ok()) continue;
    EXPECT_EQ(r.id, c.id) << c.line;
    EXPECT_EQ(r.method, c.method) << c.line;
    EXPECT_EQ(r.params.text, c.params) << c.line;
  }
}

TEST(DecodeEnvelope, DepthCountsTheEnvelopeAsLevelOne) {
  // Builds an envelope whose params hold n nested arrays. With the envelope as level 1, n = 9,999
  // reaches 10,000 levels and passes, and n = 10,000 is one level too deep.
  const auto line = [](std::size_t params_depth) {
    return R"({"id":"a","method":"m","params":)" + std::string(params_depth, '[') + std::string(params_depth, ']') +
           "}";
  };
  Request r;
  EXPECT_FALSE(DecodeEnvelope(line(kDefaultMaxDepth - 1), &r));
  EXPECT_TRUE(DecodeEnvelope(line(kDefaultMaxDepth), &r));
}

TEST(DecodeStrict, DuplicateKeysRefusedAtAnyDepthButCaseVariantsDecode) {
  StartParams p;
  // "owner" and "OWNER" differ byte for byte, so the duplicate scan passes. Both then fill the one
  // field, and the later value wins.
  ASSERT_FALSE(DecodeStrict(R"({"owner":"cli","OWNER":"desktop"})", &p));
  EXPECT_EQ(p.owner, "desktop");
  // An exact repeat is refused even when the value is the same.
  EXPECT_TRUE(DecodeStrict(R"({"owner":"cli","owner":"cli"})", &p));
  EXPECT_TRUE(DecodeStrict(R"({"owner":"cli","\u006fwner":"cli"})", &p));

  Wide w;
  // The duplicate check walks the whole text before decoding, so it also refuses repeats buried
  // inside a RawValue.
  EXPECT_TRUE(DecodeStrict(R"({"raw":{"a":1,"b":[{"c":1,"c":2}]}})", &w));
  EXPECT_FALSE(DecodeStrict(R"({"raw":{"a":1,"b":[{"c":1},{"c":2}]}})", &w));
  EXPECT_EQ(w.raw.text, R"({"a":1,"b":[{"c":1},{"c":2}]})");

  Error scan = ScanUniqueKeys(R"([{"x":{"k":1,"k":2}}])");
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan.Message(), "duplicate JSON object key");
  EXPECT_EQ(ScanUniqueKeys("{} {}").Message(), "trailing JSON value");
  // Keys are compared only within one object, so the same names in a sibling or a nested object
  // are no duplicate.
  EXPECT_FALSE(ScanUniqueKeys(R"({"a":{"b":1},"b":{"a":1}})"));
}

TEST(DecodeStrict, RefusesUnknownWrongTypesAndTrailing) {
  struct Case {
    const char* params;
    bool ok;
  };
  // -0 passes for a signed field. 5.0 and 1e2 fail although they are whole numbers. A quoted
  // number, a bool, an unknown member, a non-object top level and trailing values all fail.
  const std::vector<Case> logs = {
      {R"({"limit":5})", true},   {R"({"limit":-0})", true},       {R"({"limit":null})", true},
      {"{}", true},               {"null", true},                  {"{} \n", true},
      {R"({"limit":"5"})", false}, {R"({"limit":5.0})", false},    {R"({"limit":1e2})", false},
      {R"({"limit":2147483648})", false}, {R"({"limit":true})", false}, {R"({"other":1})", false},
      {"[]", false},              {"\"x\"", false},                {"5", false},
      {"{} {}", false},           {"{} x", false},                 {"", false},
  };
  for (const Case& c : logs) {
    LogsParams p;
    EXPECT_EQ(DecodeStrict(c.params, &p).ok(), c.ok) << c.params;
  }
  LogsParams p;
  // After the fallback name match, a later null empties the optional again.
  ASSERT_FALSE(DecodeStrict(R"({"LIMIT":7})", &p));
  EXPECT_EQ(p.limit, 7);
  ASSERT_FALSE(DecodeStrict(R"({"limit":null})", &p));
  EXPECT_FALSE(p.limit.has_value());

  NoParams none;
  EXPECT_FALSE(DecodeStrict("{}", &none));
  EXPECT_TRUE(DecodeStrict(R"({"owner":"cli"})", &none));

  Wide w;
  // Strict decoding refuses unknown members inside nested records and inside list elements ("nam"
  // is not a fold of "name").
  EXPECT_TRUE(DecodeStrict(R"({"inner":{"name":"x","unknown":1}})", &w));  // unknown at depth
  EXPECT_TRUE(DecodeStrict(R"({"items":[{"nam":"x"}]})", &w));
}

TEST(DecodeStrict, GoParamsTable) {
  struct Case {
    std::string params;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"pid":1,"PID":2})", true},  // one field, not one key
      {R"({"pid":1,"\u0070id":2})", false},
      {"{\"modes\":{\"\xFF\":\"a\",\"\xFE\":\"b\"}}", false},  // both keys read as U+FFFD
      {R"({"modes":{"\ud800":"a","\udc00":"b"}})", false},
      {R"({"items":[{"name":"a"},{"name":"a"}]})", true},
      {R"({"items":[{"name":"a","name":"b"}]})", false},
      {R"({"raw":[[[{"k":1,"k":1}]]]})", false},
      {R"({"modes":{"a":"1","A":"2"}})", true},
      {R"({"inner":{"NAME":"x","Flag":null}})", true},
      {R"({"inner":{"name":"x","extra":null}})", false},
      {R"({"pid":9223372036854775807,"big":18446744073709551615,"i32":-2147483648})", true},
      {R"({"pid":1E2})", false},
      {R"({"pid":-0.0})", false},
      {R"({"amount":1e308,"pid":-0})", true},
      {R"({"amount":-1e309})", false},
      {R"({"agents":[null,"a"]})", true},
      {R"({"pid":1})" "\r\n\t ", true},
      {R"({"pid":1})" " 1", false},
      {R"({"pid":1})" "]", false},
      {R"({"pid":1)", false},
      {"{\"pid\":1}\xEF\xBB\xBF", false},
  };
  for (const Case& c : cases) {
    Wide w;
    EXPECT_EQ(DecodeStrict(c.params, &w).ok(), c.ok) << c.params;
  }
}

TEST(DecodeLenient, RepeatedArrayDecodesIntoTheElementsThereAsGo) {
  // Go decodes a repeated array into the elements already held, then cuts
  // the list to the new length: null elements keep the old value, records
  // merge.
  Wide w;
  ASSERT_FALSE(DecodeLenient(
      R"({"agents":["a","b","c"],"agents":[null,"y"],"items":[{"name":"p","flag":true},{"name":"q"}],
          "Items":[{"name":"r"}],"maybe_list":[1,2],"maybe_list":[null,null,3]})",
      &w));
  // Traced: ["a","b","c"] then [null,"y"]. Element 0 is null and keeps "a", element 1 becomes "y",
  // and the list is cut to 2.
  EXPECT_EQ(w.agents, (std::vector<std::string>{"a", "y"}));
  // "Items" folds to the same field. {"name":"r"} merges into the old first element, keeping flag
  // true, and the list is cut to one element.
  ASSERT_EQ(w.items.size(), 1u);
  EXPECT_EQ(w.items[0].name, "r");
  EXPECT_EQ(w.items[0].flag, true);
  // [1,2] then [null,null,3]: the two nulls keep 1 and 2, and 3 is appended.
  EXPECT_EQ(w.maybe_list, (std::vector<int>{1, 2, 3}));
  // [] cuts the list to zero. null empties it.
  ASSERT_FALSE(DecodeLenient(R"({"agents":[],"items":null})", &w));
  EXPECT_TRUE(w.agents.empty());
  EXPECT_TRUE(w.items.empty());

  // Strict parameters too: a name repeated in another letter case is no
  // duplicate key.
  Wide p;
  // "AGENTS" differs in bytes, so it passes the scan. [null] keeps "a" and cuts the list to 1.
  ASSERT_FALSE(DecodeStrict(R"({"agents":["a","b"],"AGENTS":[null]})", &p));
  EXPECT_EQ(p.agents, (std::vector<std::string>{"a"}));
}

TEST(DecodeTypes, IntegersNumbersContainersAndNulls) {
  struct Case {
    const char* json;
    bool ok;
  };
  // 256 is over uint8's range, a signed zero is refused for an unsigned field, 2^64 and 2^63
  // overflow, int64's minimum fits, and 1e400 overflows a double.
  const std::vector<Case> cases = {
      {R"({"small":255})", true},
      {R"({"small":256})", false},
      {R"({"small":-1})", false},
      {R"({"small":-0})", false},  // unsigned takes no sign (Go's ParseUint)
      {R"({"big":18446744073709551615})", true},
      {R"({"big":18446744073709551616})", false},
      {R"({"pid":-9223372036854775808})", true},
      {R"({"pid":9223372036854775808})", false},
      {R"({"i32":-2147483649})", false},
      {R"({"amount":1e400})", false},
      {R"({"amount":"1"})", false},
      {R"({"agents":"claude"})", false},
      {R"({"agents":[1]})", false},
      {R"({"modes":{"a":1}})", false},
      {R"({"inner":[]})", false},
      {R"({"inner":{"flag":"true"}})", false},
  };
  for (const Case& c : cases) {
    Wide w;
    EXPECT_EQ(DecodeStrict(c.json, &w).ok(), c.ok) << c.json;
  }

  Wide w;
  // -0 stores 0 in pid, and 1e-400 underflows to 0 instead of being refused. raw keeps its inner
  // space.
  ASSERT_FALSE(DecodeLenient(
      R"({"pid":-0,"amount":1e-400,"agents":["a","b"],"modes":{"x":"1","y":"2"},"inner":{"name":"n","flag":false},
          "items":[{"name":"p"},{"name":"q","flag":true}],"maybe_list":[1,2],"raw":[1, "two"]})",
      &w));
  EXPECT_EQ(w.pid, 0);
  EXPECT_EQ(w.amount, 0.0);
  EXPECT_EQ(w.agents, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w.modes, (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
  EXPECT_EQ(w.inner.name, "n");
  EXPECT_EQ(w.inner.flag, false);
  ASSERT_EQ(w.items.size(), 2u);
  EXPECT_EQ(w.items[1].name, "q");
  EXPECT_EQ(w.items[1].flag, true);
  EXPECT_EQ(w.maybe_list, (std::vector<int>{1, 2}));
  EXPECT_EQ(w.raw.text, R"([1, "two"])");

  // null: no change for records, strings and numbers; empties optionals, lists and maps.
  ASSERT_FALSE(DecodeLenient(R"({"pid":null,"inner":null,"agents":null,"modes":null,"maybe_list":null,"raw":null})",
                             &w));
  // A null for a record leaves its earlier name in place.
  EXPECT_EQ(w.inner.name, "n");
  EXPECT_TRUE(w.agents.empty());
  EXPECT_TRUE(w.modes.empty());
  EXPECT_FALSE(w.maybe_list.has_value());
  EXPECT_EQ(w.raw.text, "null");

  // A repeated list is replaced; a repeated record merges, as Go does.
  ASSERT_FALSE(DecodeLenient(R"({"agents":["a"],"agents":["b","c"],"inner":{"name":"m"},"inner":{"flag":true}})", &w));
  EXPECT_EQ(w.agents, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(w.inner.name, "m");
  EXPECT_EQ(w.inner.flag, true);
}

struct RouterState {
  std::int64_t pid = 0;
  std::string listen_addr;
  std::string started_at;
  static Fields JsonFields() {
    return {Field<&RouterState::pid>("pid"), Field<&RouterState::listen_addr>("listen_addr", kOmitEmpty),
            Field<&RouterState::started_at>("started_at", kOmitEmpty)};
  }
};

TEST(DecodeLenient, IgnoresUnknownAndRefusesASecondValue) {
  RouterState s;
  // "PID" folds to pid, the later listen_addr wins, the unknown nested member is skipped, and
  // trailing white space is allowed.
  ASSERT_FALSE(DecodeLenient(R"({"PID":12,"listen_addr":"a","listen_addr":"b","future":{"x":[1]}} )", &s));
  EXPECT_EQ(s.pid, 12);
  EXPECT_EQ(s.listen_addr, "b");

  // Any complete second value, whether an object or a bare number, yields the sentinel. Callers
  // test for it with Is.
  Error two = DecodeLenient(R"({"pid":1}{"pid":2})", &s);
  ASSERT_TRUE(two);
  EXPECT_TRUE(two.Is(MultipleValuesError()));
  EXPECT_EQ(two.Message(), "multiple JSON values");
  EXPECT_TRUE(DecodeLenient(R"({"pid":1} 7)", &s).Is(MultipleValuesError()));

  // A stray byte is reported as the syntax error, not as the sentinel.
  Error stray = DecodeLenient(R"({"pid":1} x)", &s);
  ASSERT_TRUE(stray);
  EXPECT_FALSE(stray.Is(MultipleValuesError()));
  EXPECT_EQ(stray.Message(), "invalid character 'x' looking for beginning of value");

  // Each of these fails for another reason than a second value. An incomplete second value ("{}
  // {") is a syntax error.
  for (const char* bad : {"", "   ", R"({"pid":1.5})", R"({"pid":"1"})", R"({"pid":1)", "[]", "{} {"}) {
    RouterState r;
    Error e = DecodeLenient(bad, &r);
    EXPECT_TRUE(e) << bad;
    EXPECT_FALSE(e.Is(MultipleValuesError())) << bad;
  }

  RouterState empty;
  EXPECT_FALSE(DecodeLenient("null", &empty));
  // The caller has to strip a byte-order mark. Without SkipUtf8Bom the same text fails.
  EXPECT_FALSE(DecodeLenient(SkipUtf8Bom("\xEF\xBB\xBF{\"pid\":3}"), &empty));
  EXPECT_EQ(empty.pid, 3);
  EXPECT_TRUE(DecodeLenient("\xEF\xBB\xBF{}", &empty));
}

TEST(DecodeNext, ReadsValuesInsideALargerWalk) {
  Tokenizer tz(R"([{"name":"a"},{"name":"b","x":1}])");
  // The caller consumes the opening bracket itself and then calls DecodeNext once per element.
  // kIgnore lets the unknown "x" through, and More() stays true while elements remain.
  ASSERT_EQ(tz.Next()->kind, TokenKind::kBeginArray);
  std::vector<Inner> got;
  while (tz.More()) {
    Inner in;
    ASSERT_FALSE(DecodeNext(tz, &in, UnknownMembers::kIgnore));
    got.push_back(in);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].name, "b");
  // The closing bracket is still the next token, so each DecodeNext consumed exactly one value.
  EXPECT_EQ(tz.Next()->kind, TokenKind::kEndArray);
}

}  // namespace
}  // namespace korvex::json
