/*
 * Table-driven checks of the path functions in both flavours, runnable on any build because they
 * call the flavour-bound posix and windows namespaces rather than native. Each table row pairs an
 * input with the expected result, and the input streamed after each expectation names the failing
 * row. Rel rows use a null expectation to demand an error, SamePath rows are checked in both
 * argument orders, and a last test ties native to the build's own separator.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace korvex::path {
namespace {

// One row of a single-input table: the text passed in and the exact text expected back.
struct Case {
  const char* in;
  const char* want;
};

// POSIX cleaning folds repeated separators and drops "." elements. A ".." cancels the element
// before it, vanishes at the root ("/../a" gives "/a") and is kept at the front of a relative path
// ("a/../.." gives ".."). Only '/' separates, and names made of dots other than "." and ".." stay
// as they are.
TEST(PathPosix, Clean) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a/../b", "../../b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/../b/../c/..", "."},
      {"a\\b/../c", "c"},  // a backslash is an ordinary byte
      {"...", "..."},
      {"..a/.b", "..a/.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(posix::Clean(c.in), c.want) << c.in;
}

TEST(PathWindows, Clean) {
  const Case cases[] = {
      {"", "."},
      {"a/b/c", R"(a\b\c)"},
      {R"(a\\b\.\c\..)", R"(a\b)"},
      {R"(c:)", R"(c:.)"},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\..)", R"(c:\)"},
      {R"(c:..\x)", R"(c:..\x)"},
      {R"(C:/a/../b)", R"(C:\b)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(//host/share/)", R"(\\host\share\)"},
      {R"(\\host\share\a\..\..)", R"(\\host\share\)"},
      {R"(\a\..)", R"(\)"},
      {R"(a/../c:)", R"(.\c:)"},          // must not turn into a drive
      {R"(a/../c:/x)", R"(.\c:\x)"},
      {R"(c:b)", R"(c:b)"},
      {R"(\a\..\??\c:\x)", R"(\.\??\c:\x)"},  // must not turn into a device path
      {R"(\\.\c:\a\..)", R"(\\.\c:\)"},
      {R"(\\?\c:\a\..\b)", R"(\\?\c:\b)"},
      {R"(\\.\UNC\host\share\a\..)", R"(\\.\UNC\host\share\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::Clean(c.in), c.want) << c.in;
}

// Join drops empty elements before joining, so two empties give "" rather than ".". The joined
// text is cleaned, so "a/" and "/b" meet as "a/b" and a ".." inside an element is resolved.
TEST(PathPosix, JoinDirBaseExt) {
  EXPECT_EQ(posix::Join({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(posix::Join({"", "", "a", "", "b"}), "a/b");
  EXPECT_EQ(posix::Join({"", ""}), "");
  EXPECT_EQ(posix::Join({"/", "a/../b"}), "/b");
  EXPECT_EQ(posix::Join({"a/", "/b"}), "a/b");

  // Dir cleans what remains after the last element, which is why "//x" gives "/" and "" gives ".".
  const Case dirs[] = {{"", "."}, {"a", "."}, {"/a", "/"}, {"/a/b/", "/a/b"}, {"a/b/c", "a/b"}, {"//x", "/"}};
  for (const auto& c : dirs) EXPECT_EQ(posix::Dir(c.in), c.want) << c.in;
  const Case bases[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"a/b", "b"}, {"a/b//", "b"}, {"a", "a"}};
  for (const auto& c : bases) EXPECT_EQ(posix::Base(c.in), c.want) << c.in;
  const Case exts[] = {{"a.txt", ".txt"}, {"a/b.tar.gz", ".gz"}, {"a.d/b", ""}, {"a.", "."}, {"noext", ""}};
  for (const auto& c : exts) EXPECT_EQ(posix::Ext(c.in), c.want) << c.in;
  EXPECT_TRUE(posix::IsAbs("/a"));
  EXPECT_FALSE(posix::IsAbs("a/b"));
  EXPECT_FALSE(posix::IsAbs(""));
  EXPECT_EQ(posix::VolumeName("/a/b"), "");
}

TEST(PathWindows, JoinDirBaseExtVolume) {
  EXPECT_EQ(windows::Join({"a", "b"}), R"(a\b)");
  EXPECT_EQ(windows::Join({"C:", "f"}), R"(C:f)");
  EXPECT_EQ(windows::Join({"C:", R"(\f)"}), R"(C:\f)");
  EXPECT_EQ(windows::Join({R"(C:\)", "a", "..", "b"}), R"(C:\b)");
  EXPECT_EQ(windows::Join({R"(\)", "host", "share"}), R"(\host\share)");  // not a UNC path
  EXPECT_EQ(windows::Join({R"(\\)", "host", "share"}), R"(\\host\share)");
  EXPECT_EQ(windows::Join({R"(\)", "??", "c:"}), R"(\.\??\c:)");
  EXPECT_EQ(windows::Join({"", ""}), "");

  const Case dirs[] = {
      {R"(c:\a\b)", R"(c:\a)"}, {R"(c:a)", R"(c:.)"},           {R"(c:\)", R"(c:\)"},
      {R"(\\host\share)", R"(\\host\share)"}, {R"(\\host\share\a)", R"(\\host\share\)"},
      {"a/b", "a"},
  };
  for (const auto& c : dirs) EXPECT_EQ(windows::Dir(c.in), c.want) << c.in;
  // Base of a volume with nothing after it is the separator, both for "c:\" and for the bare "c:".
  const Case bases[] = {{R"(c:\a\b.txt)", "b.txt"}, {R"(c:\)", R"(\)"}, {"c:", R"(\)"}, {"a/b/", "b"},
                        {R"(\\host\share\x)", "x"}};
  for (const auto& c : bases) EXPECT_EQ(windows::Base(c.in), c.want) << c.in;
  EXPECT_EQ(windows::Ext(R"(a.b\c)"), "");
  EXPECT_EQ(windows::Ext("c:/x/y.json"), ".json");

  // VolumeName accepts either separator but answers with backslashes. It takes a lone "\\host" as
  // the volume and keeps a "\\.\" or "\\?\" prefix, or a "UNC\h\s" share, together with what
  // follows it; a rooted path without a drive has no volume.
  const Case vols[] = {
      {R"(c:\x)", "c:"},
      {"C:", "C:"},
      {R"(\\host\share\x)", R"(\\host\share)"},
      {"//host/share/x", R"(\\host\share)"},
      {R"(\\host)", R"(\\host)"},
      {R"(\\.\c:\x)", R"(\\.\c:)"},
      {R"(\\?\c:\x)", R"(\\?\c:)"},
      {R"(\\.\UNC\h\s\x)", R"(\\.\UNC\h\s)"},
      {R"(\x)", ""},
      {"x", ""},
  };
  for (const auto& c : vols) EXPECT_EQ(windows::VolumeName(c.in), c.want) << c.in;

  struct AbsCase {
    const char* in;
    bool abs;
  };
  // Windows absoluteness needs a volume followed by a root: "c:a", "c:" and "\a" are not absolute,
  // while a UNC share counts as absolute even without a trailing separator.
  const AbsCase abs[] = {{R"(c:\a)", true}, {"c:/a", true}, {"c:a", false}, {R"(\a)", false},
                         {R"(\\host\share)", true}, {R"(\\host\share\x)", true}, {"a", false}, {"c:", false}};
  for (const auto& c : abs) EXPECT_EQ(windows::IsAbs(c.in), c.abs) << c.in;
  EXPECT_EQ(windows::FromSlash("a/b"), R"(a\b)");
  EXPECT_EQ(windows::ToSlash(R"(a\b)"), "a/b");
  // The POSIX flavour leaves backslashes alone because '/' is already its separator.
  EXPECT_EQ(posix::FromSlash(R"(a\b)"), R"(a\b)");
}

// One Rel row; a null want means Rel must fail for that pair.
struct RelCase {
  const char* base;
  const char* target;
  const char* want;  // nullptr: an error
};

// POSIX Rel adds one ".." per base element left after the shared prefix, then the rest of the
// target ("a/b" to "a/c/d" shares "a", climbs once, then gives "../c/d"). Mixing absolute and
// relative fails, as does a base starting with ".." that the target lacks. Comparison is
// case-sensitive, so "A/b" and "a/b" share nothing.
TEST(PathPosix, Rel) {
  const RelCase cases[] = {
      {"a/b", "a/b", "."},       {"a/b", "a/b/c", "c"},         {"a/b/c", "a/b", ".."},
      {"a/b", "a/c/d", "../c/d"}, {"/a", "/b/c", "../b/c"},      {"/", "/a/b", "a/b"},
      {".", "a", "a"},           {"a/b", ".", "../.."},              {"../a", "../a/b", "b"},
      {"/a", "b", nullptr},      {"a", "/b", nullptr},          {"..", "a", nullptr},
      {"A/b", "a/b", "../../a/b"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = posix::Rel(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.base << " " << c.target;
    } else {
      // ASSERT ends the test at the first unexpected error, so *r below is read only when a value
      // exists.
      ASSERT_TRUE(r.ok()) << c.base << " " << c.target << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
  // The error text names the target first, then the base, in exactly this form.
  Result<std::string> r = posix::Rel("/a", "b");
  EXPECT_EQ(r.error().Message(), "Rel: can't make b relative to /a");
}

// Windows Rel matches elements case-insensitively and returns the remaining elements as the target
// spells them. Different drives or hosts fail, and so does a path with a volume against a plain
// relative one.
TEST(PathWindows, Rel) {
  const RelCase cases[] = {
      {R"(C:\a\b)", R"(c:\A\B\c)", "c"},   // elements match without regard to case
      {R"(C:\a\b)", R"(C:\a\x)", R"(..\x)"},
      {"C:/a", "C:/a", "."},
      {R"(C:\Projects)", R"(c:\projects)", "."},
      {R"(C:\a)", R"(D:\a)", nullptr},
      {R"(\\host\share)", R"(\\host\share\foo)", "foo"},
      {R"(\\host\share\foo)", R"(\\host\share\bar)", R"(..\bar)"},
      {R"(\\host\share)", R"(\\other\share\foo)", nullptr},
      {R"(C:\a)", "b", nullptr},
      {"a", R"(a\b)", "b"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = windows::Rel(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(r.ok()) << c.base << " " << c.target << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
}

// Only the Windows flavour ignores case and trailing dots and spaces, so the POSIX rows differ
// where the Windows ones match. Device prefixes are dropped only before a drive; POSIX reads
// "//?/C:/a" as an ordinary rooted path.
TEST(PathBothFlavors, SamePath) {
  struct SameCase {
    Flavor flavor;
    const char* a;
    const char* b;
    bool same;
  };
  const SameCase cases[] = {
      {Flavor::kPosix, "/h/.claude/settings.json", "/h/x/../.claude//settings.json", true},
      {Flavor::kPosix, "/h/a.json", "/h/A.json", false},
      {Flavor::kPosix, "/h/a.json", "/h/a.json.", false},
      {Flavor::kWindows, R"(C:\Users\u\.claude\settings.json)", "c:/users/U/.CLAUDE/Settings.JSON", true},
      {Flavor::kWindows, R"(C:\u\auth.json)", R"(C:\u\auth.json. . )", true},
      {Flavor::kWindows, R"(C:\u\auth.json)", R"(C:\u\auth..json)", false},
      // Every element loses them, not only the last; elements of nothing
      // else and dots or spaces inside an element stay.
      {Flavor::kWindows, R"(C:\u.\a)", R"(C:\u\a)", true},
      {Flavor::kWindows, R"(C:\u. .\b..\settings.json)", R"(c:\U\B\settings.json)", true},
      {Flavor::kWindows, R"(C:\u \a)", R"(C:\u\a)", true},
      {Flavor::kWindows, R"(a.\b.\s.json)", R"(a\b\s.json)", true},
      {Flavor::kWindows, R"(\\host\share\d.\a)", R"(\\host\share\d\a)", true},
      {Flavor::kWindows, R"(C:\u.x\a)", R"(C:\u\a)", false},
      {Flavor::kWindows, R"(C:\u\...\a)", R"(C:\u\a)", false},
      {Flavor::kPosix, "/h/u./a", "/h/u/a", false},
      {Flavor::kWindows, R"(C:\a)", R"(D:\a)", false},
      {Flavor::kWindows, R"(\\host\share\a)", R"(\\HOST\Share\A)", true},
      {Flavor::kWindows, R"(\\?\C:\u\auth.json)", R"(c:\U\auth.json)", true},
      {Flavor::kWindows, R"(\\.\C:\u\auth.json)", R"(\\?\c:/u/auth.json)", true},
      {Flavor::kWindows, R"(//./c:/u/a)", R"(C:\u\a)", true},
      {Flavor::kWindows, R"(\\?\C:\u\a)", R"(\\?\D:\u\a)", false},
      {Flavor::kPosix, "//?/C:/a", "C:/a", false},
  };
  for (const SameCase& c : cases) {
    // Checking both orders catches any comparison that is not symmetric.
    EXPECT_EQ(SamePath(c.a, c.b, c.flavor), c.same) << c.a << " ~ " << c.b;
    EXPECT_EQ(SamePath(c.b, c.a, c.flavor), c.same) << c.b << " ~ " << c.a;
  }
}

// native must follow platform::kWindows, checked through both Separator and Join.
TEST(PathNative, MatchesTheBuild) {
  EXPECT_EQ(native::Separator(), platform::kWindows ? '\\' : '/');
  EXPECT_EQ(native::Join({"a", "b"}), std::string("a") + native::Separator() + "b");
}

}  // namespace
}  // namespace korvex::path
