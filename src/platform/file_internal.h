// Shared between the file backends; not part of the interface.
#pragma once

namespace korvex::platform::internal {

// Payload of the error of a lock try that met a lock held elsewhere.
struct LockHeldMark {};

}  // namespace korvex::platform::internal
