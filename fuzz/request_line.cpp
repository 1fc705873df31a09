// Fuzzes the reading of request lines: the direct reading of plain lines
// must answer exactly as the general envelope decoder does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "json/decode.h"
#include "protocol/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  protocol::Request storage;
  protocol::RequestView direct;
  // The direct reading fills the view from the line, using storage where it needs it, and returns
  // an error only on failure.
  std::optional<protocol::Error> direct_err = protocol::DecodeRequest(line, storage, direct);

  protocol::Request general;
  std::optional<std::string> general_err;
  // The general decoder is the reference: a decode failure stands for "malformed request", and a
  // decoded envelope with an empty id or method for the second message; the direct reading must
  // give the same message text.
  if (json::DecodeEnvelope(line, &general)) {
    general_err = "malformed request";
  } else if (general.id.empty() || general.method.empty()) {
    general_err = "id and method are required";
  }
  if (direct_err.has_value() != general_err.has_value()) std::abort();
  if (direct_err) {
    if (direct_err->message != *general_err) std::abort();
    return 0;
  }
  // On success both readings must agree on id, method and the raw params text, byte for byte.
  if (direct.id != general.id || direct.method != general.method || direct.params != general.params.text) {
    std::abort();
  }
  return 0;
}
