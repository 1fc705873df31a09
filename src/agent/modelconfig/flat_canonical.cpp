#include "agent/modelconfig/flat_canonical.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "agent/modelconfig/canonical.h"
#include "agent/modelconfig/number_form.h"
#include "agent/modelconfig/reader_walk.h"

namespace korvex::modelconfig::internal {
namespace {

enum class NodeKind : std::uint8_t {
  kNull,
  kTrue,
  kFalse,
  kInput,          // input[at, at+size) is the canonical text already
  kScratch,        // scratch[at, at+size) is the canonical text
  kScratchString,  // scratch[at, at+size) is the unescaped text of a string
  kArray,           // nodes[at, at+size)
  kObject,          // nodes[at, at+size): name, value, ... in member order
};

struct Node {
  NodeKind kind;
  std::uint32_t size;
  std::uint64_t at;
};

class FlatSink {
 public:
  explicit FlatSink(std::string_view input) : input_(input) {}

  void Begin(bool object) { open_.push_back({pending_.size(), object}); }
  bool Key(json::Token& key) {
    pending_.push_back(StringNode(key));
    return true;
  }
  void String(json::Token& t) { pending_.push_back(StringNode(t)); }
  // Numbers are written when read; most keep their literal text.
  bool Number(std::string_view literal) {
    if (CanonicalLiteral(literal)) {
      pending_.push_back({NodeKind::kInput, static_cast<std::uint32_t>(literal.size()), Offset(literal)});
      return true;
    }
    number_.clear();
    if (!AppendNumberLiteral(number_, literal)) return false;
    if (number_ == literal) {
      pending_.push_back({NodeKind::kInput, static_cast<std::uint32_t>(literal.size()), Offset(literal)});
    } else {
      pending_.push_back({NodeKind::kScratch, static_cast<std::uint32_t>(number_.size()), scratch_.size()});
      scratch_.append(number_);
    }
    return true;
  }
  void Literal(json::TokenKind kind) {
    const NodeKind k = kind == json::TokenKind::kNull   ? NodeKind::kNull
                       : kind == json::TokenKind::kTrue ? NodeKind::kTrue
                                                        : NodeKind::kFalse;
    pending_.push_back({k, 0, 0});
  }
  // The children of the closing container move to their final place, an
  // object's members in canonical order; a repeated name refuses the text.
  bool End() {
    const auto [start, object] = open_.back();
    open_.pop_back();
    const std::size_t count = pending_.size() - start;
    const std::uint64_t first = nodes_.size();
    if (object) {
      const std::size_t pairs = count / 2;
      order_.resize(pairs);
      for (std::size_t i = 0; i < pairs; ++i) order_[i] = static_cast<std::uint32_t>(start + 2 * i);
      std::sort(order_.begin(), order_.end(),
                [&](std::uint32_t a, std::uint32_t b) { return Utf16Less(View(pending_[a]), View(pending_[b])); });
      for (std::size_t i = 0; i < pairs; ++i) {
        if (i > 0 && View(pending_[order_[i - 1]]) == View(pending_[order_[i]])) return false;
        nodes_.push_back(pending_[order_[i]]);
        nodes_.push_back(pending_[order_[i] + 1]);
      }
    } else {
      nodes_.insert(nodes_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(start), pending_.end());
    }
    pending_.resize(start);
    pending_.push_back({object ? NodeKind::kObject : NodeKind::kArray, static_cast<std::uint32_t>(count), first});
    return true;
  }

  // The one value read, written canonically.
  void Write(std::string& out) const {
    struct Open {
      std::uint64_t begin, next, end;
      bool object;
    };
    std::vector<Open> stack;
    auto put = [&](const Node& n) {
      switch (n.kind) {
        case NodeKind::kNull: out.append("null"); break;
        case NodeKind::kTrue: out.append("true"); break;
        case NodeKind::kFalse: out.append("false"); break;
        case NodeKind::kInput: out.append(input_.data() + n.at, n.size); break;
        case NodeKind::kScratch: out.append(scratch_.data() + n.at, n.size); break;
        case NodeKind::kScratchString: AppendString(out, View(n)); break;
        case NodeKind::kArray:
        case NodeKind::kObject: {
          const bool object = n.kind == NodeKind::kObject;
          out.push_back(object ? '{' : '[');
          stack.push_back({n.at, n.at, n.at + n.size, object});
          break;
        }
      }
    };
    put(pending_.back());
    while (!stack.empty()) {
      Open& o = stack.back();
      if (o.next == o.end) {
        out.push_back(o.object ? '}' : ']');
        stack.pop_back();
        continue;
      }
      if (o.next != o.begin) out.push_back(',');
      const std::uint64_t at = o.next;
      const bool object = o.object;
      o.next += object ? 2 : 1;  // put may grow the stack: o is not used after
      if (object) {
        put(nodes_[at]);
        out.push_back(':');
        put(nodes_[at + 1]);
      } else {
        put(nodes_[at]);
      }
    }
  }

 private:
  std::uint64_t Offset(std::string_view part) const { return static_cast<std::uint64_t>(part.data() - input_.data()); }

  Node StringNode(const json::Token& t) {
    std::string_view content = t.raw.substr(1, t.raw.size() - 2);
    // Without escapes the text is the input itself unless invalid UTF-8
    // was replaced.
    if (std::memchr(content.data(), '\\', content.size()) == nullptr && t.value == content) {
      return {NodeKind::kInput, static_cast<std::uint32_t>(t.raw.size()), Offset(t.raw)};
    }
    const std::uint64_t at = scratch_.size();
    scratch_.append(t.value);
    return {NodeKind::kScratchString, static_cast<std::uint32_t>(t.value.size()), at};
  }

  // The text of a string node.
  std::string_view View(const Node& n) const {
    if (n.kind == NodeKind::kInput) return input_.substr(n.at + 1, n.size - 2);
    return std::string_view(scratch_).substr(n.at, n.size);
  }

  std::string_view input_;
  std::vector<Node> nodes_;                             // closed containers' children
  std::vector<Node> pending_;                           // children of open containers
  std::vector<std::pair<std::size_t, bool>> open_;      // where each starts in pending_
  std::vector<std::uint32_t> order_;                    // member order of a closing object
  std::string scratch_;                                 // texts not found in the input
  std::string number_;                                  // the number being read
};

}  // namespace

bool AppendFlatCanonical(std::string& out, std::string_view json) {
  // Offsets and counts are kept in 32 bits where that is enough.
  if (json.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  json::Tokenizer tz(json, kMaxNestingDepth);
  FlatSink sink(json);
  if (ReaderWalk(tz).Run(sink)) return false;
  if (CheckEnd(tz)) return false;
  out.reserve(out.size() + json.size());
  sink.Write(out);
  return true;
}

}  // namespace korvex::modelconfig::internal
