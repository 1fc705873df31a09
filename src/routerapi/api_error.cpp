/*
 * Wraps a protocol code as an error payload beside the message a client sees, and reads that code
 * back.
 */
#include "routerapi/api_error.h"

namespace korvex::routerapi {

Error CodedError(std::string_view code, std::string_view message) {
  return Error::WithPayload(APIError{std::string(code)}, std::string(message));
}

std::string CodeOf(const Error& err) {
  const APIError* p = err.As<APIError>();
  return p != nullptr ? p->code : std::string();
}

}  // namespace korvex::routerapi
