// libcrypto is the system's shared library, opened at the first use: a
// manager that never signs or hashes pays nothing for it at start (its
// relocations alone dirtied about a third of a megabyte), and the
// library's package updates apply without a rebuild.
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/crypto.h"

namespace korvex::platform {

namespace {

// The OpenSSL 3 ABI.
constexpr const char* kLibcrypto = "libcrypto.so.3";

// Holds the outcome of one load. When loaded is false, failure gives the reason, and the pointer
// that failed to resolve, plus every pointer after it in the list, stays null.
struct Libcrypto {
  bool loaded = false;
  std::string failure;
// Each name below is used twice: once to declare a pointer typed by decltype of the header's own
// declaration, and once to resolve it by dlsym. A function added here is both declared and
// resolved, and every call through it is type-checked against the OpenSSL headers.
#define KORVEX_LIBCRYPTO_FUNCTIONS(X)                                                                      \
  X(ERR_get_error)                                                                                         \
  X(ERR_error_string_n)                                                                                    \
  X(ERR_clear_error)                                                                                       \
  X(EVP_MD_CTX_new)                                                                                        \
  X(EVP_MD_CTX_free)                                                                                       \
  X(EVP_sha256)                                                                                            \
  X(EVP_DigestInit_ex)                                                                                     \
  X(EVP_DigestUpdate)                                                                                      \
  X(EVP_DigestFinal_ex)                                                                                    \
  X(EVP_MAC_fetch)                                                                                         \
  X(EVP_MAC_free)                                                                                          \
  X(EVP_MAC_CTX_new)                                                                                       \
  X(EVP_MAC_CTX_free)                                                                                      \
  X(EVP_MAC_init)                                                                                          \
  X(EVP_MAC_update)                                                                                        \
  X(EVP_MAC_final)                                                                                         \
  X(OSSL_PARAM_construct_utf8_string)                                                                      \
  X(OSSL_PARAM_construct_end)                                                                              \
  X(CRYPTO_memcmp)                                                                                         \
  X(RAND_bytes)
#define KORVEX_LIBCRYPTO_POINTER(name) decltype(&::name) name = nullptr;
  KORVEX_LIBCRYPTO_FUNCTIONS(KORVEX_LIBCRYPTO_POINTER)
#undef KORVEX_LIBCRYPTO_POINTER
};

// RTLD_NOW resolves the library's own symbols at dlopen, so a broken library fails here instead of
// at some later call. RTLD_LOCAL keeps its symbols out of the global namespace. Load returns at
// the first missing symbol, with a message that names it.
Libcrypto Load() {
  Libcrypto lib;
  // Kept open for the life of the process, as a linked library would be.
  void* handle = ::dlopen(kLibcrypto, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    lib.failure = std::string("load ") + kLibcrypto + ": " + (why != nullptr ? why : "unknown error");
    return lib;
  }
// The return inside the macro leaves Load early, so loaded stays false after any missing symbol.
#define KORVEX_LIBCRYPTO_RESOLVE(name)                                                  \
  lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));               \
  if (lib.name == nullptr) {                                                            \
    lib.failure = std::string("load ") + kLibcrypto + ": " + #name + " is missing";     \
    return lib;                                                                         \
  }
  KORVEX_LIBCRYPTO_FUNCTIONS(KORVEX_LIBCRYPTO_RESOLVE)
#undef KORVEX_LIBCRYPTO_RESOLVE
#undef KORVEX_LIBCRYPTO_FUNCTIONS
  lib.loaded = true;
  return lib;
}

// The function-local static is initialized exactly once, even with concurrent first callers.
const Libcrypto& Crypto() {
  static const Libcrypto lib = Load();
  return lib;
}

// Takes the oldest code from this thread's OpenSSL error queue and formats it into buf, which
// ERR_error_string_n truncates to fit. It then clears the rest of the queue so stale entries never
// show up in a later report. With an empty queue the text reads "what: unknown error".
Error OpenSslError(const Libcrypto& c, const char* what) {
  unsigned long code = c.ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) c.ERR_error_string_n(code, buf, sizeof buf);
  c.ERR_clear_error();
  return Error::New(std::string(what) + ": " + buf);
}

}  // namespace

// Hashes the parts as one stream in order, so {"ab", "c"} and {"abc"} give the same digest. The
// unique_ptr frees the context on every return path, and its deleter may hold c by reference
// because c is the process-wide static.
Result<Digest256> Sha256(std::initializer_list<ByteView> parts) {
  const Libcrypto& c = Crypto();
  if (!c.loaded) return Error::New(c.failure);
  auto free_ctx = [&c](EVP_MD_CTX* p) { c.EVP_MD_CTX_free(p); };
  std::unique_ptr<EVP_MD_CTX, decltype(free_ctx)> ctx(c.EVP_MD_CTX_new(), free_ctx);
  if (!ctx || c.EVP_DigestInit_ex(ctx.get(), c.EVP_sha256(), nullptr) != 1) return OpenSslError(c, "sha256 init");
  for (ByteView p : parts) {
    if (c.EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return OpenSslError(c, "sha256 update");
  }
  Digest256 out{};
  unsigned int len = 0;
  // The length check rejects any digest whose size differs from Digest256.
  if (c.EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return OpenSslError(c, "sha256 final");
  }
  return out;
}

// Fetches HMAC from the default library context and sets SHA256 as its digest through a parameter
// array. It then keys the context and feeds the parts in order. The MAC object and its context are
// freed on every path.
Result<Digest256> HmacSha256(ByteView key, const std::vector<ByteView>& parts) {
  const Libcrypto& c = Crypto();
  if (!c.loaded) return Error::New(c.failure);
  auto free_mac = [&c](EVP_MAC* p) { c.EVP_MAC_free(p); };
  std::unique_ptr<EVP_MAC, decltype(free_mac)> mac(c.EVP_MAC_fetch(nullptr, "HMAC", nullptr), free_mac);
  if (!mac) return OpenSslError(c, "hmac fetch");
  auto free_ctx = [&c](EVP_MAC_CTX* p) { c.EVP_MAC_CTX_free(p); };
  std::unique_ptr<EVP_MAC_CTX, decltype(free_ctx)> ctx(c.EVP_MAC_CTX_new(mac.get()), free_ctx);
  if (!ctx) return OpenSslError(c, "hmac context");
  // A writable array because the constructor takes char*; size 0 makes OpenSSL take the length
  // from the terminating NUL. The parameter points into this array, so the array must live until
  // EVP_MAC_init.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {c.OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         c.OSSL_PARAM_construct_end()};
  // EVP_MAC_init refuses a null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (c.EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) return OpenSslError(c, "hmac init");
  for (ByteView p : parts) {
    if (c.EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(p.data()), p.size()) != 1) {
      return OpenSslError(c, "hmac update");
    }
  }
  Digest256 out{};
  size_t len = 0;
  // out.size() is passed as the output capacity, and anything short of a full digest is an error.
  if (c.EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return OpenSslError(c, "hmac final");
  }
  return out;
}

// Unequal sizes and empty inputs are decided without the library, so the lengths themselves are
// not compared in constant time. Only the contents are.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // Without the library nothing compares equal: a check refuses.
  const Libcrypto& c = Crypto();
  if (!c.loaded) return false;
  return c.CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// RAND_bytes takes an int count, so the buffer is filled in chunks of at most INT_MAX bytes; a 3
// GiB request takes two calls. Even an empty span fails when the library did not load.
Error FillRandom(std::span<uint8_t> out) {
  const Libcrypto& c = Crypto();
  if (!c.loaded) return Error::New(c.failure);
  size_t done = 0;
  while (done < out.size()) {
    const size_t chunk = std::min<size_t>(out.size() - done, INT_MAX);
    if (c.RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return OpenSslError(c, "read random bytes");
    done += chunk;
  }
  return Error();
}

}  // namespace korvex::platform
