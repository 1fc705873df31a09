/*
 * Checks that WindowsCommandLine quotes arguments so that CommandLineToArgvW splits them back into
 * the very same list.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "platform/subprocess.h"

namespace korvex::platform {
namespace {

// What the C runtime and CommandLineToArgvW read back from the quoted form.
TEST(WindowsCommandLineTest, RoundTripThroughCommandLineToArgvW) {
  // Covers an empty argument, a lone quote, backslashes before a quote, trailing backslashes,
  // spaces, a tab, a UNC path and a non-ASCII argument.
  const std::vector<std::string> args = {"C:\\p.exe", "", "a b", "\"", "\\\"", "a\\\\", "x\\ y\\",
                                         "tab\tx", "\\\\server\\share\\", "\xc3\xa9\xe2\x82\xac", "end"};
  std::u16string wide = unicode::Utf8ToUtf16(WindowsCommandLine(args));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(wide.c_str()), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) {
    back.push_back(unicode::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]), wcslen(argv[i]))));
  }
  LocalFree(argv);
  // The program name counts as the first argument and must come back unchanged too.
  EXPECT_EQ(back, args);
}

}  // namespace
}  // namespace korvex::platform
