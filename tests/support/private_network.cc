/*
 * Moves the process into its own network namespace and remembers in g_private whether that worked.
 * EnterPrivateNetwork tries the plain way first, then adds a user namespace, and in both cases
 * raises the loopback. ProviderPortUnusableReason relies on that flag and probes the port only
 * when it is false.
 */
#include "tests/support/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace testsupport {
namespace {

bool g_private = false;

bool WriteText(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A new namespace starts with its loopback down.
bool BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first because SIOCSIFFLAGS replaces the whole set.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

bool EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) == 0) {
    g_private = BringLoopbackUp();
    return g_private;
  }
  // Read before unshare: inside the new user namespace the ids are unmapped and would come back as
  // the overflow id.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return false;
  }
  // Map ourselves to root inside, so we may bring the loopback up.
  WriteText("/proc/self/setgroups", "deny");
  // For uid 1000 the line is "0 1000 1": id 0 inside is 1000 outside, for a range of one. An
  // unprivileged process may write gid_map only after setgroups is denied.
  if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return false;
  }
  g_private = BringLoopbackUp();
  return g_private;
}

bool InPrivateNetwork() { return g_private; }

std::string ProviderPortUnusableReason() {
  if (g_private) {
    return "";
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return "cannot create a socket";
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5557);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a successful connection counts as taken; a refused one means nobody is listening.
  bool taken =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  if (taken) {
    return "something already listens on 127.0.0.1:5557 and no private network "
           "namespace could be made; skipped so that no test reaches a real "
           "provider";
  }
  return "";
}

}  // namespace testsupport
