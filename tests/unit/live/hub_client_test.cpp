// A WebSocket client: the text of a peer's close for the log.
#include <gtest/gtest.h>

#include "live/hub_client.hpp"

using namespace ostrivo;

TEST(CloseErrorText, NamesTheCode) {
  EXPECT_EQ(closeErrorText(1000, ""), "websocket: close 1000 (normal)");
  EXPECT_EQ(closeErrorText(4000, "bye"), "websocket: close 4000: bye");
}
