/*
 * SHA-256 and HMAC-SHA-256 through Windows CNG, plus random bytes and a length-checked byte
 * comparison. Both hash forms go through HashParts, which borrows one of two algorithm handles
 * opened once per process. It feeds each part in ULONG-sized pieces and destroys the hash object
 * on every path after it is created.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>

#include "platform/crypto.h"

namespace korvex::platform {

namespace {

// The NTSTATUS is shown in hex in the message and also kept as the OS error number.
Error NtError(const char* what, NTSTATUS status) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s: NTSTATUS 0x%08lx", what, static_cast<unsigned long>(status));
  return Error::Os(buf, static_cast<int>(status));
}

// The two SHA-256 providers, opened once: CNG algorithm handles may be
// shared between threads, and opening one costs far more than a hash.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
};

const Provider& Sha256Provider(bool hmac) {
  // Opened on first use, which C++ makes thread-safe. A failed open is stored in status, never
  // retried, and reported by every later call. Index 0 is plain SHA-256 and index 1 is HMAC.
  static const std::array<Provider, 2> providers = [] {
    std::array<Provider, 2> p{};
    for (size_t i = 0; i < p.size(); ++i) {
      p[i].status = BCryptOpenAlgorithmProvider(&p[i].handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                i == 1 ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    }
    return p;
  }();
  return providers[hmac ? 1 : 0];
}

// A SHA-256 hash or HMAC object, destroyed on every way out.
Result<Digest256> HashParts(ByteView key, const std::vector<ByteView>& parts, bool hmac) {
  const Provider& provider = Sha256Provider(hmac);
  if (!BCRYPT_SUCCESS(provider.status)) return NtError("open sha256 provider", provider.status);
  BCRYPT_ALG_HANDLE alg = provider.handle;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // An empty HMAC key still needs a valid pointer.
  UCHAR empty = 0;
  PUCHAR secret = nullptr;
  ULONG secret_len = 0;
  if (hmac) {
    // With an empty key, secret points at a local byte and secret_len stays 0.
    secret = key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
    secret_len = static_cast<ULONG>(key.size());
  }
  Error failure;
  Digest256 out{};
  NTSTATUS st = BCryptCreateHash(alg, &hash, nullptr, 0, secret, secret_len, 0);
  if (!BCRYPT_SUCCESS(st)) {
    failure = NtError("create sha256 hash", st);
  } else {
    for (ByteView p : parts) {
      size_t done = 0;
      // ULONG is 32-bit, so a part larger than ULONG_MAX bytes is hashed in several calls. A
      // failure ends this part's loop, and the check below also stops the later parts.
      while (!failure && done < p.size()) {
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(p.size() - done, ULONG_MAX));
        st = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(p.data() + done)), chunk, 0);
        if (!BCRYPT_SUCCESS(st)) failure = NtError("hash data", st);
        done += chunk;
      }
      if (failure) break;
    }
    if (!failure) {
      st = BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
      if (!BCRYPT_SUCCESS(st)) failure = NtError("finish sha256 hash", st);
    }
    // Reached only after BCryptCreateHash succeeded, whether hashing or finishing failed or not.
    BCryptDestroyHash(hash);
  }
  if (failure) return failure;
  return out;
}

}  // namespace

Result<Digest256> Sha256(std::initializer_list<ByteView> parts) {
  return HashParts({}, std::vector<ByteView>(parts), false);
}

Result<Digest256> HmacSha256(ByteView key, const std::vector<ByteView>& parts) {
  // Checked here because HashParts casts the key length to ULONG.
  if (key.size() > ULONG_MAX) return Error::New("hmac key is too large");
  return HashParts(key, parts, true);
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from stopping the loop early, so each byte is compared whatever
  // the earlier bytes were; only unequal lengths return early.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

Error FillRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Filled in ULONG-sized pieces, because one BCryptGenRandom call takes a 32-bit length.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - done, ULONG_MAX));
    NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return NtError("read random bytes", st);
    done += chunk;
  }
  return Error();
}

}  // namespace korvex::platform
