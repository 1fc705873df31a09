// The listener tables of Windows: GetExtendedTcpTable bound by name from the
// system directory's iphlpapi.dll, so no other copy of the DLL is loaded.
#include <winsock2.h>
#include <windows.h>

#include <limits>
#include <vector>

#include "platform/listener_table.h"
#include "platform/windows/win32_util.h"

namespace korvex::platform {

namespace {

using win32::WinError;

constexpr ULONG kAfInet = 2;
constexpr ULONG kAfInet6 = 23;
constexpr int kTableOwnerPIDListener = 3;     // TCP_TABLE_OWNER_PID_LISTENER
constexpr int kTableOwnerPIDConnections = 4;  // TCP_TABLE_OWNER_PID_CONNECTIONS

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);

// Bound from the system directory on first use.
const win32::TypedSystemBinding<GetExtendedTcpTableFn>& TcpTable() {
  static const auto binding =
      win32::BindSystemFunctionAs<GetExtendedTcpTableFn>(L"iphlpapi.dll", "GetExtendedTcpTable");
  return binding;
}

Result<std::string> ReadOwnerPIDTable(const ContextPtr& ctx, ListenerFamily family, int table_class,
                                      const ListenerTableRead& read) {
  const auto& bound = TcpTable();
  if (bound.fn == nullptr) return WinError("bind GetExtendedTcpTable", bound.error);
  const ULONG af = family == ListenerFamily::kV4 ? kAfInet : kAfInet6;
  DWORD size = 0;
  const DWORD first = bound.fn(nullptr, &size, TRUE, af, table_class, 0);
  if (Error err = ctx->Err()) return err;
  if (first != ERROR_INSUFFICIENT_BUFFER || size < 4) return WinError("GetExtendedTcpTable size", first);
  for (int fill = 1;; ++fill) {
    if (size > std::numeric_limits<DWORD>::max() - read.Slack - 3) {
      return Error::New("GetExtendedTcpTable: table too large");
    }
    // A DWORD-aligned buffer of the size asked for and the slack.
    const DWORD buffer_size = size + read.Slack;
    std::vector<DWORD> words((buffer_size + 3) / 4);
    DWORD got = buffer_size;
    const DWORD rc = bound.fn(words.data(), &got, TRUE, af, table_class, 0);
    if (Error err = ctx->Err()) return err;
    if (rc == NO_ERROR) {
      if (got > buffer_size) return Error::New("GetExtendedTcpTable: table larger than its buffer");
      return std::string(reinterpret_cast<const char*>(words.data()), buffer_size);
    }
    // Once the fills are spent, a table that grew in between is a failure.
    if (rc != ERROR_INSUFFICIENT_BUFFER || fill >= read.Fills) return WinError("GetExtendedTcpTable", rc);
    size = got;
  }
}

}  // namespace

Result<std::string> ReadTCPListenerTable(const ContextPtr& ctx, ListenerFamily family,
                                         const ListenerTableRead& read) {
  return ReadOwnerPIDTable(ctx, family, kTableOwnerPIDListener, read);
}

Result<std::string> ReadTCPConnectionTable(const ContextPtr& ctx, ListenerFamily family,
                                           const ListenerTableRead& read) {
  return ReadOwnerPIDTable(ctx, family, kTableOwnerPIDConnections, read);
}

}  // namespace korvex::platform
