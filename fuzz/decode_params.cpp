// Fuzzes the strict parameter decoding: anything it accepts must encode,
// and the encoding must decode again to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.h"
#include "json/encode.h"

namespace {

// A nested object with a string, an optional bool and a list of 32-bit integers, so that the
// decoder is driven through objects both directly inside Params and inside each element of its
// items list.
struct Inner {
  std::string name;
  std::optional<bool> flag;
  std::vector<std::int32_t> numbers;
  static korvex::json::Fields JsonFields() {
    using korvex::json::Field;
    return {Field<&Inner::name>("name"), Field<&Inner::flag>("flag"), Field<&Inner::numbers>("numbers")};
  }
};

struct Params {
  std::string owner;
  std::optional<int> limit;
  std::uint16_t port = 0;
  double amount = 0;
  bool approve = false;
  std::vector<std::string> agents;
  std::map<std::string, std::string> modes;
  korvex::json::RawValue model_config;
  Inner inner;
  std::vector<Inner> items;
  // The key list ties each member to its JSON name; DecodeStrict and Marshal both go by it, so one
  // list serves both directions of the round trip.
  static korvex::json::Fields JsonFields() {
    using korvex::json::Field;
    return {Field<&Params::owner>("owner"),   Field<&Params::limit>("limit"),
            Field<&Params::port>("port"),     Field<&Params::amount>("amount"),
            Field<&Params::approve>("approve"), Field<&Params::agents>("agents"),
            Field<&Params::modes>("modes"),   Field<&Params::model_config>("model_config"),
            Field<&Params::inner>("inner"),   Field<&Params::items>("items")};
  }
};

// Aborting is how a failed property reaches the fuzzer, which then keeps the input that caused it.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Params p;
  if (json::DecodeStrict(input, &p)) return 0;
  Result<std::string> once = json::Marshal(p);
  Check(once.ok());
  Params again;
  // The encoding is decoded into a fresh Params so that nothing left over from the first decoding
  // can hide a loss.
  Check(!json::DecodeStrict(*once, &again));
  Result<std::string> twice = json::Marshal(again);
  // Comparing the two encodings needs no equality on Params; any member that changes across encode
  // and decode shows up as a byte difference.
  Check(twice.ok() && *twice == *once);
  return 0;
}
