#include "base/path.h"

#include "base/unicode.h"

namespace korvex::path {

namespace {

bool IsSlash(char c) { return c == '\\' || c == '/'; }

char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether s begins with prefix (separators interchangeable, letters in any
// case) and the prefix ends at a separator or at the end of s.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsSlash(prefix[i])) {
      if (!IsSlash(s[i])) return false;
    } else if (ToUpperAscii(prefix[i]) != ToUpperAscii(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsSlash(s[prefix.size()]);
}

// Length of "\\host\share" style prefixes: up to the second separator after prefix_len.
size_t UncLen(std::string_view p, size_t prefix_len) {
  int count = 0;
  for (size_t i = prefix_len; i < p.size(); ++i) {
    if (IsSlash(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

size_t WindowsVolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;  // drive letter
  if (p.empty() || !IsSlash(p[0])) return 0;
  if (HasPrefixFold(p, R"(\\.\UNC)")) return UncLen(p, 8);
  if (HasPrefixFold(p, R"(\\.)") || HasPrefixFold(p, R"(\\?)") || HasPrefixFold(p, R"(\??)")) {
    // Local device or root local device: the next element belongs to the volume.
    if (p.size() == 3) return 3;
    std::string_view rest = p.substr(4);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (IsSlash(rest[i])) return 4 + i;
    }
    return p.size();
  }
  if (p.size() >= 2 && IsSlash(p[1])) return UncLen(p, 2);  // UNC
  return 0;
}

size_t VolumeLen(std::string_view p, Flavor f) { return f == Flavor::kWindows ? WindowsVolumeLen(p) : 0; }

bool SameWord(std::string_view a, std::string_view b, Flavor f) {
  return f == Flavor::kWindows ? unicode::EqualFold(a, b) : a == b;
}

// The output buffer of Clean. It remembers whether the output still equals
// a prefix of the input, which decides Windows' post-processing.
struct CleanBuffer {
  std::string_view input;
  std::string out;
  bool changed = false;

  void Append(char c) {
    if (!changed && (out.size() >= input.size() || input[out.size()] != c)) changed = true;
    out.push_back(c);
  }
};

}  // namespace

char Separator(Flavor f) { return f == Flavor::kWindows ? '\\' : '/'; }

bool IsSeparator(Flavor f, char c) { return f == Flavor::kWindows ? IsSlash(c) : c == '/'; }

std::string FromSlash(std::string_view p, Flavor f) {
  std::string s(p);
  if (f == Flavor::kWindows) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

std::string ToSlash(std::string_view p, Flavor f) {
  std::string s(p);
  if (f == Flavor::kWindows) {
    for (char& c : s) {
      if (c == '\\') c = '/';
    }
  }
  return s;
}

std::string VolumeName(std::string_view p, Flavor f) { return FromSlash(p.substr(0, VolumeLen(p, f)), f); }

bool IsAbs(std::string_view p, Flavor f) {
  if (f == Flavor::kPosix) return !p.empty() && p[0] == '/';
  size_t l = WindowsVolumeLen(p);
  if (l == 0) return false;
  if (IsSlash(p[0]) && IsSlash(p[1])) return true;  // UNC or device path
  std::string_view rest = p.substr(l);
  return !rest.empty() && IsSlash(rest[0]);
}

std::string Clean(std::string_view original, Flavor f) {
  const bool win = f == Flavor::kWindows;
  const char sep = Separator(f);
  const size_t vol_len = VolumeLen(original, f);
  std::string_view p = original.substr(vol_len);
  if (p.empty()) {
    if (vol_len > 1 && IsSeparator(f, original[0]) && IsSeparator(f, original[1])) {
      return FromSlash(original, f);  // a bare UNC volume
    }
    return std::string(original) + ".";
  }
  const bool rooted = IsSeparator(f, p[0]);
  const size_t n = p.size();
  CleanBuffer b{p, {}, false};
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer back up
  if (rooted) {
    b.Append(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(f, p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || IsSeparator(f, p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || IsSeparator(f, p[r + 2]))) {
      r += 2;
      if (b.out.size() > dotdot) {
        size_t w = b.out.size() - 1;
        while (w > dotdot && !IsSeparator(f, b.out[w])) --w;
        b.out.resize(w);
      } else if (!rooted) {
        if (!b.out.empty()) b.Append(sep);
        b.Append('.');
        b.Append('.');
        dotdot = b.out.size();
      }
    } else {
      if ((rooted && b.out.size() != 1) || (!rooted && !b.out.empty())) b.Append(sep);
      for (; r < n && !IsSeparator(f, p[r]); ++r) b.Append(p[r]);
    }
  }
  if (b.out.empty()) b.Append('.');

  if (win && vol_len == 0 && b.changed) {
    // A colon in the first element would turn a relative path into a
    // drive ("a/../c:" must not become "c:").
    bool prepended = false;
    for (char c : b.out) {
      if (IsSlash(c)) break;
      if (c == ':') {
        b.out.insert(0, ".\\");
        prepended = true;
        break;
      }
    }
    // "\a\..\??\c:\x" must not become the root local device path "\??\c:\x".
    if (!prepended && b.out.size() >= 3 && IsSlash(b.out[0]) && b.out[1] == '?' && b.out[2] == '?') {
      b.out.insert(0, "\\.");
    }
  }
  return FromSlash(std::string(original.substr(0, vol_len)) + b.out, f);
}

std::string Join(const std::vector<std::string_view>& elems, Flavor f) {
  if (f == Flavor::kPosix) {
    for (size_t i = 0; i < elems.size(); ++i) {
      if (elems[i].empty()) continue;
      std::string joined;
      for (size_t j = i; j < elems.size(); ++j) {
        if (j > i) joined.push_back('/');
        joined.append(elems[j]);
      }
      return Clean(joined, f);
    }
    return "";
  }
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (IsSlash(last)) {
      // Strip leading separators so that non-UNC elements never form "\\".
      while (!e.empty() && IsSlash(e[0])) e.remove_prefix(1);
      // "\" followed by "??" would form a root local device path.
      if (b.size() == 1 && e.substr(0, 2) == "??" && (e.size() == 2 || IsSlash(e[2]))) b.append(".\\");
    } else if (last == ':') {
      // "C:" joined with "f" stays drive-relative: "C:f".
    } else {
      b.push_back('\\');
      last = '\\';
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return Clean(b, f);
}

std::string Dir(std::string_view p, Flavor f) {
  const size_t vol_len = VolumeLen(p, f);
  size_t i = p.size();
  while (i > vol_len && !IsSeparator(f, p[i - 1])) --i;
  std::string dir = Clean(p.substr(vol_len, i - vol_len), f);
  std::string vol = FromSlash(p.substr(0, vol_len), f);
  if (dir == "." && vol_len > 2) return vol;  // UNC volume alone
  return vol + dir;
}

std::string Base(std::string_view p, Flavor f) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(f, p.back())) p.remove_suffix(1);
  p.remove_prefix(VolumeLen(p, f));
  size_t i = p.size();
  while (i > 0 && !IsSeparator(f, p[i - 1])) --i;
  p.remove_prefix(i);
  if (p.empty()) return std::string(1, Separator(f));
  return std::string(p);
}

std::string Ext(std::string_view p, Flavor f) {
  for (size_t i = p.size(); i > 0 && !IsSeparator(f, p[i - 1]); --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

namespace {

// A cleaned Windows path without the dots and spaces that end each of its
// elements, as Win32 drops them from every element of a path; an element
// of nothing else (".", "..", "...") stays as it is.
std::string WithoutTrailingDotsAndSpaces(std::string_view cleaned) {
  const size_t vol = VolumeLen(cleaned, Flavor::kWindows);
  std::string out(cleaned.substr(0, vol));
  for (size_t start = vol; start <= cleaned.size();) {
    size_t sep = cleaned.find('\\', start);
    if (sep == std::string_view::npos) sep = cleaned.size();
    const std::string_view element = cleaned.substr(start, sep - start);
    size_t end = element.size();
    while (end > 0 && (element[end - 1] == '.' || element[end - 1] == ' ')) --end;
    out.append(end == 0 ? element : element.substr(0, end));
    if (sep < cleaned.size()) out.push_back('\\');
    start = sep + 1;
  }
  return out;
}

// "\\?\C:\x" and "\\.\C:\x" name the file that "C:\x" names: Win32 passes
// the first unparsed and maps the second through the device namespace,
// and both reach the drive.
std::string_view WithoutDrivePrefix(std::string_view p) {
  if (p.size() >= 6 && IsSlash(p[0]) && IsSlash(p[1]) && (p[2] == '?' || p[2] == '.') && IsSlash(p[3]) &&
      ToUpperAscii(p[4]) >= 'A' && ToUpperAscii(p[4]) <= 'Z' && p[5] == ':') {
    return p.substr(4);
  }
  return p;
}

}  // namespace

bool SamePath(std::string_view a, std::string_view b, Flavor f) {
  if (f == Flavor::kPosix) return Clean(a, f) == Clean(b, f);
  const std::string ca = Clean(WithoutDrivePrefix(a), f);
  const std::string cb = Clean(WithoutDrivePrefix(b), f);
  return SameWord(WithoutTrailingDotsAndSpaces(ca), WithoutTrailingDotsAndSpaces(cb), f);
}

Result<std::string> Rel(std::string_view base_path, std::string_view target_path, Flavor f) {
  const char sep = Separator(f);
  const std::string base_vol = VolumeName(base_path, f);
  const std::string targ_vol = VolumeName(target_path, f);
  std::string base = Clean(base_path, f);
  std::string targ = Clean(target_path, f);
  if (SameWord(targ, base, f)) return std::string(".");
  base.erase(0, base_vol.size());
  targ.erase(0, targ_vol.size());
  if (targ == ".") targ.clear();
  if (base == ".") {
    base.clear();
  } else if (base.empty() && WindowsVolumeLen(base_vol) > 2 && f == Flavor::kWindows) {
    // A bare "\\host\share" base: targets on the share count as absolute.
    base = std::string(1, sep);
  }
  const bool base_slashed = !base.empty() && base[0] == sep;
  const bool targ_slashed = !targ.empty() && targ[0] == sep;
  auto cannot = [&] {
    return Error::New("Rel: can't make " + std::string(target_path) + " relative to " + std::string(base_path));
  };
  if (base_slashed != targ_slashed || !SameWord(base_vol, targ_vol, f)) return cannot();

  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != sep) ++bi;
    while (ti < tl && targ[ti] != sep) ++ti;
    if (!SameWord(std::string_view(targ).substr(t0, ti - t0), std::string_view(base).substr(b0, bi - b0), f)) break;
    if (bi == bl && ti == tl) return std::string(".");  // equal element by element
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Elements of base remain: go up before going down.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == sep) {
        out.push_back(sep);
        out.append("..");
      }
    }
    if (t0 != tl) {
      out.push_back(sep);
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace korvex::path
