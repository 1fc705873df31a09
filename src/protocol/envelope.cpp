#include "protocol/envelope.h"

#include "json/decode.h"
#include "json/tokenizer.h"

namespace korvex::protocol {

std::optional<Error> DecodeRequest(std::string_view line, Request& req) {
  if (json::DecodeEnvelope(line, &req)) return MalformedRequest();
  if (req.id.empty() || req.method.empty()) return IDAndMethodRequired();
  // Cannot fail after the full parse above; kept as the last line of defence.
  if (!req.params.empty() && json::Validate(req.params.text)) return ParamsMustBeValidJSON();
  return std::nullopt;
}

}  // namespace korvex::protocol
