/*
 * Builds the protocol's fixed error answers, each made of a code constant, a constant message and
 * no details. BoundErrorDetails filters what an error may carry: details survive only on
 * invalid-parameter and model-config errors whose path is empty or starts with a slash, is at most
 * 1024 bytes, and whose rule passes RuleMatches.
 */
#include <utility>

#include "protocol/records.h"

namespace korvex::protocol {

namespace {
Error Make(const char* code, const char* message) { return Error{code, message, std::nullopt}; }

// Accepts 1 to 64 characters, starting with a lower-case letter and then lower-case letters,
// digits or underscores. "max_len2" passes; "Max", "2x" and "a-b" fail.
bool RuleMatches(const std::string& rule) {
  if (rule.empty() || rule.size() > 64) return false;
  if (rule[0] < 'a' || rule[0] > 'z') return false;
  for (char c : rule) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

Error MalformedRequest() { return Make(kInvalidRequest, "malformed request"); }
Error IDAndMethodRequired() { return Make(kInvalidRequest, "id and method are required"); }
Error ParamsMustBeValidJSON() { return Make(kInvalidRequest, "params must be valid JSON"); }
Error MethodUnavailable() { return Make(kInvalidRequest, "method is unavailable"); }
Error MethodDeadlineUnavailable() { return Make(kInvalidRequest, "method deadline is unavailable"); }
Error UnknownMethod() { return Make(kUnknownMethod, "unknown method"); }
Error OperationTimedOut() { return Make(kOperationTimeout, "operation timed out"); }
Error InvalidResult() { return Make(kInvalidRequest, "operation returned an invalid result"); }
Error RequestTooLarge() { return Make(kInvalidRequest, "request exceeds size limit"); }
Error InvalidParams() { return Make(kInvalidParams, "invalid method parameters"); }

Error BoundErrorDetails(Error err) {
  // Without details there is nothing to bound, so the error is returned unchanged.
  if (!err.details) return err;
  const ErrorDetails& d = *err.details;
  bool keep = (err.code == kInvalidParams || err.code == kModelConfigInvalid) &&
              (d.path.empty() || d.path[0] == '/') && d.path.size() <= 1024 && RuleMatches(d.rule);
  if (!keep) err.details.reset();
  return err;
}

}  // namespace korvex::protocol
