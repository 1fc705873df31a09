// korvex-fixed-modes-fs: a FUSE passthrough to a backing folder that behaves
// as the mounts that keep no permission bits do (VirtualBox shared folders,
// cloud-drive and network mounts):
//   - every regular file reports the one file mode and every folder the one
//     folder mode given, whatever it was made with; chmod and chown succeed
//     and change nothing; owners are the backing files' own;
//   - rename with flags (RENAME_NOREPLACE) fails with EINVAL;
//   - with --no-links, link() fails with EPERM.
// Everything else passes through to the backing folder, O_EXCL included.
//
//   korvex-fixed-modes-fs <backing-dir> <mountpoint> --file-mode 0600
//       --dir-mode 0700 [--no-links] [--stop-at-input-end]
//
// It runs in the foreground, single-threaded, and unmounts on SIGTERM or
// SIGINT; with --stop-at-input-end also when its standard input ends, so
// that a test that starts it on a pipe never leaves it mounted, even when
// the test dies. The backing files' own inode numbers are reported, so
// fstat of an open file and lstat of its name agree, and a file renamed over
// or removed while open is removed at once (no .fuse_hidden files).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  int backing = -1;  // the backing folder, every path resolved below it
  mode_t file_mode = 0600;
  mode_t dir_mode = 0700;
  bool no_links = false;
  bool stop_at_input_end = false;
};
Options options;
pthread_t loop_thread;
struct fuse* mounted = nullptr;
volatile sig_atomic_t stop_asked = 0;

// "/a/b" -> "a/b" below the backing folder; the root is the folder itself.
const char* Rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

int Fail() { return -errno; }
int Check(int rc) { return rc < 0 ? -errno : 0; }

void FixMode(struct stat* st) {
  if (S_ISREG(st->st_mode)) st->st_mode = S_IFREG | options.file_mode;
  if (S_ISDIR(st->st_mode)) st->st_mode = S_IFDIR | options.dir_mode;
}

// Installed ahead of libfuse's own handlers, which would make a stop by a
// signal end the program with a failure status: the loop ends, the mount
// goes and the program exits with 0.
void Stop(int) {
  stop_asked = 1;
  if (mounted != nullptr) fuse_exit(mounted);
}

void OnStopSignals() {
  struct sigaction sa = {};
  sa.sa_handler = Stop;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the loop's read of the device must break
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// Ends the loop when standard input ends: a signal to the loop's thread
// breaks its wait on the device, as SIGTERM from outside would.
void WatchInput() {
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::pthread_kill(loop_thread, SIGTERM);
}

void* Init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  // Every answer is asked of the backing folder again.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  loop_thread = ::pthread_self();
  mounted = fuse_get_context()->fuse;
  if (stop_asked != 0) fuse_exit(mounted);
  if (options.stop_at_input_end) std::thread(WatchInput).detach();
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  const int rc = fi != nullptr ? ::fstat(static_cast<int>(fi->fh), st)
                               : ::fstatat(options.backing, Rel(path), st, AT_SYMLINK_NOFOLLOW);
  if (rc < 0) return Fail();
  FixMode(st);
  return 0;
}

int Access(const char* path, int mask) { return Check(::faccessat(options.backing, Rel(path), mask, 0)); }

int ReadLink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlinkat(options.backing, Rel(path), buf, size - 1);
  if (n < 0) return Fail();
  buf[n] = '\0';
  return 0;
}

int MkNod(const char* path, mode_t mode, dev_t dev) { return Check(::mknodat(options.backing, Rel(path), mode, dev)); }
int MkDir(const char* path, mode_t mode) { return Check(::mkdirat(options.backing, Rel(path), mode)); }
int Unlink(const char* path) { return Check(::unlinkat(options.backing, Rel(path), 0)); }
int RmDir(const char* path) { return Check(::unlinkat(options.backing, Rel(path), AT_REMOVEDIR)); }
int SymLink(const char* target, const char* path) { return Check(::symlinkat(target, options.backing, Rel(path))); }

int Rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  return Check(::renameat(options.backing, Rel(from), options.backing, Rel(to)));
}

int Link(const char* from, const char* to) {
  if (options.no_links) return -EPERM;
  return Check(::linkat(options.backing, Rel(from), options.backing, Rel(to), 0));
}

// Accepted and ignored, as such mounts do.
int ChMod(const char*, mode_t, struct fuse_file_info*) { return 0; }
int ChOwn(const char*, uid_t, gid_t, struct fuse_file_info*) { return 0; }

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi != nullptr) return Check(::ftruncate(static_cast<int>(fi->fh), size));
  const int fd = ::openat(options.backing, Rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail();
  const int rc = Check(::ftruncate(fd, size));
  ::close(fd);
  return rc;
}

int UTimeNs(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (fi != nullptr) return Check(::futimens(static_cast<int>(fi->fh), tv));
  return Check(::utimensat(options.backing, Rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

int Open(const char* path, struct fuse_file_info* fi) {
  const int fd = ::openat(options.backing, Rel(path), fi->flags | O_CLOEXEC);
  if (fd < 0) return Fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const int fd = ::openat(options.backing, Rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? Fail() : static_cast<int>(n);
}

int Write(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? Fail() : static_cast<int>(n);
}

int StatFs(const char*, struct statvfs* st) { return Check(::fstatvfs(options.backing, st)); }

// A close of a second descriptor reports the errors a close would.
int Flush(const char*, struct fuse_file_info* fi) {
  const int fd = ::dup(static_cast<int>(fi->fh));
  if (fd < 0) return Fail();
  return Check(::close(fd));
}

int Release(const char*, struct fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int FSync(const char*, int datasync, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return Check(datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

DIR* DirOf(struct fuse_file_info* fi) { return reinterpret_cast<DIR*>(static_cast<uintptr_t>(fi->fh)); }

int OpenDir(const char* path, struct fuse_file_info* fi) {
  const int fd = ::openat(options.backing, Rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d));
  return 0;
}

int ReadDir(const char*, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
            enum fuse_readdir_flags) {
  DIR* d = DirOf(fi);
  ::seekdir(d, off);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) return errno == 0 ? 0 : -errno;
    struct stat st = {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, ::telldir(d), static_cast<enum fuse_fill_dir_flags>(0)) != 0) return 0;
  }
}

int ReleaseDir(const char*, struct fuse_file_info* fi) {
  ::closedir(DirOf(fi));
  return 0;
}

int FSyncDir(const char*, int datasync, struct fuse_file_info* fi) {
  const int fd = ::dirfd(DirOf(fi));
  return Check(datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

bool ParseMode(const char* text, mode_t* out) {
  char* end = nullptr;
  const unsigned long v = ::strtoul(text, &end, 8);
  if (end == text || *end != '\0' || v > 07777) return false;
  *out = static_cast<mode_t>(v);
  return true;
}

int Usage() {
  ::fprintf(stderr,
            "usage: korvex-fixed-modes-fs <backing-dir> <mountpoint> --file-mode <octal> --dir-mode <octal>"
            " [--no-links] [--stop-at-input-end]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--file-mode" && i + 1 < argc) {
      if (!ParseMode(argv[++i], &options.file_mode)) return Usage();
    } else if (a == "--dir-mode" && i + 1 < argc) {
      if (!ParseMode(argv[++i], &options.dir_mode)) return Usage();
    } else if (a == "--no-links") {
      options.no_links = true;
    } else if (a == "--stop-at-input-end") {
      options.stop_at_input_end = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      places.push_back(a);
    }
  }
  if (places.size() != 2) return Usage();
  options.backing = ::open(places[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (options.backing < 0) {
    ::perror(places[0].c_str());
    return 1;
  }

  OnStopSignals();
  struct fuse_operations ops = {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.access = Access;
  ops.readlink = ReadLink;
  ops.mknod = MkNod;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.truncate = Truncate;
  ops.utimens = UTimeNs;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = FSync;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FSyncDir;

  // Foreground and single-threaded; a mount that the daemon's death would
  // leave behind is taken down by fusermount3 all the same.
  std::vector<std::string> fuse_args = {argv[0], places[1], "-f", "-s", "-o",
                                        "fsname=korvex-fixed-modes,subtype=fixed-modes,auto_unmount"};
  std::vector<char*> args;
  for (std::string& a : fuse_args) args.push_back(a.data());
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
