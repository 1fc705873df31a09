/*
 * Tables identifiers against ValidID: the 256-byte edge, interior versus edge spaces, non-ASCII
 * white space such as U+00A0 and U+3000, C1 controls, and ill-formed UTF-8.
 */
#include "routerapi/model_id.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::routerapi {
namespace {

TEST(ValidIDTest, Table) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},
      {"openai/gpt-4o", true},
      {"a b", true},
      {std::string(256, 'x'), true},
      {"\u200bzero-width\u200b", true},  // U+200B is not white space
      {"\u180e", true},                  // nor is U+180E
      {"", false},
      {std::string(257, 'x'), false},
      {" a", false},
      {"a ", false},
      {"a\tb", false},
      {"a\nb", false},
      {"\u00a0a", false},
      {"a\u3000", false},
      {"a\u0085", false},
      {"a\x7f", false},
      {"a\u009fb", false},
      {std::string("a\0b", 3), false},
      {"\xff", false},
      {"\xed\xa0\x80", false},  // an encoded surrogate
  };
  // On failure, the id itself is printed to name the case.
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace korvex::routerapi
