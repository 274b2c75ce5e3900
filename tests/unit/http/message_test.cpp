// Requests and answers: their fields in any case, in order, and values that
// cannot end their line.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/message.hpp"

using namespace ostrivo;

namespace {

std::vector<std::pair<std::string, std::string>> fieldsOf(const Response& res) {
  std::vector<std::pair<std::string, std::string>> out;
  res.forEachField([&](std::string_view name, std::string_view value) { out.emplace_back(name, value); });
  return out;
}

}  // namespace

TEST(Response, SetReplacesAnyCaseAndDropsDuplicatesAddKeepsThem) {
  Response res;
  res.set("Content-Type", "text/plain");
  res.add("Set-Cookie", "a=1");
  res.add("set-cookie", "b=2");
  res.set("ETag", "\"x\"");
  res.set("content-type", "text/html; charset=utf-8");  // in place, whatever the case
  EXPECT_EQ(res.fieldLines(),
            "Content-Type: text/html; charset=utf-8\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nETag: \"x\"\r\n");
  EXPECT_EQ(res.header("CONTENT-TYPE"), "text/html; charset=utf-8");
  EXPECT_EQ(res.header("Set-Cookie"), "a=1");
  EXPECT_TRUE(res.has("etag"));
  EXPECT_FALSE(res.has("Vary"));
  EXPECT_EQ(res.header("Vary"), "");

  res.set("Set-Cookie", "c=3");  // one line left of that name
  EXPECT_EQ(fieldsOf(res),
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "text/html; charset=utf-8"}, {"Set-Cookie", "c=3"}, {"ETag", "\"x\""}}));
  res.erase("content-type");
  res.erase("Missing");
  EXPECT_EQ(res.fieldLines(), "Set-Cookie: c=3\r\nETag: \"x\"\r\n");
  // A name that is the start of another is not it.
  res.set("E", "1");
  EXPECT_EQ(res.header("ETag"), "\"x\"");
  EXPECT_EQ(res.header("E"), "1");
}

TEST(Response, AValueCannotEndItsLine) {
  // Whatever a handler puts in a value (a decoded path, a stored name), it
  // stays one field: no second field and no early end of the head.
  Response res;
  res.set("Location", "/a\r\nSet-Cookie: forged=1\r\n\r\n<html>");
  res.add("X-Name", std::string("a\0b\nc", 5));
  EXPECT_EQ(fieldsOf(res).size(), 2u);
  EXPECT_EQ(res.header("Location"), "/a  Set-Cookie: forged=1    <html>");
  EXPECT_EQ(res.header("X-Name"), "a b c");
  EXPECT_FALSE(res.has("Set-Cookie"));
  // Replaced in place, longer or shorter, before other lines: the same holds.
  res.set("location", "/b\r\nX-Name: forged");
  res.set("Location", std::string("/\0", 2));
  res.set("X-Name", "\n");
  EXPECT_EQ(res.fieldLines(), "Location: / \r\nX-Name:  \r\n");
}

TEST(Response, SetReplacesAValueWithOneTakenFromTheLinesThemselves) {
  Response res;
  res.set("A", "first");
  res.set("B", "second value");
  res.set("A", res.header("B"));
  res.set("B", res.header("A").substr(0, 6));
  EXPECT_EQ(res.fieldLines(), "A: second value\r\nB: second\r\n");
}

TEST(Request, FieldsAnyCaseInOrderAndSafeToMove) {
  Request req;
  // Short enough for the string's own small buffer: a move copies the
  // bytes, and the fields must follow them.
  req.addField("A", "1");
  req.setHead("GET", "/", 11, false);
  req.addField("b", "2");
  req.addField("A", "3");
  Request moved = std::move(req);
  EXPECT_EQ(moved.method(), Method::Get);
  EXPECT_EQ(moved.methodName(), "GET");
  EXPECT_EQ(moved.target(), "/");
  EXPECT_FALSE(moved.keepAlive());
  EXPECT_EQ(moved.header("a"), "1");
  EXPECT_EQ(moved.header("B"), "2");
  std::string seen;
  moved.forEachField(
      [&](std::string_view name, std::string_view value) { seen.append(name).append("=").append(value).append(";"); });
  EXPECT_EQ(seen, "A=1;b=2;A=3;");
  moved.clear();
  EXPECT_EQ(moved.header("A"), "");
  EXPECT_EQ(methodNamed("get"), Method::Other);  // methods are case-sensitive
  EXPECT_EQ(methodNamed("DELETE"), Method::Delete);
}
