// The floor of the benchmark: answers each input line with the same line,
// one write per line, read the same way the manager reads its input.
#include <cstring>
#include <string>

#include "platform/stdio.h"

int main() {
  using namespace korvex;
  platform::PrepareStdio();
  platform::StdinReader in;
  platform::StdoutWriter out;
  std::string buf;
  std::string chunk(65536, '\0');
  for (;;) {
    Result<std::size_t> n = in.Read(chunk.data(), chunk.size());
    if (!n.ok() || *n == 0) break;
    buf.append(chunk.data(), *n);
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      if (out.Write(std::string_view(buf).substr(start, nl - start + 1))) platform::ExitNow(1);
      start = nl + 1;
    }
    buf.erase(0, start);
  }
  platform::ExitNow(0);
}
