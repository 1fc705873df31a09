// Small helpers that several files of the Windows backend share: UTF-8 and
// UTF-16 text for the W calls, errors with their Windows number, and the
// handles kept as NativeHandle values. Included after <windows.h>.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unicode.h"
#include "platform/subprocess.h"

namespace korvex::platform::win32 {

inline std::wstring Wide(std::string_view s) {
  const std::u16string u = unicode::Utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

inline std::string Narrow(const wchar_t* s, std::size_t n) {
  return unicode::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

inline Error WinError(const std::string& step, DWORD e) {
  return Error::Os(step + ": Windows error " + std::to_string(e), static_cast<int>(e));
}
inline Error LastError(const std::string& step) { return WinError(step, GetLastError()); }

inline HANDLE H(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
inline NativeHandle N(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }

inline void CloseH(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// A function bound by name from a DLL of the system directory, or the
// error that stopped it. The loader keeps the module for the life of the
// process, so a binding made once holds.
struct SystemBinding {
  FARPROC fn = nullptr;
  DWORD error = 0;
};

inline SystemBinding BindSystemFunction(const wchar_t* dll, const char* name) {
  SystemBinding b;
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    b.error = GetLastError();
    return b;
  }
  b.fn = GetProcAddress(module, name);
  if (b.fn == nullptr) b.error = GetLastError();
  return b;
}

// BindSystemFunction with the function's own type.
template <class Fn>
struct TypedSystemBinding {
  Fn fn = nullptr;
  DWORD error = 0;
};

template <class Fn>
TypedSystemBinding<Fn> BindSystemFunctionAs(const wchar_t* dll, const char* name) {
  const SystemBinding b = BindSystemFunction(dll, name);
  return TypedSystemBinding<Fn>{reinterpret_cast<Fn>(reinterpret_cast<void*>(b.fn)), b.error};
}

}  // namespace korvex::platform::win32
