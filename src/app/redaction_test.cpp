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

// Corner cases of each rule, worked out from the regular-expression
// semantics the rules are written in: leftmost-first, greedy runs that give
// back, \s without \v, ASCII word boundaries and case folding that takes in
// the Kelvin sign and the long s.
TEST(SanitizeTextTest, EdgeCasesOfEachRule) {
  RunCases({
      // Key blocks.
      {"begin marker alone", "-----BEGIN A-----", "[REDACTED PEM]"},
      {"carriage return in the label", "-----BEGIN A\r-----x", "-----BEGIN A\r-----x"},
      {"end marker needs a label", "-----BEGIN A-----x-----END -----y", "[REDACTED PEM]"},
      {"hyphen in an end label skips that marker", "-----BEGIN A-----x-----END A-B-----y-----END C-----z",
       "[REDACTED PEM]z"},
      {"end marker right after the begin marker", "-----BEGIN A----------END A-----z", "[REDACTED PEM]z"},
      {"extra hyphens after the begin label", "-----BEGIN A-------x", "[REDACTED PEM]"},
      {"extra hyphen after the end label is kept", "-----BEGIN A-----x-----END A------y", "[REDACTED PEM]-y"},
      {"markers are upper case", "-----begin a-----x", "-----begin a-----x"},
      {"four hyphens are no marker", "----BEGIN A-----x", "----BEGIN A-----x"},
      {"non-ASCII label", "-----BEGIN \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-----x", "[REDACTED PEM]"},
      {"invalid byte in the label", "-----BEGIN \xFF-----x", "[REDACTED PEM]"},
      {"begin marker inside a line", "log: -----BEGIN A-----\nabc", "log: [REDACTED PEM]"},
      {"nested begin ends at the first end", "-----BEGIN A-----1-----BEGIN B-----2-----END B-----3", "[REDACTED PEM]3"},
      {"orphan end alone", "x-----END A-----", "[REDACTED PEM]"},
      {"the last of several orphan ends", "a-----END A-----b-----END B-----c", "[REDACTED PEM]c"},
      {"orphan end keeps the rest of its line", "k\n-----END A----- tail\nnext", "[REDACTED PEM] tail\nnext"},
      {"an incomplete end marker is no orphan", "k\n-----END -----x\n-----END A\n-----", "k\n-----END -----x\n-----END A\n-----"},

      // Authorization headers.
      {"tabs around the colon", "AUTHORIZATION\t:\tx", "AUTHORIZATION\t:\t[REDACTED]"},
      {"only the first separator belongs to the name", "authorization : = x", "authorization : [REDACTED]"},
      {"white space before the separator spans lines", "authorization\r\n: x", "authorization\r\n: [REDACTED]"},
      {"value stops at a carriage return", "Authorization: a\rb", "Authorization: [REDACTED]\rb"},
      {"a longer word is no header", "Authorizationx: y", "Authorizationx: y"},
      {"proxy header without space", "proxy-authorization:x", "proxy-authorization:[REDACTED]"},
      {"other spelling", "authorisation: x", "authorisation: x"},
      {"separator at the end of the text", "AUTHENTICATION=", "AUTHENTICATION=[REDACTED]"},
      {"header name inside a key name", "x-authorization-token: abc", "x-authorization-token: [REDACTED]"},

      // Key, token, secret and password values.
      {"single-quoted value", "api_key='abc'", "api_key='[REDACTED]'"},
      {"upper-case api key with hyphen", "API-KEY: abc", "API-KEY: [REDACTED]"},
      {"two separators in api key", "api__key=abc", "api__key=abc"},
      {"mixed separators in api key", "api-_key=x", "api-_key=x"},
      {"quoted name, spaced colon, first word only", "\"password\" : \"abc def\"", "\"password\" : \"[REDACTED] def\""},
      {"empty quoted value", "password=\"\"", "password=\"\""},
      {"a second quote is no value", "password='\"x'", "password='\"x'"},
      {"a colon may start the value", "token::x", "token:[REDACTED]"},
      {"white space after the separator spans lines", "token =\n x", "token =\n [REDACTED]"},
      {"comma ends the value", "Secret: a,b", "Secret: [REDACTED],b"},
      {"opening brace is part of the value", "secret: {x}", "secret: [REDACTED]}"},
      {"plural is no key", "tokens=abc", "tokens=abc"},
      {"auth prefix then token", "authorization_token=abc", "authorization_token=[REDACTED]"},
      {"auth with an unknown ending", "authentic=x", "authentic=x"},
      {"only the first word of a bearer value", "Auth = Bearer xyz", "Auth = [REDACTED] xyz"},
      {"double quote after the name", "auth\"=x", "auth\"=[REDACTED]"},
      {"two quotes after the name", "auth'\"=x", "auth'\"=x"},
      {"long s twice", "pa\xC5\xBF\xC5\xBFword=x", "pa\xC5\xBF\xC5\xBFword=[REDACTED]"},
      {"kelvin sign in api key", "API\xE2\x84\xAA" "EY=x", "API\xE2\x84\xAA" "EY=[REDACTED]"},
      {"a failed name then a real one", "passwordpassword=x", "passwordpassword=[REDACTED]"},
      {"every assignment", "token=abc token=def", "token=[REDACTED] token=[REDACTED]"},
      {"non-ASCII inside the value", "token=a\xC3\xA9" "b c", "token=[REDACTED] c"},
      {"no-break space is no white space", "token=\xC2\xA0x", "token=[REDACTED]"},
      {"vertical tab is no white space", "token=\vx", "token=[REDACTED]"},
      {"vertical tab alone is a value", "token:\v", "token:[REDACTED]"},
      {"form feed is white space", "password:\fx", "password:\f[REDACTED]"},

      // Secret-key tokens.
      {"at the end of the text", "sk-abcdefgh", "[REDACTED KEY]"},
      {"seven and a hyphen is too short", "sk-abcdefg-", "sk-abcdefg-"},
      {"hyphen inside the body", "sk-abcdefg-h", "[REDACTED KEY]"},
      {"hyphens then a letter", "sk--------a", "[REDACTED KEY]"},
      {"ends at punctuation", "sk-abcdefgh.x", "[REDACTED KEY].x"},
      {"underscore before is a word character", "_sk-abcdefgh", "_sk-abcdefgh"},
      {"digit before is a word character", "9sk-abcdefgh", "9sk-abcdefgh"},
      {"hyphen before is a boundary", "-sk-abcdefgh", "-[REDACTED KEY]"},
      {"prefix repeated inside the body", "sk-sk-abcdefgh", "[REDACTED KEY]"},
      {"gives back two hyphens", "sk-abcdefgh-- ", "[REDACTED KEY]-- "},
      {"hyphens inside are kept when a letter follows", "sk-abcdefgh---a", "[REDACTED KEY]"},
      {"after a word that is no assignment", "Token sk-12345678", "Token [REDACTED KEY]"},
      {"value of an unknown key", "key=sk-abcdefgh", "key=[REDACTED KEY]"},
      {"value of a known key goes first", "api_key=sk-abcdefgh", "api_key=[REDACTED]"},

      // User information in URLs.
      {"upper-case scheme", "HTTPS://u@h", "HTTPS://[REDACTED]@h"},
      {"nothing before the at sign", "http://@h", "http://@h"},
      {"an at sign as the user", "http://@@h", "http://[REDACTED]@h"},
      {"stops at a fragment", "http://u@h#frag@x", "http://[REDACTED]@h#frag@x"},
      {"stops at a query, which rule 6 takes", "http://u@h?x@y", "http://[REDACTED]@h?[REDACTED]"},
      {"no boundary before the scheme", "xhttp://u@h", "xhttp://[REDACTED]@h"},
      {"one slash is no scheme", "https:/u@h", "https:/u@h"},
      {"doubled s is no scheme", "httpss://u@h", "httpss://u@h"},
      {"stops at a quote", "http://u'@h", "http://u'@h"},
      {"stops at a space", "http://a b@c", "http://a b@c"},

      // URL queries.
      {"empty query at the end", "http://h?", "http://h?"},
      {"query of a question mark", "http://h??", "http://h?[REDACTED]"},
      {"fragment is part of the query", "http://h?a#b", "http://h?[REDACTED]"},
      {"query stops at a quote", "http://h/p?a=1'x", "http://h/p?[REDACTED]'x"},
      {"closing parenthesis is taken", "(see http://h/?a=1)", "(see http://h/?[REDACTED]"},
      {"two URLs", "http://h?a http://g?b", "http://h?[REDACTED] http://g?[REDACTED]"},
      {"URL inside a URL path", "http://h/http://g?b", "http://h/http://g?[REDACTED]"},
      {"mixed-case scheme", "HtTp://h?q", "HtTp://h?[REDACTED]"},
      {"non-ASCII host", "http://h\xC3\xA9?q", "http://h\xC3\xA9?[REDACTED]"},
      {"tab before the question mark", "http://h\t?q", "http://h\t?q"},

      // Across rules.
      {"a URL as a token value", "token=http://u@h?x", "token=[REDACTED]"},
      {"user info and a token in the query", "url=https://u:p@h/x?token=abc", "url=https://[REDACTED]@h/x?[REDACTED]"},
      {"a key in a header", "Authorization: Bearer sk-abcdefgh", "Authorization: [REDACTED]"},
      {"a header inside a key block", "-----BEGIN A-----\nAuthorization: x", "[REDACTED PEM]"},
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
