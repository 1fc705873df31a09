// Fuzzes the canonical JSON of a text: the reader that writes as it reads
// must accept exactly what the value tree reader accepts and give the same
// bytes, and its output must be canonical already (written again, it stays
// the same).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/modelconfig/canonical.h"
#include "agent/modelconfig/flat_canonical.h"
#include "agent/modelconfig/reader.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex::modelconfig;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string flat;
  const bool flat_ok = internal::AppendFlatCanonical(flat, input);
  korvex::Result<Value> tree = DecodeValue(input);
  Check(flat_ok == tree.ok());
  if (!flat_ok) return 0;
  korvex::Result<std::string> written = CanonicalValue(*tree);
  Check(written.ok() && *written == flat);
  std::string again;
  Check(internal::AppendFlatCanonical(again, flat) && again == flat);
  return 0;
}
