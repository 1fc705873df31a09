#include "app/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::app {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeText(c.in), c.want) << c.name;
  }
}

TEST(SanitizeTextTest, KeyBlocks) {
  RunCases({
      {"complete block", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nxyz\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[REDACTED PEM]\nb"},
      {"no end marker runs to the end", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nxyz\n", "a\n[REDACTED PEM]"},
      {"lazy: first end marker", "-----BEGIN A-----x-----END A-----y-----END B-----", "[REDACTED PEM]y-----END B-----"},
      {"two blocks", "-----BEGIN A-----1-----END A----- mid -----BEGIN B-----2-----END B-----",
       "[REDACTED PEM] mid [REDACTED PEM]"},
      {"label must not be empty", "-----BEGIN -----x", "-----BEGIN -----x"},
      {"label stops at line end", "-----BEGIN RSA\nKEY-----x", "-----BEGIN RSA\nKEY-----x"},
      {"six hyphens start one later", "------BEGIN X-----k", "-[REDACTED PEM]"},
      {"end marker label ends at a line feed", "-----BEGIN X-----k-----END Y\n-----", "[REDACTED PEM]"},
      {"end marker with its begin cut off", "MIIE\nxyz\n-----END RSA PRIVATE KEY-----\nb", "[REDACTED PEM]\nb"},
      {"orphan end, then a full block", "xyz\n-----END K-----\nok\n-----BEGIN K-----\nabc\n-----END K-----\ntail",
       "[REDACTED PEM]\nok\n[REDACTED PEM]\ntail"},
      {"orphan end sharing hyphens with a begin", "x-----END K-----BEGIN K-----secret", "[REDACTED PEM]"},
      {"an end marker after a block is left", "-----BEGIN K-----a-----END K-----b-----END K-----c",
       "[REDACTED PEM]b-----END K-----c"},
  });
}

TEST(SanitizeTextTest, AuthorizationHeaders) {
  RunCases({
      {"header", "Authorization: Bearer abc", "Authorization: [REDACTED]"},
      {"any case and proxy", "PROXY-AUTHORIZATION = Basic x y\nnext", "PROXY-AUTHORIZATION = [REDACTED]\nnext"},
      {"authentication", "x-authentication:secret stuff\r\nrest", "x-authentication:[REDACTED]\r\nrest"},
      {"empty value still marked", "Authorization:\n", "Authorization:\n[REDACTED]"},
      {"no separator", "authorization header missing", "authorization header missing"},
      {"only the rest of the line", "authorization=abc\nsafe", "authorization=[REDACTED]\nsafe"},
  });
}

TEST(SanitizeTextTest, SecretValues) {
  RunCases({
      {"assignments", "password=hunter2, token: xyz", "password=[REDACTED], token: [REDACTED]"},
      {"json member", R"({"api_key": "abc123", "other": 1})", R"({"api_key": "[REDACTED]", "other": 1})"},
      {"api key spellings", "apikey=a api-key=b API_KEY=c", "apikey=[REDACTED] api-key=[REDACTED] API_KEY=[REDACTED]"},
      {"auth forms", "auth=1 AUTH: '2' {\"auth\":\"3\"}",
       "auth=[REDACTED] AUTH: '[REDACTED]' {\"auth\":\"[REDACTED]\"}"},
      {"header names go through rule 2 first", "authentication=2 Authorization='3'", "authentication=[REDACTED]"},
      {"inside a longer word", "mytoken=abc}", "mytoken=[REDACTED]}"},
      {"empty value is no match", R"(secret="" password: ,)", R"(secret="" password: ,)"},
      {"value stops at quote, space, comma, brace", "secret=a'b c", "secret=[REDACTED]'b c"},
      {"kelvin sign folds to k", "TO\xE2\x84\xAA" "EN=abc", "TO\xE2\x84\xAA" "EN=[REDACTED]"},
      {"long s folds to s", "\xC5\xBF" "ecret=abc", "\xC5\xBF" "ecret=[REDACTED]"},
      {"separator across lines", "token\n:\nvalue", "token\n:\n[REDACTED]"},
  });
}

TEST(SanitizeTextTest, SecretKeys) {
  RunCases({
      {"plain", "key sk-abcdefgh123 end", "key [REDACTED KEY] end"},
      {"gives back a trailing hyphen", "sk-abcdefgh- x", "[REDACTED KEY]- x"},
      {"too short", "sk-abcdefg", "sk-abcdefg"},
      {"needs a boundary before", "xsk-abcdefgh123", "xsk-abcdefgh123"},
      {"after punctuation", "(sk-abc_def-ghi)", "([REDACTED KEY])"},
      {"case matters", "SK-abcdefgh123", "SK-abcdefgh123"},
      {"only hyphens after the prefix", "sk---------- x", "sk---------- x"},
      {"non-ASCII is a boundary", "\xC3\xA9sk-abcdefgh\xC3\xA9", "\xC3\xA9[REDACTED KEY]\xC3\xA9"},
      {"two keys", "sk-aaaaaaaa sk-bbbbbbbb", "[REDACTED KEY] [REDACTED KEY]"},
  });
}

TEST(SanitizeTextTest, URLs) {
  RunCases({
      {"user info and query", "see https://u:p@h.example/p?q=1&r=2", "see https://[REDACTED]@h.example/p?[REDACTED]"},
      {"last at sign wins", "http://a@b@c/", "http://[REDACTED]@c/"},
      {"no user info", "HTTP://host/path", "HTTP://host/path"},
      {"query only", "GET http://h/x?a=b \"next\"", "GET http://h/x?[REDACTED] \"next\""},
      {"empty query is kept", "http://h/x? y", "http://h/x? y"},
      {"no host before the query", "http://?a=b", "http://?a=b"},
      {"user info stops at slash", "http://h/a@b", "http://h/a@b"},
      {"long s in https", "http\xC5\xBF://u@h", "http\xC5\xBF://[REDACTED]@h"},
      {"not a scheme", "ftp://u@h/?q", "ftp://u@h/?q"},
  });
}

TEST(SanitizeTextTest, RulesApplyInOrderOverEachOther) {
  const std::string in =
      "Authorization: Bearer abc\npassword=hunter2, token: xyz\nkey sk-abcdefgh123 end\n"
      "see https://u:p@h.example/p?q=1&r=2\n";
  EXPECT_EQ(sanitizeText(in),
            "Authorization: [REDACTED]\npassword=[REDACTED], token: [REDACTED]\nkey [REDACTED KEY] end\n"
            "see https://[REDACTED]@h.example/p?[REDACTED]\n");
  // A key block swallows what later rules would have matched inside it.
  EXPECT_EQ(sanitizeText("-----BEGIN K-----\ntoken=abc\n-----END K-----\ntoken=def"),
            "[REDACTED PEM]\ntoken=[REDACTED]");
  // A secret in a URL query: rule 3 redacts the value, rule 6 the whole query.
  EXPECT_EQ(sanitizeText("http://h/?token=abc&x=1"), "http://h/?[REDACTED]");
}

TEST(SanitizeTextTest, InvalidUTF8PassesAndMatchesAsAnyByte) {
  EXPECT_EQ(sanitizeText("\xFF\xFE plain \x80"), "\xFF\xFE plain \x80");
  EXPECT_EQ(sanitizeText("Authorization: \xFF\xC0secret"), "Authorization: [REDACTED]");
  EXPECT_EQ(sanitizeText("token=\xFF\xFEz rest"), "token=[REDACTED] rest");
  EXPECT_EQ(sanitizeText("http://\xE2\x82@h"), "http://[REDACTED]@h");
}

TEST(SanitizeTextTest, LongInputsStayLinear) {
  // Shapes that make a backtracking engine quadratic or overflow its stack.
  const std::size_t n = 256 * 1024;
  std::string line(n, 'x');
  EXPECT_EQ(sanitizeText("Authorization: " + line), "Authorization: [REDACTED]");
  std::string many_keys;
  while (many_keys.size() < n) many_keys += "sk-";
  // One key whose body runs to the end and gives back the final hyphen.
  EXPECT_TRUE(sanitizeText(many_keys) == "[REDACTED KEY]-");
  std::string hyphens = "sk-" + std::string(n, '-');
  EXPECT_TRUE(sanitizeText(hyphens) == hyphens);
  std::string urls;
  while (urls.size() < n) urls += "http://a";
  EXPECT_TRUE(sanitizeText(urls) == urls);
  std::string begins;
  while (begins.size() < n) begins += "-----BEGIN x\n";
  EXPECT_TRUE(sanitizeText(begins) == begins);
  std::string ends;
  while (ends.size() < n) ends += "-----END x\n";
  EXPECT_TRUE(sanitizeText(ends) == ends);
  std::string spaces = "token" + std::string(n, ' ') + "x";
  EXPECT_TRUE(sanitizeText(spaces) == spaces);
  std::string at_signs = "http://" + std::string(n, '@');
  EXPECT_EQ(sanitizeText(at_signs), "http://[REDACTED]@");
}

TEST(LastLinesTest, Table) {
  struct LineCase {
    const char* name;
    std::string text;
    long long limit;
    std::vector<std::string> want;
  };
  const std::string long_line(5000, 'x');
  const std::string cut = std::string(4096, 'x') + "[truncated]";
  const std::vector<LineCase> cases = {
      {"empty", "", 5, {}},
      {"only line ends", "\r\n\n\r", 5, {}},
      {"trailing blank lines dropped", "a\nb\n\n\n", 5, {"a", "b"}},
      {"last n", "a\nb\nc\nd", 2, {"c", "d"}},
      {"one CR dropped per line", "a\r\r\nb\r\n", 5, {"a\r", "b"}},
      {"inner blank lines kept", "a\n\nb", 5, {"a", "", "b"}},
      {"long line cut", long_line + "\nshort", 5, {cut, "short"}},
      {"exactly 4096 kept", std::string(4096, 'y'), 1, {std::string(4096, 'y')}},
      {"limit 0", "a\nb", 0, {}},
      {"cut may split a character", std::string(4095, 'z') + "\xC3\xA9", 1,
       {std::string(4095, 'z') + "\xC3" + "[truncated]"}},
  };
  for (const LineCase& c : cases) EXPECT_EQ(lastLines(c.text, c.limit), c.want) << c.name;
}

}  // namespace
}  // namespace korvex::app
