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
  // Ordering moves at most this much through a buffer at a time (or a
  // quarter of the object, when larger).
  static constexpr std::size_t kBatchBytes = 64 * 1024;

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
  // false when a name repeats.
  bool Reorder(std::size_t first) {
    const std::size_t begin = members_[first].begin;
    const std::size_t end = out_.size();
    ranked_.clear();
    order_.clear();
    for (std::size_t i = first; i < members_.size(); ++i) {
      // A member's text ends at the comma before the next one.
      const std::size_t to = i + 1 < members_.size() ? members_[i + 1].begin - 1 : end;
      order_.push_back(ranked_.size());
      ranked_.push_back({Name(members_[i]), members_[i].begin, to - members_[i].begin});
    }
    std::sort(order_.begin(), order_.end(),
              [&](std::size_t a, std::size_t b) { return Utf16Less(ranked_[a].name, ranked_[b].name); });
    for (std::size_t k = 1; k < order_.size(); ++k) {
      if (ranked_[order_[k - 1]].name == ranked_[order_[k]].name) return false;
    }
    std::size_t longest = 0;
    for (std::size_t i = 1; i < ranked_.size(); ++i) {
      if (ranked_[i].size > ranked_[longest].size) longest = i;
    }
    // A few members around a long one (a document's top object) move
    // around it; many members of a large object move through a bounded
    // buffer, so that ordering it takes no second copy of its size.
    const std::size_t bound = std::max(kBatchBytes, (end - begin) / 4);
    if ((end - begin) - ranked_[longest].size <= bound || ranked_[longest].size >= bound) {
      MoveAroundLongest(begin, end, longest);
    } else {
      MoveInBatches(begin, end, bound);
    }
    return true;
  }

  // The longest text moves within out_, the others through moved_.
  void MoveAroundLongest(std::size_t begin, std::size_t end, std::size_t longest) {
    Empty(moved_, (end - begin) - ranked_[longest].size);
    std::size_t at = begin;  // where the longest text goes
    bool before = true;
    for (const std::size_t i : order_) {
      if (i == longest) {
        before = false;
        continue;
      }
      moved_.append(out_, ranked_[i].from, ranked_[i].size);
      if (before) at += ranked_[i].size + 1;
    }
    char* const base = out_.data();
    std::memmove(base + at, base + ranked_[longest].from, ranked_[longest].size);
    char* w = base + begin;
    const char* r = moved_.data();
    for (std::size_t k = 0; k < order_.size(); ++k) {
      if (k > 0) *w++ = ',';
      const Ranked& m = ranked_[order_[k]];
      if (order_[k] != longest) {
        std::memcpy(w, r, m.size);
        r += m.size;
      }
      w += m.size;
    }
  }

  // In rounds: the next members in canonical order that fit in bound bytes
  // go into moved_, the others close up at the end of the object, and
  // moved_ goes in after the members already in place. Each text is at
  // most bound - 1 bytes.
  void MoveInBatches(std::size_t begin, std::size_t end, std::size_t bound) {
    Empty(moved_, bound);
    placed_.assign(ranked_.size(), false);
    char* const base = out_.data();
    std::size_t w = begin;  // out_[begin, w) is in place
    for (std::size_t next = 0; next < order_.size();) {
      moved_.clear();
      for (; next < order_.size() && moved_.size() + ranked_[order_[next]].size + 1 <= bound; ++next) {
        const Ranked& m = ranked_[order_[next]];
        if (w > begin || !moved_.empty()) moved_.push_back(',');
        moved_.append(out_, m.from, m.size);
        placed_[order_[next]] = true;
      }
      // Closing up moves each text toward the end only, the last first,
      // so none lands on one not moved yet; the space left in front holds
      // moved_ and a comma for each text still to place.
      std::size_t to = end;
      for (std::size_t i = ranked_.size(); i-- > 0;) {
        if (placed_[i]) continue;
        Ranked& m = ranked_[i];
        to -= m.size;
        if (to != m.from) std::memmove(base + to, base + m.from, m.size);
        m.from = to;
      }
      std::memcpy(base + w, moved_.data(), moved_.size());
      w += moved_.size();
    }
  }

  // Empties s with room for n bytes, growing it to n and not more.
  static void Empty(std::string& s, std::size_t n) {
    if (s.capacity() < n) {
      s = std::string();
      s.reserve(n);
    }
    s.clear();
  }

  std::string& out_;
  std::string_view input_;
  std::vector<Open> open_;
  std::vector<Member> members_;  // members of the open objects
  std::string names_;            // names not found as they are in the input
  std::string name_;             // the name being unescaped
  std::vector<Ranked> ranked_;       // the members of an object being ordered
  std::vector<std::size_t> order_;   // their indexes in canonical order
  std::vector<bool> placed_;         // which are in place
  std::string moved_;                // texts on their way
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
