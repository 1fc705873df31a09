// The identifier rule that model names from the router must pass.
#pragma once

#include <string_view>

namespace korvex::routerapi {

// 1 to 256 bytes of valid UTF-8 that neither start nor end with Unicode
// white space and hold no control character (U+0000..U+001F,
// U+007F..U+009F) anywhere.
bool ValidID(std::string_view id);

}  // namespace korvex::routerapi
