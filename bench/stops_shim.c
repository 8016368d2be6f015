// A preloaded library that refuses one write or one flush of a chosen file,
// for the table of stops (bench/stops_driver.cc): the process runs as usual
// until SIGUSR2 arms it; then the first call of the chosen kind on a
// descriptor whose path holds the chosen text fails with the chosen errno,
// and the library disarms.
//
//   STOPS_FAULT   "write:28:id-map.json" or "sync:5:lexical.sqlite": the
//                 calls (write: write, pwrite, pwrite64, writev, pwritev;
//                 sync: fsync, fdatasync), the errno, the text the
//                 descriptor's path must hold
//   STOPS_REPORT  a file the library appends to: "armed" when the signal
//                 came, "fired CALL PATH" when it refused a call
//
// SQLite and leveldb reach these calls through the dynamic linker too (their
// tables of system calls are filled from it), so preloading meets them all.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kWrite = 1, kSync = 2 };

static int g_class;
static int g_errno;
static char g_needle[256];
static int g_report = -1;
static atomic_int g_armed;

// The report's lines go through the system call itself: the library's own
// write would be its own caller.
static void report(const char* a, const char* b, const char* c) {
  if (g_report < 0) return;
  char line[4200];
  int n = snprintf(line, sizeof line, "%s%s%s%s%s\n", a, b[0] ? " " : "", b, c[0] ? " " : "", c);
  if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
  syscall(SYS_write, g_report, line, (size_t)n);
}

static void on_arm(int sig) {
  (void)sig;
  const int saved = errno;
  atomic_store(&g_armed, 1);
  if (g_report >= 0) syscall(SYS_write, g_report, "armed\n", (size_t)6);
  errno = saved;
}

__attribute__((constructor)) static void stops_init(void) {
  const char* fault = getenv("STOPS_FAULT");
  const char* out = getenv("STOPS_REPORT");
  if (fault == NULL || out == NULL) return;
  char kind[16];
  int code = 0;
  int used = 0;
  if (sscanf(fault, "%15[a-z]:%d:%n", kind, &code, &used) != 2 || used == 0) return;
  if (strcmp(kind, "write") == 0) g_class = kWrite;
  else if (strcmp(kind, "sync") == 0) g_class = kSync;
  else return;
  g_errno = code;
  snprintf(g_needle, sizeof g_needle, "%s", fault + used);
  g_report = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_arm;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, NULL);
}

// Whether this call is the one to refuse; then it is reported and the
// library disarmed.
static int refuse(int cls, int fd, const char* call) {
  if (cls != g_class || !atomic_load(&g_armed)) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  if (strstr(path, g_needle) == NULL) return 0;
  int expected = 1;
  if (!atomic_compare_exchange_strong(&g_armed, &expected, 0)) return 0;
  report("fired", call, path);
  errno = g_errno;
  return 1;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t count) {
  static __typeof__(&write) next;
  if (next == NULL) next = NEXT(write);
  if (refuse(kWrite, fd, "write")) return -1;
  return next(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static __typeof__(&pwrite) next;
  if (next == NULL) next = NEXT(pwrite);
  if (refuse(kWrite, fd, "pwrite")) return -1;
  return next(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  static __typeof__(&pwrite64) next;
  if (next == NULL) next = NEXT(pwrite64);
  if (refuse(kWrite, fd, "pwrite64")) return -1;
  return next(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  static __typeof__(&writev) next;
  if (next == NULL) next = NEXT(writev);
  if (refuse(kWrite, fd, "writev")) return -1;
  return next(fd, iov, iovcnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  static __typeof__(&pwritev) next;
  if (next == NULL) next = NEXT(pwritev);
  if (refuse(kWrite, fd, "pwritev")) return -1;
  return next(fd, iov, iovcnt, offset);
}

int fsync(int fd) {
  static __typeof__(&fsync) next;
  if (next == NULL) next = NEXT(fsync);
  if (refuse(kSync, fd, "fsync")) return -1;
  return next(fd);
}

int fdatasync(int fd) {
  static __typeof__(&fdatasync) next;
  if (next == NULL) next = NEXT(fdatasync);
  if (refuse(kSync, fd, "fdatasync")) return -1;
  return next(fd);
}
