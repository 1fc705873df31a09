// The watchdog of a desktop router on Linux, where no job object kills a
// router's descendants with the manager: a small process in the router's
// process group that holds the read end of a pipe whose only write end the
// manager keeps. When the manager ends, however it ends, the pipe closes
// and the watchdog kills its own process group, itself included. Being in
// the group, it keeps the group's ID from reuse, so the kill never reaches
// another program. It is this same program, executed again: it keeps no
// copy of the manager's memory (where a key may be held).
#pragma once

namespace korvex::platform::detail {

// In a child just forked from the manager, so only async-signal-safe calls:
// joins the process group `group`, ignores the signals sent to groups (the
// router's interrupt among them), keeps `watch_fd` as descriptor 3 and the
// null device `devnull` on the standard streams, closes every other
// descriptor, and executes this program as the watchdog. Returns only on
// failure, with its errno.
int ExecRouterWatchdog(int group, int watch_fd, int devnull);

}  // namespace korvex::platform::detail
