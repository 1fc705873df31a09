// The start of the current boot as the wall clock read it, kept so that
// process creation instants do not move when the wall clock is stepped.
//
// Linux gives a process's start in clock ticks after boot, and the boot's
// own start (the btime line of /proc/stat) is the wall clock minus the
// uptime, so every step of the wall clock moves it, by any amount, either
// way. The start is therefore read once for each boot (named by
// /proc/sys/kernel/random/boot_id) and kept in one small file that every
// manager of the user shares, whatever its owner. A process without that
// file keeps the start it read first. Windows creation times do not move
// with the clock: nothing is kept there.
#pragma once

#include <string>

#include "base/error.h"

namespace korvex::platform {

// From now on process creation instants count from the boot's start kept
// in `path` (a line "<boot id> <seconds>"). The file is used only when it
// is a regular file of this user or root that neither group nor others may
// write, in a folder of this user or root that neither group nor others may
// write. This user's own folder that group or others may write (one made
// under umask 002), unless sticky, is first made 0700; any other folder
// that group or others may write is left as it is, and no file in it is
// read or written. A valid start for this boot is then used whether or
// not this process may write the file. A file that holds none (missing,
// torn, made in another boot, or a start no instant of a record could
// hold) is given the start this process read first, or reads now, but only
// when it is this user's own file of one link: a hard link, or root's file
// to a manager of another user, is never written, nor is a symbolic link
// ever followed.
// The file is created 0600, its directory 0700 when missing, and it is read
// and written under its lock, so managers that start at once agree on one
// start; the lock is waited for a few seconds at most. A failure leaves
// the process with its own reading. Windows: nothing, no error.
Error UseBootClockFile(const std::string& path);

}  // namespace korvex::platform
