/*
 * Walks a value tree depth first, with one writer call per leaf and a Begin/End pair around each
 * container, recursing as deep as the tree.
 */
#include "agent/modelconfig/value_json.h"

namespace korvex::modelconfig {

// Trees written here come from documents whose depth the reader bounds.
void WriteJson(json::Writer& writer, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      writer.Null();
      return;
    case Value::Kind::kBool:
      writer.Bool(value.as_bool());
      return;
    case Value::Kind::kNumberText:
      // Emitted verbatim without re-parsing, relying on the reader's grammar check of the literal.
      writer.Raw(value.number_text());
      return;
    case Value::Kind::kInt:
      writer.Int(value.as_int());
      return;
    case Value::Kind::kDouble:
      writer.Double(value.as_double());
      return;
    case Value::Kind::kString:
      writer.String(value.as_string());
      return;
    case Value::Kind::kArray:
      writer.BeginArray();
      for (const Value& element : value.as_array()) WriteJson(writer, element);
      writer.EndArray();
      return;
    case Value::Kind::kObject:
      writer.BeginObject();
      // Members go out in the map's byte order of names, each Key right before its value.
      for (const auto& [name, member] : value.as_object()) {
        writer.Key(name);
        WriteJson(writer, member);
      }
      writer.EndObject();
      return;
  }
}

}  // namespace korvex::modelconfig
