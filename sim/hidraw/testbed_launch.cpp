// testbed_launch BASE PROGRAM [ARGUMENT...]
//
// Starts PROGRAM with every descriptor below BASE taken (by /dev/null), so that every descriptor
// it opens itself is BASE or above. umockdev's preload library names each process's uevent
// listener in the test bed after the listener's descriptor number ("event<fd>"), and a listener
// bound later on the same number takes that name over: two programs on one test bed whose udev
// monitors happen to get the same descriptor leave the first deaf to every plug-in and removal
// from then on. (On a real system each monitor has a netlink socket of its own.) Programs started
// on a test bed with bases far enough apart never share a number.
//
// Only plain system calls before the exec: this runs under the preload library, whose wrappers
// of open() and the like would look for /dev/null in the test bed.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  char* end = nullptr;
  const long base = argc >= 3 ? std::strtol(argv[1], &end, 10) : 0;
  if (argc < 3 || end == argv[1] || *end != '\0' || base < 3 || base > 4096) {
    std::fputs("usage: testbed_launch BASE PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const long null = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  if (null < 0) {
    std::perror("testbed_launch: /dev/null");
    return 2;
  }
  for (long fd = 3; fd < base; ++fd) {
    if (fd != null && ::syscall(SYS_fcntl, fd, F_GETFD) < 0) ::syscall(SYS_dup3, null, fd, 0);
  }
  ::execvp(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
