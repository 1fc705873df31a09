// Lexical path manipulation with the semantics of Go's path/filepath, in
// both flavours: POSIX ('/' only) and Windows ('\' and '/' both separate,
// drive letters, UNC shares and device paths form the volume). Nothing here
// touches the file system. The flavour is a run-time argument so that both
// can be tested on any build; `native` picks the build's own.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/target.h"

namespace korvex::path {

enum class Flavor { kPosix, kWindows };

inline constexpr Flavor kNativeFlavor = platform::kWindows ? Flavor::kWindows : Flavor::kPosix;

// The flavour's main separator.
char Separator(Flavor f);
bool IsSeparator(Flavor f, char c);

// Shortest lexically equivalent path ("" gives "."); on Windows '/' becomes '\'.
std::string Clean(std::string_view p, Flavor f);
// Joins the elements with separators and cleans the result; empty elements
// are ignored; all empty gives "".
std::string Join(const std::vector<std::string_view>& elems, Flavor f);
// Everything but the last element, cleaned.
std::string Dir(std::string_view p, Flavor f);
// The last element, trailing separators dropped ("" gives ".", only
// separators give the separator).
std::string Base(std::string_view p, Flavor f);
// The suffix from the final dot of the last element, or "".
std::string Ext(std::string_view p, Flavor f);
bool IsAbs(std::string_view p, Flavor f);
// The leading volume ("C:", "\\host\share", "\\.\C:"); always "" on POSIX.
std::string VolumeName(std::string_view p, Flavor f);
// A relative path that, joined to base, is lexically equal to target;
// an error when there is none. Windows compares elements case-insensitively.
Result<std::string> Rel(std::string_view base, std::string_view target, Flavor f);
// Whether the two texts name one path as the flavour's file systems see
// it: equal once cleaned; on Windows without regard to case and with the
// dots and spaces that end each element dropped, as Win32 does, and
// with "\\?\" or "\\.\" before a drive path taken as the plain path.
bool SamePath(std::string_view a, std::string_view b, Flavor f);
// Replaces '/' with the flavour's separator, and back.
std::string FromSlash(std::string_view p, Flavor f);
std::string ToSlash(std::string_view p, Flavor f);

// One namespace per flavour with the flavour bound.
#define KORVEX_PATH_FLAVOR_FUNCTIONS(F)                                                             \
  inline char Separator() { return ::korvex::path::Separator(F); }                                  \
  inline bool IsSeparator(char c) { return ::korvex::path::IsSeparator(F, c); }                     \
  inline std::string Clean(std::string_view p) { return ::korvex::path::Clean(p, F); }              \
  inline std::string Join(std::initializer_list<std::string_view> e) {                              \
    return ::korvex::path::Join(std::vector<std::string_view>(e), F);                               \
  }                                                                                                 \
  inline std::string Join(const std::vector<std::string_view>& e) { return ::korvex::path::Join(e, F); } \
  inline std::string Dir(std::string_view p) { return ::korvex::path::Dir(p, F); }                  \
  inline std::string Base(std::string_view p) { return ::korvex::path::Base(p, F); }                \
  inline std::string Ext(std::string_view p) { return ::korvex::path::Ext(p, F); }                  \
  inline bool IsAbs(std::string_view p) { return ::korvex::path::IsAbs(p, F); }                     \
  inline std::string VolumeName(std::string_view p) { return ::korvex::path::VolumeName(p, F); }    \
  inline Result<std::string> Rel(std::string_view b, std::string_view t) {                          \
    return ::korvex::path::Rel(b, t, F);                                                            \
  }                                                                                                 \
  inline bool SamePath(std::string_view a, std::string_view b) { return ::korvex::path::SamePath(a, b, F); } \
  inline std::string FromSlash(std::string_view p) { return ::korvex::path::FromSlash(p, F); }      \
  inline std::string ToSlash(std::string_view p) { return ::korvex::path::ToSlash(p, F); }

namespace posix {
KORVEX_PATH_FLAVOR_FUNCTIONS(Flavor::kPosix)
}  // namespace posix
namespace windows {
KORVEX_PATH_FLAVOR_FUNCTIONS(Flavor::kWindows)
}  // namespace windows
namespace native {
KORVEX_PATH_FLAVOR_FUNCTIONS(kNativeFlavor)
}  // namespace native

#undef KORVEX_PATH_FLAVOR_FUNCTIONS

}  // namespace korvex::path
