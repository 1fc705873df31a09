// Windows creation times do not move with the wall clock: nothing is kept.
#include "platform/boot_clock.h"

namespace korvex::platform {

Error UseBootClockFile(const std::string&) { return Error(); }

}  // namespace korvex::platform
