#include "platform/listener_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/socket_address_bsd.h"

namespace korvex::platform {
namespace {

constexpr const char* kListenState = "0A";

// The kernel prints each 32-bit word of an address in host order, as hex.
using Words = std::array<uint32_t, 4>;

bool ParseWords(std::string_view hex, Words& out, size_t count) {
  if (hex.size() != count * 8) return false;
  for (size_t i = 0; i < count; ++i) {
    std::string part(hex.substr(i * 8, 8));
    char* end = nullptr;
    out[i] = static_cast<uint32_t>(std::strtoul(part.c_str(), &end, 16));
    if (end != part.c_str() + 8) return false;
  }
  return true;
}

// The inodes of listening sockets in one table that match one of the
// addresses (count words each) on port.
void CollectInodes(const char* table, size_t count, const std::vector<Words>& addresses, uint16_t port,
                   std::set<unsigned long>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != kListenState) continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    Words words{};
    if (!ParseWords(std::string_view(local).substr(0, colon), words, count)) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    bool match = false;
    for (const Words& a : addresses) match = match || std::equal(a.begin(), a.begin() + static_cast<long>(count), words.begin());
    if (match) inodes.insert(std::strtoul(inode.c_str(), nullptr, 10));
  }
}

}  // namespace

Result<ListenerOwnership> ListenerOwnedBy(std::string_view address, std::int64_t pid) {
  detail::SockAddr sa;
  KORVEX_TRY(detail::ResolveNumeric(address, false, &sa));
  std::set<unsigned long> inodes;
  const Words any{};
  if (sa.family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa.storage);
    Words w{};
    std::memcpy(&w[0], &v4->sin_addr, 4);
    CollectInodes("/proc/net/tcp", 1, {w, any}, ntohs(v4->sin_port), inodes);
    // A dual-stack wildcard listener, or one on the mapped address.
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &v4->sin_addr, 4);
    Words m{};
    std::memcpy(m.data(), &mapped, 16);
    CollectInodes("/proc/net/tcp6", 4, {m, any}, ntohs(v4->sin_port), inodes);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa.storage);
    Words w{};
    std::memcpy(w.data(), &v6->sin6_addr, 16);
    CollectInodes("/proc/net/tcp6", 4, {w, any}, ntohs(v6->sin6_port), inodes);
  }
  if (inodes.empty()) return ListenerOwnership::kUnknown;

  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = pid > 0 ? ::opendir(dir.c_str()) : nullptr;
  if (d == nullptr) {
    // A process that is gone holds nothing; one we may not look into tells nothing.
    return pid <= 0 || errno == ENOENT ? ListenerOwnership::kNotOwned : ListenerOwnership::kUnknown;
  }
  ListenerOwnership result = ListenerOwnership::kNotOwned;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) {
      result = ListenerOwnership::kOwned;
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace korvex::platform
