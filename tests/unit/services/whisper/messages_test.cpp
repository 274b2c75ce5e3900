// The whisper messages: the hash input, the expiry and the answers' JSON form.
#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "services/whisper/messages.hpp"

using namespace ostrivo;

// Checks the text that goes into a message hash, the expiry of a message, and the escaping and
// indentation of JSON answers.
TEST(Messages, HashInputExpiryAndEscapedJson) {
  // The number is appended in lower-case hex: 255 becomes ff.
  EXPECT_EQ(whisper::hashInput("bob", "alice", "hi", 255), "bobalicehiff");
  EXPECT_EQ(whisper::messageExpire("alice", "bob", 1000), 1000 + 2592000000);
  EXPECT_EQ(whisper::messageExpire("log", "bob", 1000), 7258086000000);
  // The name log on either side gives the same fixed expiry.
  EXPECT_EQ(whisper::messageExpire("alice", "log", 1000), 7258086000000);
  nlohmann::ordered_json v = {{"code", 200}, {"msg", "<a href=\"x\">&"}};
  EXPECT_EQ(jsonText(v, -1), R"({"code":200,"msg":"\u003ca href=\"x\"\u003e\u0026"})");
  EXPECT_EQ(jsonText(nlohmann::ordered_json{{"code", 401}, {"message", "failure"}}, 4),
            "{\n    \"code\": 401,\n    \"message\": \"failure\"\n}");
}
