// The build date of programs linked without a stamp of their own. This file
// defines nothing else: a program that links its stamp (built at its link by
// korvex_stamp_build_date) never pulls it from the library.
#include "metadata/metadata.h"

namespace korvex::metadata::internal {

const char kBuildDate[] = "1970-01-01T00:00:00Z";

}  // namespace korvex::metadata::internal
