// tomlcheck FILE: reads FILE as the Codex adapter reads "config.toml" (size
// and UTF-8 checks, the nesting guard, then the TOML parser) and exits 0
// when it reads it, 1 when it refuses it, 2 when FILE cannot be read. For
// corpus runs outside the test suite.

#include <string>

#include "agent/codex/toml.h"
#include "platform/file.h"
#include "platform/stdio.h"

int main(int argc, char** argv) {
  korvex::platform::PrepareStdio();
  if (argc != 2) {
    korvex::platform::StderrWriter::WriteStderr("usage: tomlcheck FILE\n");
    return 2;
  }
  // One byte over the limit is enough for the reader to refuse the size.
  auto text = korvex::platform::ReadFile(argv[1], korvex::agent::kMaxTomlInputBytes + 1);
  if (!text.ok()) {
    if (text.error().Is(korvex::platform::FileTooLargeError())) return 1;
    korvex::platform::StderrWriter::WriteStderr("tomlcheck: " + text.error().Message() + "\n");
    return 2;
  }
  return korvex::agent::DecodeTOML(*text).has_value() ? 0 : 1;
}
