// The generated simple case folding orbit table behind unicode::SimpleFold.
// Regenerate with: perl src/base/gen_case_fold_table.pl > src/base/case_fold_table.cpp
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvex::unicode::internal {

// Runes lo..hi (sorted, disjoint). kind 0: next = rune + delta. kind 1:
// alternating pairs, even offsets from lo map to rune + 1, odd to rune - 1.
struct FoldRange {
  std::uint32_t lo;
  std::uint32_t hi;
  std::uint8_t kind;
  std::int32_t delta;
};

extern const FoldRange kFoldRanges[];
extern const std::size_t kFoldRangeCount;

}  // namespace korvex::unicode::internal
