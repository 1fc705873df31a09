/*
 * Fetches a router's usage report for one period and reads it strictly. UsageClient::Fetch
 * normalizes the period, checks the "/v1/usage" endpoint, adds the period as the query, sends one
 * authorized GET, and maps the status to a coded error before ParseUsage reads the body. ParseTop
 * walks the top-level object and hands known members to ParseQuota, ParseSummary and ParseModels.
 * These read flat objects of scalars into Members and then pull counts and amounts out by name.
 * Member names read by ParseTop and ReadObjectRest pass through AcceptKey, so a duplicate or
 * sensitive name rejects the whole answer.
 */
#include "routerapi/usage.h"

#include <array>
#include <charconv>
#include <map>
#include <set>

#include "base/rfc3339.h"
#include "base/unicode.h"
#include "json/decode.h"
#include "json/tokenizer.h"
#include "routerapi/api_error.h"
#include "routerapi/model_id.h"
#include "routerapi/request.h"

namespace korvex::routerapi {
namespace {

using json::TokenKind;

Error UsageRequestFailed() { return CodedError(kUsageRequestFailed, "usage request failed"); }
Error UsageInvalid() { return CodedError(kUsageResponseInvalid, "usage response is invalid"); }

// A member name as the reader accepts it: a non-empty text, not sensitive,
// not seen before in its object.
bool AcceptKey(const std::string& key, std::set<std::string>& seen) {
  // insert runs last, so an empty or sensitive name never enters seen; a repeated name fails
  // because insert finds it already there.
  return !key.empty() && !SensitiveField(key) && seen.insert(key).second;
}

// Only the field that matches kind is filled, so true, false and null keep just their kind.
struct Scalar {
  TokenKind kind = TokenKind::kNull;
  std::string raw;   // a number's literal
  std::string text;  // a text's value
};
using Members = std::map<std::string, Scalar>;

// A flat object of scalar members (the caller read its opening brace).
bool ReadObjectRest(json::Tokenizer& tz, json::Token& t, Members& out) {
  std::set<std::string> seen;
  while (tz.More()) {
    if (tz.Next(t) || !AcceptKey(t.value, seen)) return false;
    std::string key = std::move(t.value);
    if (tz.Next(t)) return false;
    // Nested objects or arrays are refused, not skipped, which keeps these objects flat.
    if (t.kind == TokenKind::kBeginObject || t.kind == TokenKind::kBeginArray) return false;
    Scalar s;
    s.kind = t.kind;
    if (t.kind == TokenKind::kNumber) s.raw = std::string(t.raw);
    if (t.kind == TokenKind::kString) s.text = std::move(t.value);
    // AcceptKey has already refused repeats, so each emplace adds a new entry.
    out.emplace(std::move(key), std::move(s));
  }
  return tz.NextIs(t, TokenKind::kEndObject);
}

bool ReadObject(json::Tokenizer& tz, json::Token& t, Members& out) {
  return tz.NextIs(t, TokenKind::kBeginObject) && ReadObjectRest(tz, t, out);
}

const Scalar* Find(const Members& m, const char* name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// A plain integer literal of at least 0 ("-0" reads as 0).
bool Count(const Members& m, const char* name, std::int64_t& out) {
  const Scalar* s = Find(m, name);
  // A literal with a fraction or exponent is refused, so 1.0 and 1e3 fail even though both are
  // whole numbers.
  if (s == nullptr || s->kind != TokenKind::kNumber || s->raw.find_first_of(".eE") != std::string::npos) return false;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s->raw.data(), s->raw.data() + s->raw.size(), v);
  // from_chars must take the whole literal and fit in int64; a value past its range gives
  // result_out_of_range and fails.
  if (ec != std::errc() || end != s->raw.data() + s->raw.size() || v < 0) return false;
  out = v;
  return true;
}

// A finite number of at least 0 (an underflow reads as zero).
bool AmountOf(const Scalar& s, double& out) {
  if (s.kind != TokenKind::kNumber) return false;
  double v = 0;
  // Written as !(v >= 0) so that NaN, for which every comparison is false, is refused along with
  // negatives; a true ParseDouble result is a failure.
  if (json::ParseDouble(s.raw, &v) || !(v >= 0)) return false;
  out = v;
  return true;
}
bool Amount(const Members& m, const char* name, double& out) {
  const Scalar* s = Find(m, name);
  return s != nullptr && AmountOf(*s, out);
}

bool Instant(std::string_view text) { return !text.empty() && rfc3339::Parse(text).ok(); }

bool ParseSummary(json::Tokenizer& tz, json::Token& t, UsageSummary& out) {
  Members m;
  // All four members are required; the first one missing or malformed stops the chain.
  return ReadObject(tz, t, m) && Count(m, "requests", out.Requests) && Count(m, "prompt_tokens", out.PromptTokens) &&
         Count(m, "completion_tokens", out.CompletionTokens) && Amount(m, "cost", out.Cost);
}

bool ParseModels(json::Tokenizer& tz, json::Token& t, std::vector<ModelUsage>& out) {
  if (!tz.NextIs(t, TokenKind::kBeginArray)) return false;
  while (tz.More()) {
    // Checked before each element is read, so exactly kMaxUsageModels entries pass and one more
    // fails.
    if (out.size() == kMaxUsageModels) return false;
    Members m;
    ModelUsage u;
    if (!ReadObject(tz, t, m)) return false;
    const Scalar* model = Find(m, "model");
    if (model == nullptr || model->kind != TokenKind::kString || !ValidID(model->text)) return false;
    u.Model = model->text;
    if (!Count(m, "requests", u.Requests) || !Count(m, "prompt_tokens", u.PromptTokens) ||
        !Count(m, "completion_tokens", u.CompletionTokens) || !Amount(m, "cost", u.Cost)) {
      return false;
    }
    out.push_back(std::move(u));
  }
  return tz.NextIs(t, TokenKind::kEndArray);
}

bool ParseQuota(json::Tokenizer& tz, json::Token& t, std::optional<UsageQuota>& out) {
  if (tz.Next(t)) return false;
  // A null quota leaves out as it was.
  if (t.kind == TokenKind::kNull) return true;
  Members m;
  // The opening token is already in t, so the rest is read without expecting a brace again.
  if (t.kind != TokenKind::kBeginObject || !ReadObjectRest(tz, t, m)) return false;
  UsageQuota q;
  if (!Amount(m, "used", q.Used)) return false;
  const Scalar* unit = Find(m, "unit");
  if (unit == nullptr || unit->kind != TokenKind::kString ||
      (unit->text != "usd" && unit->text != "tokens" && unit->text != "requests")) {
    return false;
  }
  q.Unit = unit->text;
  // A missing or null limit leaves Limit unset; any other value must be a number of at least 0.
  if (const Scalar* limit = Find(m, "limit"); limit != nullptr && limit->kind != TokenKind::kNull) {
    double v = 0;
    if (!AmountOf(*limit, v)) return false;
    q.Limit = v;
  }
  // A missing or null resets_at leaves ResetsAt unset; otherwise it must be an RFC 3339 instant.
  if (const Scalar* resets = Find(m, "resets_at"); resets != nullptr && resets->kind != TokenKind::kNull) {
    if (resets->kind != TokenKind::kString || !Instant(resets->text)) return false;
    q.ResetsAt = resets->text;
  }
  out = std::move(q);
  return true;
}

bool ParseTop(std::string_view body, std::string_view period, Snapshot& out) {
  if (!unicode::ValidUtf8(body)) return false;
  json::Tokenizer tz(body);
  json::Token t;
  if (!tz.NextIs(t, TokenKind::kBeginObject)) return false;
  std::set<std::string> seen;
  while (tz.More()) {
    if (tz.Next(t) || !AcceptKey(t.value, seen)) return false;
    // The key is moved out before t is reused for the value.
    const std::string key = std::move(t.value);
    bool ok = true;
    if (key == "as_of") {
      ok = tz.NextIs(t, TokenKind::kString) && Instant(t.value);
      if (ok) out.AsOf = std::move(t.value);
    } else if (key == "quota") {
      ok = ParseQuota(tz, t, out.Quota);
    } else if (key == "period") {
      // The answer's period must equal the one requested, so a different period makes it invalid.
      ok = tz.NextIs(t, TokenKind::kString) && t.value == period;
    } else if (key == "summary") {
      ok = ParseSummary(tz, t, out.Summary);
    } else if (key == "by_model") {
      ok = ParseModels(tz, t, out.ByModel);
    } else {
      // Unknown members are skipped whole; names nested inside them are not checked by AcceptKey.
      ok = !tz.SkipValue();
    }
    if (!ok) return false;
  }
  if (!tz.NextIs(t, TokenKind::kEndObject) || !tz.NextIs(t, TokenKind::kEndOfInput)) return false;
  // Period is set only once the whole body has been read.
  out.Period = std::string(period);
  // seen holds every accepted name, and a name stays there only if its value parsed; as_of and
  // quota may be absent.
  return seen.count("period") && seen.count("summary") && seen.count("by_model");
}

}  // namespace

Result<Period> NormalizePeriod(std::string_view text) {
  std::string_view p = unicode::TrimSpace(text);
  // An empty or blank period becomes kPeriod7d; surrounding space is trimmed before the
  // comparison.
  if (p.empty() || p == kPeriod7d) return Period(kPeriod7d);
  if (p == kPeriod30d || p == kPeriodToday) return Period(p);
  // Any other value fails with an invalid-parameters code before any request is made.
  return CodedError(kInvalidParams, kPeriodInvalidMessage);
}

bool SensitiveField(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "key",    "token",    "apikey",     "bearer",      "secret",
      "password", "credential", "accesstoken", "clientsecret", "authorization",
  };
  // Only ASCII letters and the two runes whose simple lower case is one
  // (KELVIN SIGN and CAPITAL I WITH DOT ABOVE) can lower-case into a word.
  std::string folded;
  for (std::size_t i = 0; i < name.size();) {
    unicode::DecodedRune r = unicode::DecodeRune(name, i);
    i += r.size;
    // Underscores and hyphens are dropped, so "api_key" folds to "apikey" and "Access-Token" to
    // "accesstoken".
    if (r.rune == U'_' || r.rune == U'-') continue;
    if (r.rune >= U'A' && r.rune <= U'Z') {
      folded.push_back(static_cast<char>(r.rune - U'A' + U'a'));
    } else if (r.rune < 0x80) {
      folded.push_back(static_cast<char>(r.rune));
    } else if (r.rune == 0x212A) {
      folded.push_back('k');
    } else if (r.rune == 0x0130) {
      folded.push_back('i');
    } else {
      // Any other non-ASCII rune cannot fold into one of the words, so the name is not sensitive.
      return false;
    }
    // 13 is the length of "authorization", the longest word, so longer names stop early.
    if (folded.size() > 13) return false;
  }
  for (std::string_view w : kWords) {
    // Only an exact match counts, so "keys" or "mykey" are not sensitive.
    if (folded == w) return true;
  }
  return false;
}

Result<Snapshot> ParseUsage(std::string_view body, std::string_view period) {
  Snapshot s;
  // Every parse failure turns into the same invalid-response error.
  if (!ParseTop(body, period, s)) return UsageInvalid();
  return s;
}

Result<Snapshot> UsageClient::Fetch(const ContextPtr& ctx, std::string_view endpoint, std::string_view period,
                                    const SecretBytes& key) const {
  Result<Period> p = NormalizePeriod(period);
  if (!p.ok()) return p.error();
  std::optional<httpclient::URL> url = CheckEndpoint(endpoint, "/v1/usage");
  if (!url || !http_) return UsageRequestFailed();
  // The three periods need no escaping in a query.
  url->has_query = true;
  url->raw_query = "period=" + *p;
  Result<Answer> answer = AuthorizedGet(ctx, *http_, timeout_, url->String(), key);
  if (!answer.ok()) return UsageRequestFailed();
  // The status is judged before the body's fate, so an auth or unavailable answer wins over a
  // cut-short or too-large body.
  switch (answer->status) {
    case 200: break;
    case 401:
    case 403: return CodedError(kUsageAuthFailed, "usage authentication failed");
    case 404:
    case 405:
    // 404, 405 and 501 mean the router offers no usage report, which is kept apart from a failed
    // request.
    case 501: return CodedError(kUsageUnavailable, "usage is unavailable");
    default: return UsageRequestFailed();
  }
  if (answer->read == BodyRead::kFailed) return UsageRequestFailed();
  // A body over kMaxBodyBytes with status 200 counts as invalid, not as a failed request.
  if (answer->read == BodyRead::kTooLarge) return UsageInvalid();
  return ParseUsage(answer->body, *p);
}

}  // namespace korvex::routerapi
