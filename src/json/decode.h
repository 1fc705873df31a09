// Decoding JSON text into records declared with schema.h, under the three
// policies the system uses. All of them: member names match exactly first,
// then case-insensitively as Go does (unicode::EqualFoldName: simple case
// folding, with U+0130 and U+0131 also matching i); a value of the wrong type is
// refused; integer fields take only plain integer literals in the field's
// range (1.0 and 1e2 refused, -0 accepted for signed types; unsigned types
// take no sign at all, as Go's ParseUint); a record must be a JSON object
// (or null, which leaves it as it is); nesting is bounded at 10,000 levels
// counting the outermost value as level 1. Nothing recurses.
//
// Errors are short lower-case texts for logs; they never reach a client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "json/schema.h"
#include "json/tokenizer.h"

namespace korvex::json {

enum class UnknownMembers : std::uint8_t { kRefuse, kIgnore };

namespace internal {
Error DecodeEnvelope(std::string_view text, const TypeOps* ops, void* out);
Error DecodeStrict(std::string_view text, const TypeOps* ops, void* out);
Error DecodeLenient(std::string_view text, const TypeOps* ops, void* out);
Error DecodeNext(Tokenizer& tz, const TypeOps* ops, void* out, UnknownMembers unknown);
}  // namespace internal

// Request envelopes: unknown members refused, a repeated member keeps its
// last value, top-level null leaves the record empty, and only white space
// may follow the value.
template <class T>
Error DecodeEnvelope(std::string_view text, T* out) {
  return internal::DecodeEnvelope(text, OpsOf<T>(), out);
}

// Method parameters (the protocol's DecodeParams wraps this): first
// ScanUniqueKeys, then the decode refusing unknown members at every depth;
// only white space may follow. null members leave their fields empty.
template <class T>
Error DecodeStrict(std::string_view text, T* out) {
  return internal::DecodeStrict(text, OpsOf<T>(), out);
}

// State files and "/version", "/health" answers: unknown members ignored, a
// repeated member keeps its last value, top-level null leaves the record
// empty; a second complete value fails with MultipleValuesError() (text
// "multiple JSON values"), other bytes after the value with the syntax
// error. A byte-order mark is not skipped here (see SkipUtf8Bom).
template <class T>
Error DecodeLenient(std::string_view text, T* out) {
  return internal::DecodeLenient(text, OpsOf<T>(), out);
}

// Decodes the next value of a tokenizer into out, for readers that walk a
// larger document themselves.
template <class T>
Error DecodeNext(Tokenizer& tz, T* out, UnknownMembers unknown) {
  return internal::DecodeNext(tz, OpsOf<T>(), out, unknown);
}

// Walks exactly one value and refuses a member name repeated within one
// object at any depth (compared byte for byte after unescaping), then
// refuses anything but white space after it. Reasons: "duplicate JSON object
// key", "trailing JSON value", or the syntax error.
Error ScanUniqueKeys(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// A number literal (JSON grammar already checked, as Token::raw) to the
// nearest double, as the decoders store one: an underflow reads as zero or a
// subnormal, an overflow is refused.
Error ParseDouble(std::string_view literal, double* out);

// The sentinel cause of a second value in DecodeLenient (test with Is).
const Error& MultipleValuesError();

}  // namespace korvex::json
