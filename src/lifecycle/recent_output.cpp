/*
 * Keeps the newest bytes of a child's output in a mutex-guarded buffer, and reads bounded byte
 * ranges from files and session logs. Every read goes through ReadUpTo, which fills fixed-size
 * chunks through a callback until the limit is reached or the callback reports end of data.
 * ReadFileTail and ReadAppendedOutput choose the start offset from the file's size, read with
 * ReadFileFrom, and trim the result back to the limit.
 */
#include "lifecycle/recent_output.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>

namespace korvex::lifecycle {

void BoundedOutput::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (limit_ == 0) return;
  // A write at least as long as the limit replaces the whole buffer with its own last limit bytes.
  // For example, limit 4 and "abcdef" leave "cdef".
  if (bytes.size() >= limit_) {
    data_.assign(bytes.substr(bytes.size() - limit_));
    return;
  }
  data_.append(bytes);
  // This drops the oldest bytes from the front. For example, limit 4, data "ab" and a write of
  // "cde" give "abcde", and erasing 1 byte leaves "bcde".
  if (data_.size() > limit_) data_.erase(0, data_.size() - limit_);
}

std::string BoundedOutput::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

std::shared_ptr<BoundedOutput> newBoundedOutput(std::int64_t limit) {
  // Zero and negative limits both fall back to kDefaultRecentOutputBytes.
  return std::make_shared<BoundedOutput>(limit < 1 ? kDefaultRecentOutputBytes : static_cast<std::size_t>(limit));
}

namespace {

// At most `limit` bytes from read(buf, already_read) until it gives 0.
template <class ReadChunk>
Result<std::string> ReadUpTo(std::int64_t limit, ReadChunk read) {
  std::string out;
  if (limit < 1) return out;
  const auto want = static_cast<std::size_t>(limit);
  std::array<std::uint8_t, 32768> buf{};
  while (out.size() < want) {
    // Each call asks for no more than the remaining need. For example, a limit of 40000 reads
    // 32768 bytes and then 7232.
    std::size_t chunk = std::min(buf.size(), want - out.size());
    Result<std::size_t> n = read(std::span<std::uint8_t>(buf.data(), chunk), out.size());
    // An error discards any bytes already collected.
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

}  // namespace

Result<std::string> readBoundedOutput(platform::File& file, std::int64_t limit) {
  // The offset argument is ignored, so reading continues from the file's own position.
  return ReadUpTo(limit, [&](std::span<std::uint8_t> buf, std::size_t) { return file.Read(buf); });
}

Result<std::string> ReadFileFrom(platform::File& file, std::uint64_t offset, std::int64_t limit) {
  // The callback reads by position at offset plus the bytes collected so far, which leaves the
  // file position unused.
  return ReadUpTo(limit,
                  [&](std::span<std::uint8_t> buf, std::size_t done) { return file.ReadAt(buf, offset + done); });
}

Result<std::string> ReadFileTail(const std::string& path, std::size_t limit) {
  auto file = platform::File::OpenRead(path);
  if (!file.ok()) return file.error();
  auto info = file->Stat();
  if (!info.ok()) return info.error();
  if (!info->IsRegular()) return korvex::Error::New("not a regular file");
  // This reads only the tail. For example, a size of 100 with a limit of 30 starts at offset 70.
  std::uint64_t offset = info->size > limit ? info->size - limit : 0;
  auto bytes = ReadFileFrom(*file, offset, static_cast<std::int64_t>(limit));
  (void)file->Close();
  if (!bytes.ok()) return bytes.error();
  // A file that grew meanwhile was read past its old end; keep its last bytes.
  if (bytes->size() > limit) bytes->erase(0, bytes->size() - limit);
  return bytes;
}

std::optional<std::string> ReadAppendedOutput(const std::string& path, const std::optional<platform::FileInfo>& baseline,
                                              std::size_t limit) {
  if (!baseline || path.empty()) return std::nullopt;
  auto file = platform::File::OpenRead(path);
  if (!file.ok()) return std::nullopt;
  auto info = file->Stat();
  // A different file, or one shorter than the baseline, means the baseline no longer describes it.
  if (!info.ok() || !platform::SameFile(*info, *baseline) || info->size < baseline->size) return std::nullopt;
  std::uint64_t start = baseline->size;
  // Only the newest limit bytes of the appended part are read. For example, baseline 100, size
  // 1000 and limit 256 start at 744.
  if (info->size - start > limit) start = info->size - limit;
  auto bytes = ReadFileFrom(*file, start, static_cast<std::int64_t>(limit));
  (void)file->Close();
  // An empty read means nothing was appended, which is also reported as nullopt.
  if (!bytes.ok() || bytes->empty()) return std::nullopt;
  if (bytes->size() > limit) bytes->erase(0, bytes->size() - limit);
  return std::move(*bytes);
}

}  // namespace korvex::lifecycle
