#include "metadata/metadata.h"

#include <gtest/gtest.h>

namespace korvex::metadata {
namespace {

bool IsHex12(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(MetadataTest, InfoHoldsTheBuildValues) {
  protocol::ManagerInfoResult info = Info();
  EXPECT_EQ(info.version, "0.3.7");
  EXPECT_TRUE(IsHex12(info.commit)) << info.commit;
  ASSERT_EQ(info.build_date.size(), 20u) << info.build_date;
  EXPECT_EQ(info.build_date[4], '-');
  EXPECT_EQ(info.build_date[10], 'T');
  EXPECT_EQ(info.build_date[19], 'Z');
  EXPECT_TRUE(info.target == "windows/amd64" || info.target == "linux/amd64");
  EXPECT_EQ(info.deployment_id, "velmorant-production");
  EXPECT_EQ(info.management_protocol_version, "4");
}

TEST(MetadataTest, ParseSimplify) {
  struct Case {
    std::string_view text;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {"True", true, true},   {"true", true, true},      {"TRUE", true, true}, {"fAlSe", true, false},
      {"yes", false, false},  {"1", false, false},       {"", false, false},   {" true", false, false},
      // KELVIN SIGN is not ASCII even though it folds to k.
      {"tru\xc3\xa9", false, false}, {"\xe2\x84\xaa", false, false},
  };
  for (const Case& c : cases) {
    Result<bool> r = ParseSimplifyText(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      EXPECT_EQ(r.error().Message(), "invalid embedded simplify value");
    }
  }
  Result<bool> built_in = ParseSimplify();
  ASSERT_TRUE(built_in.ok());
  EXPECT_TRUE(*built_in);
}

}  // namespace
}  // namespace korvex::metadata
