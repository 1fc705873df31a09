/*
 * Writes any value described by a TypeOps table through a Writer, with an explicit stack instead
 * of recursion. WriteValue alternates between two steps: writing a pending value and, once that is
 * done, advancing the innermost open list, map or record to its next child or closing it.
 * IsEmptyValue decides which kOmitEmpty members a record skips. A writer error stops the walk at
 * the next step.
 */
#include "json/encode.h"

#include <cstddef>
#include <vector>

namespace korvex::json {

// Scalars are empty at their zero value. Optionals, lists and maps are empty at size 0, so an
// optional that holds 0 is not empty. Records are never empty and are always written.
bool IsEmptyValue(const TypeOps* ops, const void* value) {
  switch (ops->kind) {
    case Kind::kString: return static_cast<const std::string*>(value)->empty();
    case Kind::kBool: return !*static_cast<const bool*>(value);
    case Kind::kSigned: return ops->get_signed(value) == 0;
    case Kind::kUnsigned: return ops->get_unsigned(value) == 0;
    case Kind::kDouble: return *static_cast<const double*>(value) == 0;
    case Kind::kRaw: return static_cast<const RawValue*>(value)->empty();
    case Kind::kOptional:
    case Kind::kList:
    case Kind::kMap: return ops->size(value) == 0;
    case Kind::kRecord: return false;
  }
  return false;
}

namespace internal {

void WriteValue(Writer& w, const TypeOps* root_ops, const void* root) {
  // index counts the children already written. For maps, entries is filled once when the frame
  // opens and then walked by index.
  struct Frame {
    const TypeOps* ops;
    const void* value;
    std::size_t index = 0;
    MapEntries entries;
  };
  std::vector<Frame> frames;
  const TypeOps* ops = root_ops;
  const void* value = root;
  // While pending is set, (ops, value) still has to be written. Once it is cleared, the next step
  // advances the top frame.
  bool pending = true;
  for (;;) {
    if (w.error()) return;
    if (pending) {
      pending = false;
      // Nested optionals are unwrapped one layer at a time. An absent layer writes null, and
      // setting ops to nullptr marks the value as done.
      while (ops != nullptr && ops->kind == Kind::kOptional) {
        if (ops->size(value) == 0) {
          w.Null();
          ops = nullptr;
        } else {
          value = ops->at(value, 0);
          ops = ops->element();
        }
      }
      if (ops == nullptr) continue;
      switch (ops->kind) {
        case Kind::kString: w.String(*static_cast<const std::string*>(value)); break;
        case Kind::kBool: w.Bool(*static_cast<const bool*>(value)); break;
        case Kind::kSigned: w.Int(ops->get_signed(value)); break;
        case Kind::kUnsigned: w.Uint(ops->get_unsigned(value)); break;
        case Kind::kDouble: w.Double(*static_cast<const double*>(value)); break;
        case Kind::kRaw: {
          const RawValue& raw = *static_cast<const RawValue*>(value);
          if (raw.empty()) {
            w.Null();
          } else {
            w.Raw(raw.text);
          }
          break;
        }
        // Containers only open here and push a frame. Their children are written in later steps as
        // that frame advances.
        case Kind::kList:
          w.BeginArray();
          frames.push_back(Frame{ops, value, 0, {}});
          break;
        case Kind::kMap: {
          w.BeginObject();
          Frame f{ops, value, 0, {}};
          ops->entries(value, f.entries);
          frames.push_back(std::move(f));
          break;
        }
        case Kind::kRecord:
          w.BeginObject();
          frames.push_back(Frame{ops, value, 0, {}});
          break;
        case Kind::kOptional: break;  // unwrapped above
      }
      continue;
    }
    // An empty stack after a value means the root is complete, including a root that was a single
    // scalar.
    if (frames.empty()) return;
    Frame& f = frames.back();
    switch (f.ops->kind) {
      case Kind::kList:
        if (f.index < f.ops->size(f.value)) {
          ops = f.ops->element();
          value = f.ops->at(f.value, f.index++);
          pending = true;
        } else {
          w.EndArray();
          frames.pop_back();
        }
        break;
      case Kind::kMap:
        if (f.index < f.entries.size()) {
          w.Key(f.entries[f.index].first);
          ops = f.ops->element();
          value = f.entries[f.index].second;
          ++f.index;
          pending = true;
        } else {
          w.EndObject();
          frames.pop_back();
        }
        break;
      // Members that are omitted are skipped before a key is written. For example, RouterState
      // with an empty listen_addr and started_at writes only "pid".
      default: {  // kRecord
        const Fields& fields = *f.ops->fields;
        while (f.index < fields.size()) {
          const FieldInfo& field = fields[f.index];
          const void* member = field.const_member(f.value);
          if (field.omit_empty && IsEmptyValue(field.ops(), member)) {
            ++f.index;
            continue;
          }
          break;
        }
        if (f.index < fields.size()) {
          const FieldInfo& field = fields[f.index++];
          w.Key(field.name);
          ops = field.ops();
          value = field.const_member(f.value);
          pending = true;
        } else {
          w.EndObject();
          frames.pop_back();
        }
        break;
      }
    }
  }
}

}  // namespace internal
}  // namespace korvex::json
