#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/listener_owner.h"
#include "platform/socket_address_bsd.h"

namespace korvex::platform {
namespace {

// One extended TCP table of listeners, or an empty buffer.
std::vector<unsigned char> ListenerTable(ULONG family) {
  std::vector<unsigned char> buf;
  DWORD size = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    buf.assign(size + 1024, 0);
    size = static_cast<DWORD>(buf.size());
  }
  return {};
}

struct Tally {
  bool found = false, owned = false, unreported = false;
  void Add(DWORD owner, std::int64_t pid) {
    found = true;
    if (owner == 0) unreported = true;
    if (static_cast<std::int64_t>(owner) == pid) owned = true;
  }
};

}  // namespace

Result<ListenerOwnership> ListenerOwnedBy(std::string_view address, std::int64_t pid) {
  detail::SockAddr sa;
  KORVEX_TRY(detail::ResolveNumeric(address, false, &sa));
  Tally t;
  if (sa.family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa.storage);
    std::vector<unsigned char> buf = ListenerTable(AF_INET);
    if (!buf.empty()) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (static_cast<u_short>(row.dwLocalPort) != v4->sin_port) continue;
        if (row.dwLocalAddr != v4->sin_addr.s_addr && row.dwLocalAddr != 0) continue;
        t.Add(row.dwOwningPid, pid);
      }
    }
  }
  {
    in6_addr want{};
    u_short port = 0;
    if (sa.family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa.storage);
      want = v6->sin6_addr;
      port = v6->sin6_port;
    } else {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa.storage);
      want.s6_addr[10] = 0xff;
      want.s6_addr[11] = 0xff;
      std::memcpy(&want.s6_addr[12], &v4->sin_addr, 4);
      port = v4->sin_port;
    }
    std::vector<unsigned char> buf = ListenerTable(AF_INET6);
    if (!buf.empty()) {
      const unsigned char zero[16] = {};
      const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (static_cast<u_short>(row.dwLocalPort) != port) continue;
        if (std::memcmp(row.ucLocalAddr, &want, 16) != 0 && std::memcmp(row.ucLocalAddr, zero, 16) != 0) continue;
        t.Add(row.dwOwningPid, pid);
      }
    }
  }
  if (t.owned) return ListenerOwnership::kOwned;
  if (!t.found || t.unreported) return ListenerOwnership::kUnknown;
  return ListenerOwnership::kNotOwned;
}

}  // namespace korvex::platform
