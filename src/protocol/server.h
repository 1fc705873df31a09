// The management protocol server: one JSON request per input line, one
// response line per request, strictly in order, every handler run on the
// serving task with a context bounded by the method's deadline.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "json/decode.h"
#include "json/encode.h"
#include "platform/stdio.h"
#include "protocol/records.h"

namespace korvex::protocol {

// What a handler gives back: a result value or a protocol Error. The value
// is encoded (HTML-safe) only after the deadline check, so a late result is
// never encoded.
class Reply {
 public:
  // A failure.
  Reply(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  // A success with a value the JSON encoder can encode (a record with
  // JsonFields, a string, a number, a list...).
  template <class T>
  static Reply Ok(T value) {
    auto held = std::make_shared<const T>(std::move(value));
    return WithEncoder([held]() { return json::Marshal(*held, json::WriteOptions{}); });
  }
  // A success whose result is produced by encode: HTML-safe compact JSON or
  // an error (an encoding failure answers "operation returned an invalid
  // result").
  static Reply WithEncoder(std::function<korvex::Result<std::string>()> encode) {
    Reply r;
    r.encode_ = std::move(encode);
    return r;
  }
  // A success with an already encoded, HTML-safe compact JSON text.
  static Reply Raw(std::string json);
  // The same, for a text that many replies share.
  static Reply Shared(std::shared_ptr<const std::string> json);

  // The text of Raw or Shared, written as it is; null for the other kinds.
  const std::string* shared_text() const { return text_.get(); }

  bool failed() const { return error_.has_value(); }
  const Error& error() const { return *error_; }
  korvex::Result<std::string> Encode() const;

 private:
  Reply() = default;
  std::optional<Error> error_;
  std::function<korvex::Result<std::string>()> encode_;
  std::shared_ptr<const std::string> text_;
};

// Takes the request's context and its raw parameters ("{}" when absent or
// null).
using Handler = std::function<Reply(const ContextPtr& ctx, std::string_view params)>;
using HandlerTable = std::map<Method, Handler, std::less<>>;
using DeadlineTable = std::map<Method, std::chrono::nanoseconds, std::less<>>;

// The 19 methods with their deadlines.
DeadlineTable Deadlines();

class Server {
 public:
  HandlerTable Handlers;
  DeadlineTable Deadlines;

  // Serves until the input ends (the tables must not change meanwhile) (nothing returned), an over-long line has
  // been answered (nothing returned), a read fails ("read protocol
  // request: <cause>") or a write fails ("write protocol response:
  // <cause>"). Each response is written with one Write call. Does not watch
  // ctx itself: serving ends only through its input.
  korvex::Error Serve(const ContextPtr& ctx, platform::Reader& in, platform::Writer& out);

  // Handles one request line and gives the complete response line,
  // line feed included. Exposed for tests and benchmarks.
  std::string HandleLine(const ContextPtr& ctx, std::string_view line);

 private:
  // What a method resolves to in the tables.
  struct Route {
    bool resolved = false;
    Method method;
    const Handler* handler = nullptr;                    // null: none to call
    const std::chrono::nanoseconds* deadline = nullptr;  // null: none
  };
  // HandleLine appending to out; route is reused when it is the method's.
  void HandleLineInto(std::string& out, const ContextPtr& ctx, std::string_view line, Route& route);
};

// A Server over the handlers with the protocol's deadline table.
Server NewServer(HandlerTable handlers);

// Strictly decodes the raw parameters into target: duplicate keys at any
// depth, unknown members, wrong types, non-integral or out-of-range
// integers and trailing values are refused with INVALID_PARAMS "invalid
// method parameters". Every handler calls it first (with EmptyParams for a
// method without parameters).
template <class T>
std::optional<Error> DecodeParams(std::string_view raw, T& target) {
  if (json::DecodeStrict(raw, &target)) return InvalidParams();
  return std::nullopt;
}
// The parameters of a call without any are most often the "{}" the server
// hands over for absent ones: nothing to read then.
inline std::optional<Error> DecodeParams(std::string_view raw, EmptyParams& target) {
  if (raw == "{}") return std::nullopt;
  return DecodeParams<EmptyParams>(raw, target);
}

}  // namespace korvex::protocol
