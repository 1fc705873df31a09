/*
 * Checks a model identifier rune by rune after the size and UTF-8 checks, refusing controls
 * anywhere and white space only at the two ends.
 */
#include "routerapi/model_id.h"

#include "base/unicode.h"

namespace korvex::routerapi {

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 256 || !unicode::ValidUtf8(id)) return false;
  char32_t first = 0;
  char32_t last = 0;
  for (std::size_t i = 0; i < id.size();) {
    unicode::DecodedRune r = unicode::DecodeRune(id, i);
    if (r.rune <= 0x1f || (r.rune >= 0x7f && r.rune <= 0x9f)) return false;
    // i is 0 only on the first pass, so first holds the opening rune.
    if (i == 0) first = r.rune;
    last = r.rune;
    i += r.size;
  }
  return !unicode::IsUnicodeWhiteSpace(first) && !unicode::IsUnicodeWhiteSpace(last);
}

}  // namespace korvex::routerapi
