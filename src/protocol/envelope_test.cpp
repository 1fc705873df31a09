// The direct reading of plain request lines must give exactly what the
// general envelope decoder gives, for every line it takes.
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include "json/decode.h"

namespace korvex::protocol {
namespace {

// The reference result is built here from json::DecodeEnvelope plus the id and method check.
// DecodeRequest must agree with it on whether there is an error, on the message, and on every
// field.
TEST(EnvelopeTest, PlainLinesDecodeAsTheGeneralDecoderDoes) {
  // Lines before the marker comment are plain or nearly so, including truncations, repeated and
  // reordered members, blanks and a trailing CR or LF. Lines after it use other name spellings,
  // escapes, non-ASCII bytes, other params, wrong types or trailing junk.
  const char* lines[] = {
      R"({"id":"1","method":"manager.info"})",
      R"({"id":"1","method":"manager.info","params":{}})",
      R"({"id":"1","method":"manager.info","params":null})",
      R"({"id":"","method":"manager.info"})",
      R"({"id":"1","method":""})",
      R"({"id":"1","method":"m"} )",
      R"({"id":"1","method":"m","params":{} })",
      R"({"id":"1","method":"m","params":{}}x)",
      R"({"id":"1","method":"m","params":{ }})",
      R"({"id":"1","method":"m","params":null,"id":"2"})",
      R"({"id":"1","method":"m")",
      R"({"id":"1","method":"m)",
      R"({"id":"1)",
      R"( { "id" : "1" , "method" : "manager.info" , "params" : { } } )",
      R"({"id":"1","method":"manager.info","params":null})",
      R"({"id":"a","id":"b","method":"x","method":"y"})",
      R"({"params":{},"method":"m","id":"z"})",
      R"({"id":"","method":""})",
      R"({})",
      "{\"id\":\"1\",\"method\":\"manager.info\"}\r",
      "\t{\"id\":\"1\",\"method\":\"m\"}\n",
      // Lines the direct reading leaves to the general decoder.
      R"({"ID":"k","Method":"manager.info","PARAMS":null})",
      R"({"id":"\u0031","method":"m"})",
      R"({"id":"é","method":"m"})",
      R"({"id":"1","method":"m","params":{"owner":"cli"}})",
      R"({"id":"1","method":"m","params":[]})",
      R"({"id":"1","method":"m","x":1})",
      R"({"id":1,"method":"m"})",
      R"({"id":"1","method":"m"} x)",
      R"({"id":"1","method":"m",})",
      R"({"id":"1","method":"m","params":nul})",
      R"(null)",
      R"({"id":"1")",
  };
  for (const char* line : lines) {
    Request storage;
    RequestView direct;
    std::optional<Error> direct_err = DecodeRequest(line, storage, direct);

    Request general;
    std::optional<Error> general_err;
    // A non-empty result from DecodeEnvelope counts as failure, just as DecodeRequest treats it.
    if (json::DecodeEnvelope(line, &general)) {
      general_err = Error{"INVALID_REQUEST", "malformed request", std::nullopt};
    } else if (general.id.empty() || general.method.empty()) {
      general_err = Error{"INVALID_REQUEST", "id and method are required", std::nullopt};
    }
    // Only messages are compared for errors, since both paths use INVALID_REQUEST here.
    ASSERT_EQ(direct_err.has_value(), general_err.has_value()) << line;
    if (direct_err) {
      EXPECT_EQ(direct_err->message, general_err->message) << line;
      continue;
    }
    EXPECT_EQ(direct.id, general.id) << line;
    EXPECT_EQ(direct.method, general.method) << line;
    // params is compared as raw text, so the scanner's view must keep null and {} exactly as
    // written, e.g. "{ }" with its inner blank.
    EXPECT_EQ(direct.params, general.params.text) << line;
  }
}

}  // namespace
}  // namespace korvex::protocol
