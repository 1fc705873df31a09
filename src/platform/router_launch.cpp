// The backend-independent parts of router_launch.h.
#include "platform/router_launch.h"

namespace korvex::platform {

const Error ErrNoPrimaryThread = Error::New("launched router has no primary thread");
const Error ErrProcessDone = Error::New("os: process already finished");

}  // namespace korvex::platform
