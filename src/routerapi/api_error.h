// The failure of the router's API clients: a protocol error code and a fixed
// message. The error's text is the message alone, so it can be shown to a
// client as it is; the code travels as a payload.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::routerapi {

struct APIError {
  std::string code;
};

// An error whose text is message and whose payload carries code.
Error CodedError(std::string_view code, std::string_view message);

// The code of the first APIError in the chain, or "" when there is none.
std::string CodeOf(const Error& err);

}  // namespace korvex::routerapi
