#include "occupant/errors.h"

#include "platform/file.h"

namespace korvex::occupant {

const Error ErrOccupantNotFound = Error::New("occupant not found");
const Error ErrOccupantNotOwned = Error::New("occupant not owned");
const Error ErrOccupantIdentityUnavailable = Error::New("occupant identity unavailable");
const Error ErrOccupantChanged = Error::New("occupant changed");
const Error ErrOccupantProtected = Error::New("occupant protected");
const Error ErrOccupantPermissionDenied = Error::New("occupant permission denied");
const Error ErrOccupantTerminationFailed = Error::New("occupant termination failed");
const Error ErrPortReleaseTimeout = Error::New("port release timeout");
const Error ErrConfirmationExpired = Error::New("confirmation expired");

Error MapProcessError(const Error& err) {
  if (!err) return err;
  if (platform::IsPermission(err)) return ErrOccupantPermissionDenied;
  return err;
}

}  // namespace korvex::occupant
