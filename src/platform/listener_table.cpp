/*
 * Decodes the two raw forms of the system TCP table into one row type, so that callers apply a
 * single matching rule. Windows owner-PID tables are byte buffers read at fixed offsets, with one
 * RowLayout per family. The /proc/net/tcp text is split line by line after a skipped header, with
 * ten fields per line. The Windows owner is a PID; the Linux owner is the decimal socket inode
 * from the tenth field. Bad input gives ErrMalformedListenerTable, except that under
 * MalformedLine::kSkip a bad text line is simply dropped.
 */
#include "platform/listener_table.h"

#include <bit>
#include <charconv>

namespace korvex::platform {

const Error ErrMalformedListenerTable = Error::New("malformed listener table");

namespace {

// Reads little-endian whatever the host order is. The caller must have checked that four bytes
// exist at at.
std::uint32_t LE32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Where the fields of one owner-PID row stand.
struct RowLayout {
  std::size_t size, state, addr, port, pid, remote_addr, remote_port;
};
constexpr RowLayout kRow4{24, 0, 4, 8, 20, 12, 16};
// The IPv6 offsets skip the two scope words at 16 and 40.
constexpr RowLayout kRow6{56, 48, 0, 20, 52, 24, 44};

// Big-endian from the first two bytes, so bytes 0x4A 0x1B give 0x4A1B; the other two bytes of the
// word are ignored.
std::uint16_t PortWord(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

template <std::size_t N>
Result<std::vector<ListenerRowOf<N>>> DecodeOwnerPID(std::span<const std::uint8_t> table, const RowLayout& layout) {
  if (table.size() < 4) return ErrMalformedListenerTable;
  const std::uint64_t count = LE32(table, 0);
  // count is 64-bit, so count * 56 cannot overflow. A count of 2 with one 56-byte row needs 116
  // bytes and fails on 60; trailing bytes past the rows are ignored.
  if (4 + count * layout.size > table.size()) return ErrMalformedListenerTable;
  std::vector<ListenerRowOf<N>> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 4 + i * layout.size;
    ListenerRowOf<N> row;
    row.Listening = LE32(table, at + layout.state) == 2;  // MIB_TCP_STATE_LISTEN
    for (std::size_t k = 0; k < N; ++k) {
      row.LocalAddr[k] = table[at + layout.addr + k];
      row.RemoteAddr[k] = table[at + layout.remote_addr + k];
    }
    row.LocalPort = PortWord(table, at + layout.port);
    row.RemotePort = PortWord(table, at + layout.remote_port);
    row.Owner = LE32(table, at + layout.pid);
    rows.push_back(row);
  }
  return rows;
}

template <class T>
bool ParseHex(std::string_view s, T& out) {
  if (s.empty()) return false;
  // from_chars fails on overflow, so nine significant hex digits into a uint32 are rejected. An
  // unconsumed tail, such as "4A1G", is also rejected.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

enum class Line { kRow, kBlank, kMalformed };

// "<address words>:<port>", eight hexadecimal digits a word.
template <std::size_t N>
bool ParseEndpoint(std::string_view text, std::array<std::uint8_t, N>& addr, std::uint16_t& port) {
  constexpr std::size_t kHex = 2 * N;
  // IPv4 needs the colon at 8 and exactly four port digits, as in "0100007F:4A1B" (13 characters);
  // "…:4A1" fails.
  if (text.find(':') != kHex || text.size() != kHex + 5 || !ParseHex(text.substr(kHex + 1), port)) return false;
  for (std::size_t w = 0; w < N / 4; ++w) {
    std::uint32_t word = 0;
    if (!ParseHex(text.substr(8 * w, 8), word)) return false;
    // The kernel prints each network-order word as a host number, so its
    // bytes in host memory are the address bytes in network order.
    for (std::size_t k = 0; k < 4; ++k) {
      // For "0100007F" the word is 0x0100007F, and on a little-endian host shifts 0, 8, 16 and 24
      // yield 7F, 00, 00, 01, that is 127.0.0.1.
      const std::size_t shift = std::endian::native == std::endian::little ? 8 * k : 8 * (3 - k);
      addr[4 * w + k] = static_cast<std::uint8_t>(word >> shift);
    }
  }
  return true;
}

constexpr std::uint32_t kTCPListen = 0x0A;

// The first ten whitespace-separated fields of a /proc/net/tcp line; how
// many there were.
std::size_t ProcNetFields(std::string_view line, std::string_view (&fields)[10]) {
  std::size_t n = 0;
  // Only spaces and tabs separate fields. Anything after the tenth field is left unread.
  while (n < 10) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) break;
    std::size_t stop = line.find_first_of(" \t");
    if (stop == std::string_view::npos) stop = line.size();
    fields[n++] = line.substr(0, stop);
    line.remove_prefix(stop);
  }
  return n;
}

template <std::size_t N>
Line ParseProcNetLine(std::string_view line, ListenerRowOf<N>& row) {
  std::string_view fields[10];
  const std::size_t n = ProcNetFields(line, fields);
  if (n == 0) return Line::kBlank;
  // Fields 0 (slot number) and 4 to 8 are only counted, never checked.
  if (n < 10) return Line::kMalformed;
  std::uint32_t state = 0;
  if (!ParseEndpoint(fields[1], row.LocalAddr, row.LocalPort) || !ParseEndpoint(fields[2], row.RemoteAddr, row.RemotePort) ||
      !ParseHex(fields[3], state)) {
    return Line::kMalformed;
  }
  const std::string_view inode = fields[9];
  // The inode is decimal, unlike the hexadecimal address, port and state fields.
  const auto r = std::from_chars(inode.data(), inode.data() + inode.size(), row.Owner);
  if (r.ec != std::errc() || r.ptr != inode.data() + inode.size()) return Line::kMalformed;
  row.Listening = state == kTCPListen;
  return Line::kRow;
}

template <std::size_t N>
Result<std::vector<ListenerRowOf<N>>> DecodeProcNet(std::string_view text, MalformedLine malformed) {
  std::vector<ListenerRowOf<N>> rows;
  bool header = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline is still decoded.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The first line is always skipped, whatever it holds.
    if (header) {
      header = false;
      continue;
    }
    ListenerRowOf<N> row;
    switch (ParseProcNetLine(line, row)) {
      case Line::kRow:
        rows.push_back(row);
        break;
      case Line::kBlank:
        break;
      case Line::kMalformed:
        if (malformed == MalformedLine::kFail) return ErrMalformedListenerTable;
        break;
    }
  }
  return rows;
}

}  // namespace

bool ProcNetRowListens(std::string_view line) {
  std::string_view fields[10];
  std::uint32_t state = 0;
  // A line needs a fourth field that parses as hex. The header's "st" fails, as does "   3: 0:0
  // 0:0", which has only three fields. The rest of the line is not checked.
  return ProcNetFields(line, fields) > 3 && ParseHex(fields[3], state) && state == kTCPListen;
}

Result<std::vector<TCP4ListenerRow>> DecodeTCP4OwnerPIDTable(std::span<const std::uint8_t> table) {
  return DecodeOwnerPID<4>(table, kRow4);
}

Result<std::vector<TCP6ListenerRow>> DecodeTCP6OwnerPIDTable(std::span<const std::uint8_t> table) {
  return DecodeOwnerPID<16>(table, kRow6);
}

Result<std::vector<TCP4ListenerRow>> DecodeProcNetTCP4(std::string_view text, MalformedLine malformed) {
  return DecodeProcNet<4>(text, malformed);
}

Result<std::vector<TCP6ListenerRow>> DecodeProcNetTCP6(std::string_view text, MalformedLine malformed) {
  return DecodeProcNet<16>(text, malformed);
}

}  // namespace korvex::platform
