/*
 * Builds the immutable nodes behind Error and searches their cause trees. Each factory fills one
 * fresh node and wraps it. On an empty Error, the queries answer from the two static empties. Is,
 * FindPayload and OsErrorNumber search depth first: each checks a node before its causes, in
 * order, and returns the first match.
 */
#include "base/error.h"

namespace korvex {

namespace {
// Message and Causes return these by reference for an empty Error, so they can return a reference
// even without a node.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view step, const Error& cause) {
  // When the cause is empty, Wrap gives a plain error holding only the step text, with no ": " and
  // no causes.
  if (!cause) return New(std::string(step));
  auto node = std::make_shared<Node>();
  // Reserves the exact length, e.g. "open" (4) + ": " (2) + "access denied" (13) = 19.
  node->text.reserve(step.size() + 2 + cause.Message().size());
  node->text.append(step).append(": ").append(cause.Message());
  node->causes.push_back(cause);
  return Error(std::move(node));
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  // An empty cause is dropped, so Causes holds only real errors.
  if (cause) node->causes.push_back(cause);
  return Error(std::move(node));
}

Error Error::Os(std::string text, int os_error) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->os_error = os_error;
  return Error(std::move(node));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const auto& e : errors) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  // A single surviving error is returned as it is: the same node, so Is still matches it by
  // identity and no new text is made.
  if (kept.size() == 1) return kept.front();
  auto node = std::make_shared<Node>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) node->text.push_back('\n');
    node->text.append(kept[i].Message());
  }
  node->causes = std::move(kept);
  return Error(std::move(node));
}

const std::string& Error::Message() const { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

bool Error::Is(const Error& target) const {
  // With either side empty, the two match only when both are empty: Error().Is(Error()) is true,
  // and Error().Is(kSentinel) is false.
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

const void* Error::FindPayload(const std::type_info& type) const {
  if (!node_) return nullptr;
  // A match needs the same std::type_info; As then casts the stored pointer back to P.
  if (node_->payload_type && *node_->payload_type == type) return node_->payload.get();
  for (const auto& c : node_->causes) {
    if (const void* p = c.FindPayload(type)) return p;
  }
  return nullptr;
}

std::optional<int> Error::OsErrorNumber() const {
  if (!node_) return std::nullopt;
  // This tests whether the optional holds a value, not whether the value is nonzero, so Os(text,
  // 0) is still found.
  if (node_->os_error) return node_->os_error;
  for (const auto& c : node_->causes) {
    if (auto n = c.OsErrorNumber()) return n;
  }
  return std::nullopt;
}

}  // namespace korvex
