#include "agent/modelconfig/flat_canonical.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/modelconfig/canonical.h"
#include "agent/modelconfig/number_form.h"
#include "agent/modelconfig/reader_walk.h"

namespace korvex::modelconfig::internal {
namespace {

// Writes each value canonically as the walk reads it. An object's members
// go out in the order read; when it closes out of order, its members are
// moved into canonical order in place (the same bytes, only permuted).
class CanonicalSink {
 public:
  CanonicalSink(std::string& out, std::string_view input) : out_(out), input_(input) {}

  void Begin(bool object) {
    BeforeValue();
    out_.push_back(object ? '{' : '[');
    open_.push_back({object, 0, members_.size(), names_.size()});
  }
  bool Key(json::Token& key) {
    Open& o = open_.back();
    if (o.count++ > 0) out_.push_back(',');
    Member m;
    m.begin = out_.size();
    if (key.verbatim) {
      m.name_at = static_cast<std::size_t>(key.raw.data() + 1 - input_.data());
      m.name_size = key.raw.size() - 2;
    } else {
      json::UnquoteInto(key.raw.substr(1, key.raw.size() - 2), name_);
      m.in_names = true;
      m.name_at = names_.size();
      m.name_size = name_.size();
      names_.append(name_);
    }
    members_.push_back(m);
    PutString(key);
    out_.push_back(':');
    return true;  // a repeated name is found when the object closes
  }
  void String(json::Token& t) {
    BeforeValue();
    PutString(t);
  }
  bool Number(const json::Token& t) {
    BeforeValue();
    return AppendNumberLiteral(out_, t.raw, {t.integer_end, t.exponent_at});
  }
  void Literal(json::TokenKind kind) {
    BeforeValue();
    out_.append(kind == json::TokenKind::kNull ? "null" : kind == json::TokenKind::kTrue ? "true" : "false");
  }
  // False when an object repeats a member name.
  bool End() {
    const Open o = open_.back();
    open_.pop_back();
    if (!o.object) {
      out_.push_back(']');
      return true;
    }
    const bool ok = InOrder(o.members) || Reorder(o.members);
    members_.resize(o.members);
    names_.resize(o.names);
    out_.push_back('}');
    return ok;
  }

 private:
  // One open container.
  struct Open {
    bool object;
    std::size_t count;    // values (arrays) or members (objects) so far
    std::size_t members;  // where its members start in members_
    std::size_t names;    // where its unescaped names start in names_
  };
  // One member of an open object: its name, and where its text ("name":
  // value, without the comma) begins in out_.
  struct Member {
    std::size_t begin = 0;
    std::size_t name_at = 0;  // in input_, or in names_ when in_names
    std::size_t name_size = 0;
    bool in_names = false;
  };
  // A member to sort: its name and where its text is in out_.
  struct Ranked {
    std::string_view name;
    std::size_t from;
    std::size_t size;
  };

  void BeforeValue() {
    if (open_.empty()) return;
    Open& o = open_.back();
    if (!o.object && o.count++ > 0) out_.push_back(',');
  }
  void PutString(const json::Token& t) {
    // A verbatim string holds no quote, backslash or control: its quoted
    // text is its canonical text.
    if (t.verbatim) {
      out_.append(t.raw);
    } else {
      AppendStringLiteral(out_, t.raw);
    }
  }
  std::string_view Name(const Member& m) const {
    return std::string_view(m.in_names ? names_.data() : input_.data(), m.in_names ? names_.size() : input_.size())
        .substr(m.name_at, m.name_size);
  }

  // Whether the members from first on are strictly in canonical order (so
  // also without a repeated name).
  bool InOrder(std::size_t first) const {
    for (std::size_t i = first + 1; i < members_.size(); ++i) {
      if (!Utf16Less(Name(members_[i - 1]), Name(members_[i]))) return false;
    }
    return true;
  }

  // Puts the texts of the members from first on into canonical order;
  // false when a name repeats. The longest text moves within out_, the
  // others through moved_: a large value under a few small ones (a
  // document's top object) costs no copy of its own size.
  bool Reorder(std::size_t first) {
    const std::size_t begin = members_[first].begin;
    const std::size_t end = out_.size();
    ranked_.clear();
    for (std::size_t i = first; i < members_.size(); ++i) {
      // A member's text ends at the comma before the next one.
      const std::size_t to = i + 1 < members_.size() ? members_[i + 1].begin - 1 : end;
      ranked_.push_back({Name(members_[i]), members_[i].begin, to - members_[i].begin});
    }
    std::sort(ranked_.begin(), ranked_.end(), [](const Ranked& a, const Ranked& b) { return Utf16Less(a.name, b.name); });
    std::size_t longest = 0;
    for (std::size_t k = 1; k < ranked_.size(); ++k) {
      if (ranked_[k - 1].name == ranked_[k].name) return false;
      if (ranked_[k].size > ranked_[longest].size) longest = k;
    }
    const std::size_t others = (end - begin) - ranked_[longest].size;
    if (moved_.capacity() < others) {
      moved_ = std::string();  // so that reserve takes no more than asked
      moved_.reserve(others);
    }
    moved_.clear();
    std::size_t at = begin;  // where the longest text goes
    for (std::size_t k = 0; k < ranked_.size(); ++k) {
      if (k == longest) continue;
      moved_.append(out_, ranked_[k].from, ranked_[k].size);
      if (k < longest) at += ranked_[k].size + 1;
    }
    char* const base = out_.data();
    std::memmove(base + at, base + ranked_[longest].from, ranked_[longest].size);
    char* w = base + begin;
    const char* r = moved_.data();
    for (std::size_t k = 0; k < ranked_.size(); ++k) {
      if (k > 0) *w++ = ',';
      const std::size_t size = ranked_[k].size;
      if (k != longest) {
        std::memcpy(w, r, size);
        r += size;
      }
      w += size;
    }
    return true;
  }

  std::string& out_;
  std::string_view input_;
  std::vector<Open> open_;
  std::vector<Member> members_;  // members of the open objects
  std::string names_;            // names not found as they are in the input
  std::string name_;             // the name being unescaped
  std::vector<Ranked> ranked_;   // the members of an object being ordered
  std::string moved_;            // the texts of an object being ordered
};

}  // namespace

bool AppendFlatCanonical(std::string& out, std::string_view json) {
  json::Tokenizer tz(json, kMaxNestingDepth);
  tz.LeaveStringsRaw();
  // Canonical text is about as long as the input.
  out.reserve(out.size() + json.size());
  CanonicalSink sink(out, json);
  if (ReaderWalk(tz).Run(sink)) return false;
  return !CheckEnd(tz);
}

}  // namespace korvex::modelconfig::internal
