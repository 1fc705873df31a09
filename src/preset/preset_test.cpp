/*
 * Checks that this build has no preset, that a valid encoded configuration decodes, and that every
 * kind of malformed value yields the same error with the same message.
 */
#include "preset/preset.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/modelconfig/canonical.h"
#include "base/base64.h"

namespace korvex::preset {
namespace {

TEST(PresetTest, ThisBuildCarriesNone) {
  Result<std::optional<modelconfig::Config>> p = Load();
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->has_value());
  EXPECT_FALSE(LoadFrom("").value().has_value());
}

TEST(PresetTest, ValidValueDecodes) {
  const std::string value = base64::Encode(R"({"version":1,"codex":{"model":"m-a","extra":{}}})", base64::kStd);
  Result<std::optional<modelconfig::Config>> p = LoadFrom(value);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_TRUE(p->has_value());
  // The canonical form sorts the keys and drops the empty "extra" object.
  EXPECT_EQ(modelconfig::Canonical(**p).value(), R"({"codex":{"model":"m-a"},"version":1})");
}

TEST(PresetTest, EveryRefusalIsTheSameError) {
  const std::string valid = base64::Encode(R"({"version":1,"codex":{"model":"m"}})", base64::kStd);
  // The valid value must end in padding, so that the unpadded and altered-bit cases really differ
  // from it.
  ASSERT_NE(valid.find('='), std::string::npos);
  std::string unpadded = valid;
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string nonzero_bits = valid;
  // "=" padding after a last character with unused bits set.
  nonzero_bits[valid.find('=') - 1] = 'B';
  const std::string bad[] = {
      "eyJ2ZXJzaW9uIjoxfQ==",  // {"version":1}: no section
      valid + "\n",
      valid + "\r",
      " " + valid,
      valid.substr(0, 8) + "\t" + valid.substr(8),
      unpadded,
      nonzero_bits,
      base64::Encode(R"({"version":1,"codex":{"model":"m"}})", base64::kUrl) + "-_",
      base64::Encode("not json", base64::kStd),
      std::string(2'796'205, 'A'),
  };
  for (const std::string& value : bad) {
    Result<std::optional<modelconfig::Config>> p = LoadFrom(value);
    ASSERT_FALSE(p.ok()) << value.substr(0, 60);
    // Both the error's identity and its exact message are checked for every case.
    EXPECT_TRUE(p.error().Is(ErrInvalidPreset()));
    EXPECT_EQ(p.error().Message(), "invalid embedded Agent model preset");
  }
}

}  // namespace
}  // namespace korvex::preset
