// no-links: preloaded (LD_PRELOAD) into a program, it makes the program's
// file system look like one without renameat2(RENAME_NOREPLACE) and
// without hard links, as VirtualBox shared folders and some FUSE and
// network mounts are: renameat2, also through syscall(SYS_renameat2, ...),
// fails with EINVAL, and link and linkat with the error named in
// NO_LINKS_ERRNO ("EPERM", the default, "EOPNOTSUPP" or "ENOSYS").
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using SyscallFn = long (*)(long, ...);

int LinkErrno() {
  const char* name = ::getenv("NO_LINKS_ERRNO");
  if (name != nullptr && ::strcmp(name, "EOPNOTSUPP") == 0) return EOPNOTSUPP;
  if (name != nullptr && ::strcmp(name, "ENOSYS") == 0) return ENOSYS;
  return EPERM;
}

}  // namespace

extern "C" {

int renameat2(int, const char*, int, const char*, unsigned int) {
  errno = EINVAL;
  return -1;
}

long syscall(long number, ...) {
  if (number == SYS_renameat2) {
    errno = EINVAL;
    return -1;
  }
  // Every other call goes on with the six argument words the kernel takes.
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& v : a) v = va_arg(ap, long);
  va_end(ap);
  static SyscallFn real = reinterpret_cast<SyscallFn>(::dlsym(RTLD_NEXT, "syscall"));
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int link(const char*, const char*) {
  errno = LinkErrno();
  return -1;
}

int linkat(int, const char*, int, const char*, int) {
  errno = LinkErrno();
  return -1;
}

}  // extern "C"
