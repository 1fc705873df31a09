// The failure kinds of port-occupant inspection and termination. Each is a
// fixed value that callers test with Is (through any wrapping) and whose
// text is its message; the application maps each to its own protocol code.
#pragma once

#include "base/error.h"

namespace korvex::occupant {

// No listener holds the address, or discovery finds nothing there.
extern const Error ErrOccupantNotFound;  // "occupant not found"
// At termination the holder runs as another user.
extern const Error ErrOccupantNotOwned;  // "occupant not owned"
// The holder or its identity cannot be determined, or the caller's context
// ended during an inspection step.
extern const Error ErrOccupantIdentityUnavailable;  // "occupant identity unavailable"
// The holder is no longer the inspected process.
extern const Error ErrOccupantChanged;  // "occupant changed"
// The holder must never be terminated.
extern const Error ErrOccupantProtected;  // "occupant protected"
// Opening or terminating the process was refused.
extern const Error ErrOccupantPermissionDenied;  // "occupant permission denied"
// Termination failed, or the process outlived the release wait.
extern const Error ErrOccupantTerminationFailed;  // "occupant termination failed"
// The port was not released within the release wait.
extern const Error ErrPortReleaseTimeout;  // "port release timeout"
// Missing, wrong, used or expired confirmation.
extern const Error ErrConfirmationExpired;  // "confirmation expired"

// An OS failure of opening, querying or terminating a process in these
// terms: a refusal (Windows error 5, POSIX EPERM/EACCES) becomes
// ErrOccupantPermissionDenied; a process that is gone stays
// process::ErrProcessNotFound; anything else is returned unchanged.
Error MapProcessError(const Error& err);

}  // namespace korvex::occupant
