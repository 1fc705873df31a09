// canonjson: reads one JSON value on standard input with the strict reader
// of model configuration documents (size, UTF-8 and escape checks, then the
// value reader; any kind of top-level value) and prints its canonical form.
// A refused input prints {"path":...,"rule":...} and exits with status 1.

#include <string>

#include "agent/modelconfig/canonical.h"
#include "agent/modelconfig/reader.h"
#include "agent/modelconfig/validation_error.h"
#include "base/unicode.h"
#include "platform/stdio.h"

namespace mc = korvex::modelconfig;

namespace {

korvex::Result<std::string> Canonicalize(std::string_view input) {
  if (input.size() > mc::kMaxDocumentBytes) return mc::MakeValidationError("", "size");
  if (!korvex::unicode::ValidUtf8(input)) return mc::MakeValidationError("", "utf8");
  if (!mc::ValidUnicodeEscapes(input)) return mc::MakeValidationError("", "unicode");
  return mc::CanonicalJsonText(input);
}

}  // namespace

int main() {
  korvex::platform::PrepareStdio();
  korvex::platform::StdinReader in;
  std::string input;
  char buf[65536];
  for (;;) {
    korvex::Result<std::size_t> n = in.Read(buf, sizeof buf);
    if (!n.ok()) {
      korvex::platform::StderrWriter::WriteStderr("canonjson: " + n.error().Message() + "\n");
      return 2;
    }
    if (*n == 0) break;
    input.append(buf, *n);
    if (input.size() > mc::kMaxDocumentBytes + 1) break;  // enough to say "size"
  }
  korvex::Result<std::string> out = Canonicalize(input);
  if (out.ok()) {
    return korvex::platform::StdoutWriter::WriteStdout(*out) ? 2 : 0;
  }
  const mc::ValidationError* v = mc::AsValidationError(out.error());
  std::string report;
  if (v != nullptr) {
    mc::Object o;
    o.emplace("path", mc::Value::String(v->path));
    o.emplace("rule", mc::Value::String(v->rule));
    report = mc::CanonicalValue(mc::Value(std::move(o))).value_or("{}");
  } else {
    report = out.error().Message();
  }
  korvex::platform::StdoutWriter::WriteStdout(report + "\n");
  return 1;
}
