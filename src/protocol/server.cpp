/*
 * Reads request lines and answers each with one JSON response line, building that line by hand.
 * Serve pulls lines from a LineReader and passes each to HandleLineInto, together with one reused
 * output buffer and a Route cache. It then wipes the line and writes the response. HandleLineInto
 * decodes the envelope, resolves the method in Handlers and Deadlines, and runs the handler under
 * a scoped timeout. It then writes a timeout, the handler's error, a ready text or an encoded
 * result.
 */
#include "protocol/server.h"

#include <cstring>

#include "json/tokenizer.h"
#include "json/writer.h"
#include "protocol/envelope.h"
#include "protocol/line_reader.h"

namespace korvex::protocol {

using namespace std::chrono_literals;

namespace {
// Response buffers above this capacity are released after their write instead of kept for the next
// line.
constexpr std::size_t kKeptResponseBytes = 64 * 1024;
}  // namespace

Reply Reply::Raw(std::string json) { return Shared(std::make_shared<const std::string>(std::move(json))); }

Reply Reply::Shared(std::shared_ptr<const std::string> json) {
  Reply r;
  r.text_ = std::move(json);
  return r;
}

// A ready text wins over an encoder; a Reply holding neither, such as a failure, gives an error
// here.
korvex::Result<std::string> Reply::Encode() const {
  if (text_) return *text_;
  if (!encode_) return korvex::Error::New("no result");
  return encode_();
}

// Every entry here is positive; HandleLineInto refuses a method whose entry is missing, zero or
// negative.
DeadlineTable Deadlines() {
  return {
      {"manager.info", 1s},
      {"diagnostics.collect", 5s},
      {"router.status", 1s},
      {"router.start", 20s},
      {"router.migrate_legacy", 27s},
      {"router.stop", 7s},
      {"router.health", 12s},
      {"router.version", 1s},
      {"router.logs", 2s},
      {"router.inspect_occupant", 2s},
      {"router.force_terminate_occupant", 3s},
      {"agent.detect", 5s},
      {"agent.models", 30s},
      {"agent.render", 5s},
      {"agent.preview", 5s},
      {"agent.write", 30s},
      {"agent.cleanup.preview", 5s},
      {"agent.cleanup.write", 30s},
      {"apikey.usage", 60s},
  };
}

Server NewServer(HandlerTable handlers) {
  Server s;
  s.Handlers = std::move(handlers);
  s.Deadlines = Deadlines();
  return s;
}

namespace {

using namespace std::string_view_literals;

// The envelope and the error object are written without HTML escaping.
void AppendError(std::string& out, const Error& bounded) {
  out += "\"error\":{\"code\":"sv;
  json::AppendQuoted(out, bounded.code, false);
  out += ",\"message\":"sv;
  json::AppendQuoted(out, bounded.message, false);
  if (bounded.details) {
    out += ",\"details\":{\"path\":"sv;
    json::AppendQuoted(out, bounded.details->path, false);
    out += ",\"rule\":"sv;
    json::AppendQuoted(out, bounded.details->rule, false);
    out += '}';
  }
  out += '}';
}

// True when every byte is marked in json::kStringPlain, so the id can be copied between quotes
// without AppendQuoted.
bool NeedsNoEscape(std::string_view s) {
  for (char c : s) {
    if (!json::kStringPlain.of[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

char* Put(char* at, std::string_view s) {
  std::memcpy(at, s.data(), s.size());
  return at + s.size();
}

// Appends the response line to out; a null id is written null.
void AppendResponseLine(std::string& out, const std::string_view* id, const std::string* result, const Error* error) {
  // The usual answer, a result for an id that needs no escape: one piece.
  if (error == nullptr && id != nullptr && result != nullptr && !result->empty() && NeedsNoEscape(*id)) {
    constexpr std::string_view head = "{\"id\":\"", middle = "\",\"result\":", tail = "}\n";
    const std::size_t n = out.size();
    // One resize, then five copies. For example, id "k" with result {} needs 7 + 1 + 11 + 2 + 2 =
    // 23 bytes.
    out.resize(n + head.size() + id->size() + middle.size() + result->size() + tail.size());
    Put(Put(Put(Put(Put(out.data() + n, head), *id), middle), *result), tail);
    return;
  }
  // Slow path: an error, a null id, an id needing escapes, or an empty result, which writes no
  // result member.
  out.reserve(out.size() + 64 + (result != nullptr ? result->size() : 0) + (id != nullptr ? id->size() : 0));
  out += "{\"id\":"sv;
  if (id != nullptr) {
    json::AppendQuoted(out, *id, false);
  } else {
    out += "null"sv;
  }
  if (result != nullptr && !result->empty()) {
    out += ",\"result\":"sv;
    out += *result;
  }
  if (error != nullptr) {
    out += ',';
    AppendError(out, BoundErrorDetails(*error));
  }
  out += "}\n"sv;
}

std::string ResponseLine(const std::string_view* id, const std::string* result, const Error* error) {
  std::string out;
  AppendResponseLine(out, id, result, error);
  return out;
}

}  // namespace

std::string Server::HandleLine(const ContextPtr& ctx, std::string_view line) {
  std::string out;
  Route route;
  HandleLineInto(out, ctx, line, route);
  return out;
}

void Server::HandleLineInto(std::string& out, const ContextPtr& ctx, std::string_view line, Route& route) {
  Request decoded;
  // The parameters may carry an API key: wipe the decoded copy on every way
  // out (the line itself is the reader's to wipe).
  struct WipeParams {
    std::string& text;
    ~WipeParams() {
      if (!text.empty()) std::memset(text.data(), 0, text.size());
    }
  } wipe{decoded.params.text};
  RequestView req;
  // A line that fails to decode is answered with a null id.
  if (std::optional<Error> bad = DecodeRequest(line, decoded, req)) {
    return AppendResponseLine(out, nullptr, nullptr, &*bad);
  }
  auto answer = [&](const Error& e) { AppendResponseLine(out, &req.id, nullptr, &e); };

  // The cached Route is reused only while the method repeats. Its pointers point into std::map
  // entries, which keep their place as long as the tables are not changed.
  if (!route.resolved || route.method != req.method) {
    auto handler = Handlers.find(req.method);
    // An entry holding an empty std::function counts as no handler.
    route.handler = handler == Handlers.end() || !handler->second ? nullptr : &handler->second;
    auto deadline = Deadlines.find(req.method);
    route.deadline = deadline == Deadlines.end() ? nullptr : &deadline->second;
    route.method.assign(req.method);
    route.resolved = true;
  }
  // A method with a deadline but no handler, such as router.start when none is registered, is
  // unavailable; a method in neither table is unknown.
  if (route.handler == nullptr) return answer(route.deadline != nullptr ? MethodUnavailable() : UnknownMethod());
  if (route.deadline == nullptr || *route.deadline <= std::chrono::nanoseconds::zero()) {
    return answer(MethodDeadlineUnavailable());
  }

  ScopedContext request_ctx = ScopedTimeout(ctx, *route.deadline);
  // Absent or null parameters reach the handler as {}.
  std::string_view params = "{}";
  if (!req.params.empty()) {
    std::string_view p = req.params;
    std::size_t b = p.find_first_not_of(" \t\r\n");
    std::size_t e = p.find_last_not_of(" \t\r\n");
    // Blanks are trimmed only for the null test. For example, " null " becomes {}, while " [1, 2]
    // " is passed as it stands.
    if (b != std::string_view::npos && p.substr(b, e - b + 1) != "null") params = p;
  }
  Reply reply = (*route.handler)(request_ctx.get(), params);
  // Only the request's own deadline counts, not a cancellation from above
  // (before any deadline has passed, there is nothing to ask).
  const Context& done = *request_ctx.get();
  std::optional<Clock::time_point> first_deadline = done.Deadline();
  // All three must hold. If the parent was cancelled before the deadline, Err is not
  // ErrDeadlineExceeded, so the handler's own reply stands.
  bool timed_out = first_deadline && Clock::now() >= *first_deadline && done.Err().Is(ErrDeadlineExceeded);
  // Cancelled only after the check, so cancelling cannot make the request look timed out; every
  // path from here passes through it.
  request_ctx.Cancel();
  // A timed-out reply is never encoded, so a late encoder never runs.
  if (timed_out) return answer(OperationTimedOut());
  if (reply.failed()) return answer(reply.error());
  if (const std::string* shared = reply.shared_text()) return AppendResponseLine(out, &req.id, shared, nullptr);
  korvex::Result<std::string> encoded = reply.Encode();
  if (!encoded.ok()) return answer(InvalidResult());
  AppendResponseLine(out, &req.id, &*encoded, nullptr);
}

korvex::Error Server::Serve(const ContextPtr& ctx, platform::Reader& in, platform::Writer& out) {
  LineReader lines(in);
  std::string response;  // one buffer for every response line
  Route route;           // the last method's, reused while it repeats
  for (;;) {
    korvex::Result<std::optional<std::string_view>> next = lines.Next();
    if (!next.ok()) {
      // Any read error other than an over-long line ends serving, wrapped.
      if (!next.error().Is(ErrRequestTooLong)) return korvex::Error::Wrap("read protocol request", next.error());
      Error too_long = RequestTooLarge();
      if (korvex::Error err = out.Write(ResponseLine(nullptr, nullptr, &too_long))) {
        return korvex::Error::Wrap("write protocol response", err);
      }
      // The over-long line ends the session without an error: its end was never read, so no later
      // line boundary is known.
      return korvex::Error();
    }
    if (!next->has_value()) return korvex::Error();
    response.clear();
    HandleLineInto(response, ctx, **next, route);
    // The line may have carried an API key.
    lines.WipeLast();
    if (korvex::Error err = out.Write(response)) return korvex::Error::Wrap("write protocol response", err);
    // A rare large response does not hold its memory for the session.
    if (response.capacity() > kKeptResponseBytes) std::string().swap(response);
  }
}

}  // namespace korvex::protocol
