// The operating system's table of TCP listeners, read and decoded one way
// for every caller. Windows: the TCP_TABLE_OWNER_PID_LISTENER table of
// GetExtendedTcpTable, bound by name from the system directory's
// iphlpapi.dll on first use. Linux: /proc/net/tcp and /proc/net/tcp6, whose
// rows name socket inodes, with the inode's holder found under
// /proc/<pid>/fd. The decoders are pure computation built on every system,
// so the Windows layouts are tested as bytes; which rows count and what
// their owner tells is each caller's own rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace korvex::platform {

enum class ListenerFamily { kV4, kV6 };

// One row of a TCP table: its owner is a PID (Windows) or a socket inode
// (Linux; 0 for a socket that no descriptor holds any more). A listener's
// remote end is all zeros.
template <std::size_t N>
struct ListenerRowOf {
  bool Listening = false;
  std::array<std::uint8_t, N> LocalAddr{};  // network order
  std::uint16_t LocalPort = 0;
  std::uint64_t Owner = 0;
  std::array<std::uint8_t, N> RemoteAddr{};
  std::uint16_t RemotePort = 0;
};
using TCP4ListenerRow = ListenerRowOf<4>;
using TCP6ListenerRow = ListenerRowOf<16>;

// A table that does not decode.
extern const Error ErrMalformedListenerTable;  // "malformed listener table"

// How a Windows read meets a table that grows between its calls. A first
// call sizes the table and must give 122 with a size of at least 4; each
// fill then offers a DWORD-aligned buffer of the size last asked for plus
// Slack bytes and must give 0 with a size within that buffer, while 122
// starts the next fill as long as Fills last. The default is two calls
// without retry. POSIX reads a file and has no use for it.
struct ListenerTableRead {
  int Fills = 1;
  std::uint32_t Slack = 0;
};

// The listeners of one family, the context tested after each call.
//   Windows: the whole buffer of the fill that succeeded (rows sorted).
//   POSIX: the text of /proc/net/tcp or /proc/net/tcp6 up to its listeners'
//   end: the kernel prints them first, and the read ends with the first
//   whole row of another state. A kernel without IPv6 has no tcp6: its
//   table is the empty text.
Result<std::string> ReadTCPListenerTable(const ContextPtr& ctx, ListenerFamily family,
                                         const ListenerTableRead& read = {});
// The same for the connections that are not listening: Windows the
// TCP_TABLE_OWNER_PID_CONNECTIONS table (same layout); POSIX the whole of
// the same files, whose text holds every socket.
Result<std::string> ReadTCPConnectionTable(const ContextPtr& ctx, ListenerFamily family,
                                           const ListenerTableRead& read = {});

// The Windows TCP_TABLE_OWNER_PID_LISTENER layout: a 32-bit little-endian
// count, then rows of little-endian words. IPv4 rows are 24 bytes: state,
// local address, local port, remote address, remote port, owning PID.
// IPv6 rows are 56 bytes: local address (16), scope, local port, remote
// address (16), scope, remote port, state, owning PID. A port is the
// network-order 16-bit number in the first two bytes of its word; the rest
// of the word carries nothing, nor do the remote fields of a listener;
// state 2 is listening. A table shorter than its count: ErrMalformedListenerTable.
Result<std::vector<TCP4ListenerRow>> DecodeTCP4OwnerPIDTable(std::span<const std::uint8_t> table);
Result<std::vector<TCP6ListenerRow>> DecodeTCP6OwnerPIDTable(std::span<const std::uint8_t> table);

// What a /proc/net/tcp decoder does with a line it cannot read.
enum class MalformedLine {
  kFail,  // the whole table is ErrMalformedListenerTable
  kSkip,  // the line is passed over
};

// The text of /proc/net/tcp (tcp6): a header line, then one line per socket
// with "sl local rem st ... uid timeout inode ..."; an address (local and
// remote alike) is the
// kernel's network-order words (one, or four) in hexadecimal as the host
// prints them, a port plain hexadecimal, state 0A listening. Blank lines are
// passed over.
Result<std::vector<TCP4ListenerRow>> DecodeProcNetTCP4(std::string_view text, MalformedLine malformed);
Result<std::vector<TCP6ListenerRow>> DecodeProcNetTCP6(std::string_view text, MalformedLine malformed);
// Whether a line of that text has the listening state, read as the decoders
// read it; the header and a line without a state do not.
bool ProcNetRowListens(std::string_view line);

#if !defined(_WIN32)
// Whether one of the process's descriptors is a socket whose inode wanted
// accepts (the /proc/<pid>/fd links "socket:[inode]"), stopping at the
// first. A process that is gone, or a PID no process can have:
// ErrProcessNotFound; one that cannot be looked into: the OS error.
Result<bool> ProcessHoldsSocket(std::int64_t pid, const std::function<bool(std::uint64_t inode)>& wanted);
#endif

}  // namespace korvex::platform
