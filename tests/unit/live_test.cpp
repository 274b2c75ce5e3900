// The live push parsers and the hub's queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/strings.hpp"
#include "live/drell.hpp"
#include "live/hub.hpp"
#include "live/hub_client.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

namespace {

struct TempFile {
  fs::path path;
  explicit TempFile(const std::string& bytes) {
    path = fs::temp_directory_path() / ("live_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempFile() { fs::remove(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

std::vector<DrellBlockInfo> parseFile(const std::string& bytes) {
  TempFile file(bytes);
  loadChainStatus(file.path.string());
  auto j = nlohmann::json::parse(chainStatusMessage());
  EXPECT_EQ(j["DataType"], "DrellChainInfo");
  std::vector<DrellBlockInfo> blocks;
  for (auto& b : j["DataContent"])
    blocks.push_back({b["hash"], b["height"], b["time"], b["host"], b["size"], b["parent"]});
  return blocks;
}

}  // namespace

TEST(lastLineOf, CountsFromTheEndAndKeepsOnlyAFinalLineFeed) {
  struct Case {
    std::string bytes;
    int index;
    std::string line;
    bool found;
  } cases[] = {
      {"a\nb\nc", 0, "c", true},
      {"a\nb\nc", 2, "a", true},
      {"a\nb\nc", 3, "a", false},
      {"a\nb\n", 0, "b\n", true},      // the file's last line feed stays in the last line
      {"a\r\nb\r\n", 0, "b\n", true},  // carriage returns are dropped wherever they stand
      {"a\r\nb\r\n", 1, "a", true},
      {"x\ry", 0, "xy", true},
      {"", 0, "", true},  // an empty file has one empty line
      {"", 1, "", false},
      {"\nabc", 1, "", true},  // a first byte line feed ends the scan at the start
      {"\rabc", 0, "abc", true},
  };
  for (const auto& c : cases) {
    TempFile file(c.bytes);
    auto [line, found] = lastLineOf(file.path.string(), c.index);
    EXPECT_EQ(found, c.found) << testing::PrintToString(c.bytes) << " index " << c.index;
    EXPECT_EQ(line, c.line) << testing::PrintToString(c.bytes) << " index " << c.index;
  }
  EXPECT_FALSE(lastLineOf("/nonexistent/chain.txt", 0).second);
}

TEST(lastLineOf, LongFilesAcrossReadBlocks) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += "line" + std::to_string(i) + "\n";
  TempFile file(bytes);
  EXPECT_EQ(lastLineOf(file.path.string(), 0).first, "line2999\n");
  EXPECT_EQ(lastLineOf(file.path.string(), 1500).first, "line1499");
  EXPECT_EQ(lastLineOf(file.path.string(), 2999).first, "line0");
}

TEST(parseChainLine, NumberRules) {
  struct Case {
    std::string height, time, size;
    std::uint32_t h;
    std::int64_t t;
    std::uint32_t s;
  } cases[] = {
      {"5", "99", "300", 5, 99, 300},
      {"-1", "-5", "-2147483648", 4294967295u, -5, 2147483648u},
      {"4294967295", "1e3", "2147483648", 0, 0, 0},
      {"abc", "", " 7", 0, 0, 0},
      {"+12", "9223372036854775807", "2147483647", 12, INT64_MAX, 2147483647u},
      {"--1", "9223372036854775808", "0x10", 0, 0, 0},
      {"-2147483649", "-9223372036854775808", "12a", 0, INT64_MIN, 0},
  };
  for (const auto& c : cases) {
    DrellChainRecord record;
    parseChainLine("h|" + c.height + "|" + c.time + "|host|" + c.size + "|p", record);
    ASSERT_TRUE(record.DataContent && record.DataContent->size() == 1) << c.height;
    const auto& b = record.DataContent->front();
    EXPECT_EQ(b.Height, c.h) << c.height;
    EXPECT_EQ(b.Time, c.t) << c.time;
    EXPECT_EQ(b.Size, c.s) << c.size;
  }
}

TEST(parseChainLine, SixFieldsOrNothingAndExtraFieldsIgnored) {
  DrellChainRecord record;
  parseChainLine("h|5|99|nodeA|300", record);
  parseChainLine("", record);
  EXPECT_FALSE(record.DataContent);
  parseChainLine("h|5|99|nodeA|300|p|extra|more", record);
  ASSERT_EQ(record.DataContent->size(), 1u);
  EXPECT_EQ(record.DataContent->front().Parent, "p");
  EXPECT_EQ(record.DataContent->front().Host, "nodeA");
}

TEST(loadChainStatus, LastSeventyTwoLinesNewestFirst) {
  std::string bytes;
  for (int i = 1; i <= 100; ++i) bytes += formatText("h%d|%d|0|x|0|p\n", i, i);
  bytes.pop_back();
  auto blocks = parseFile(bytes);
  ASSERT_EQ(blocks.size(), 72u);
  EXPECT_EQ(blocks.front().Hash, "h100");
  EXPECT_EQ(blocks.back().Hash, "h29");

  // A five-field line uses up an index but gives no block.
  auto fewer = parseFile("a|1|2|3|4|5\nshort|1|2|3|4\nb|1|2|3|4|5");
  ASSERT_EQ(fewer.size(), 2u);
  EXPECT_EQ(fewer[0].Hash, "b");
  EXPECT_EQ(fewer[1].Hash, "a");

  EXPECT_EQ(parseFile("h|5|99|nodeA|300|p\n").front().Parent, "p\n");
  EXPECT_EQ(parseFile("h|5|99|nodeA|300|p\r\n").front().Parent, "p\n");
  EXPECT_TRUE(parseFile("").empty());
}

TEST(MakeJson, DeclaredOrderAndHtmlCharactersEscaped) {
  EXPECT_EQ(makeJson(InfoTick{"TimeTick", 1756684800000}), R"({"DataType":"TimeTick","DataContent":1756684800000})");
  EXPECT_EQ(makeJson(InfoTick{"<a href=\"x\">&</a>", -1}),
            R"({"DataType":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","DataContent":-1})");
  EXPECT_EQ(makeJson(DrellChainRecord{}), R"({"DataType":"","DataContent":null})");
  DrellChainRecord record{"DrellChainInfo", std::vector<DrellBlockInfo>{}};
  EXPECT_EQ(makeJson(record), R"({"DataType":"DrellChainInfo","DataContent":[]})");
  record.DataContent->push_back({"h", 5, 99, "n<1>", 300, "p\n"});
  EXPECT_EQ(
      makeJson(record),
      R"({"DataType":"DrellChainInfo","DataContent":[{"hash":"h","height":5,"time":99,"host":"n\u003c1\u003e","size":300,"parent":"p\n"}]})");
  // Invalid UTF-8 from the status file does not lose the whole message.
  EXPECT_EQ(makeJson(InfoTick{std::string("a\xff"), 0}), "{\"DataType\":\"a\xEF\xBF\xBD\",\"DataContent\":0}");
}

namespace {
// A client as the hub sees it, without a connection.
class QueueOnly : public Client {
 public:
  std::vector<Message> drain(bool& closed) {
    std::vector<Message> taken;
    takeAll(taken, closed);
    return taken;
  }
  void wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};
}  // namespace

TEST(Hub, FullClientIsDroppedAndOthersKeepReceiving) {
  auto hub = newHub();
  hub->start();
  auto slow = std::make_shared<QueueOnly>();
  auto fast = std::make_shared<QueueOnly>();
  ASSERT_TRUE(hub->registerClient(slow));
  ASSERT_TRUE(hub->registerClient(fast));
  bool closed = false;
  std::size_t fastGot = 0;
  for (int i = 0; i < 300; ++i) {
    broadcastToWebSockets(formatText("m%d", i));
    // The fast client reads as it goes; wait until the hub has fanned out.
    while (hub->waitingBroadcasts() > 0) std::this_thread::yield();
    fastGot += fast->drain(closed).size();
  }
  hub->exit();
  hub->join();
  fastGot += fast->drain(closed).size();
  EXPECT_EQ(fastGot, 300u);
  EXPECT_TRUE(closed);  // the hub's stop closed its queue
  auto kept = slow->drain(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(kept.size(), Client::kSendCapacity);  // the 257th broadcast found it full
  EXPECT_EQ(kept.front()->payload(), "m0");
  EXPECT_FALSE(hub->registerClient(std::make_shared<QueueOnly>()));  // a stopped hub takes nobody
}

TEST(Hub, BroadcastQueueKeepsTheNewestSixtyFour) {
  auto hub = newHub();  // not started: nothing takes from the queue
  for (int i = 0; i < 70; ++i) broadcastToWebSockets(std::to_string(i));
  EXPECT_EQ(hub->waitingBroadcasts(), Hub::kBroadcastCapacity);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(hub->dropOldestBroadcast());
  auto client = std::make_shared<QueueOnly>();
  // Registers are handled before broadcasts that wait, so the newest 58
  // arrive. The client registers before the hub runs: registered after
  // start, it could arrive after the hub had fanned the queue out to no one.
  ASSERT_TRUE(hub->registerClient(client));
  hub->start();
  while (hub->waitingBroadcasts() > 0) std::this_thread::yield();
  hub->exit();
  hub->join();
  bool closed = false;
  auto got = client->drain(closed);
  ASSERT_EQ(got.size(), 58u);
  EXPECT_EQ(got.front()->payload(), "12");
  EXPECT_EQ(got.back()->payload(), "69");
}

TEST(Hub, GreetsANewcomerFirstAndTheOthersAgainWithoutQueueingACopyTwice) {
  // A new frame with the same bytes each time, as a reload of an unchanged status file gives.
  auto hub = newHub([] { return std::make_shared<const Frame>("chain"); });
  auto slow = std::make_shared<QueueOnly>();  // never reads
  auto reader = std::make_shared<QueueOnly>();
  ASSERT_TRUE(hub->registerClient(slow));
  ASSERT_TRUE(hub->registerClient(reader));
  hub->start();
  bool closed = false;
  std::vector<std::string> readerGot;
  auto readerChains = [&] {
    for (const Message& m : reader->drain(closed)) readerGot.emplace_back(m->payload());
    return std::count(readerGot.begin(), readerGot.end(), "chain");
  };
  while (readerChains() < 1) std::this_thread::yield();
  const auto chainsBefore = readerChains();
  // A storm: before the mend each newcomer queued a copy for everybody, and
  // the 257th filled the slow client's queue.
  std::vector<std::shared_ptr<QueueOnly>> newcomers;
  for (int i = 0; i < 300; ++i) {
    newcomers.push_back(std::make_shared<QueueOnly>());
    ASSERT_TRUE(hub->registerClient(newcomers.back()));
  }
  broadcastToWebSockets("tick");
  // The copy for the others goes within a period.
  const auto deadline = std::chrono::steady_clock::now() + 10 * Hub::kGreetAgainPeriod;
  while (readerChains() == chainsBefore && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GT(readerChains(), chainsBefore);
  EXPECT_EQ(hub->clientCount(), 302u);
  hub->exit();
  hub->join();
  std::vector<std::string> slowGot;
  for (const Message& m : slow->drain(closed)) slowGot.emplace_back(m->payload());
  EXPECT_EQ(slowGot, (std::vector<std::string>{"chain", "tick"}));  // its greeting still waits: no second copy
  for (const auto& c : newcomers) {
    auto got = c->drain(closed);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front()->payload(), "chain");
  }
}

TEST(Frame, HeaderTakesTheShortestLengthFormAndPayloadFollows) {
  struct Case {
    std::size_t size;
    std::vector<unsigned char> header;
  };
  const Case cases[] = {
      {0, {0x81, 0x00}},
      {125, {0x81, 0x7D}},
      {126, {0x81, 0x7E, 0x00, 0x7E}},
      {65535, {0x81, 0x7E, 0xFF, 0xFF}},
      {65536, {0x81, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {0x1020304, {0x81, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04}},
  };
  for (const Case& c : cases) {
    std::string payload(c.size, 'p');
    if (!payload.empty()) payload.back() = 'z';
    Frame frame(payload);
    const std::string_view bytes = frame.bytes();
    ASSERT_EQ(bytes.size(), c.header.size() + c.size) << c.size;
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + c.header.size()), c.header) << c.size;
    EXPECT_EQ(frame.payload(), payload) << c.size;
    unsigned char header[Frame::kMaxHeader];
    EXPECT_EQ(Frame::textHeader(c.size, header), c.header.size()) << c.size;
  }
}

TEST(Client, ABatchFillsTheQueueInOrderUpToItsCapacityWithOneWake) {
  auto message = [](const std::string& text) { return std::make_shared<const Frame>(text); };
  QueueOnly client;
  for (std::size_t i = 0; i + 6 < Client::kSendCapacity; ++i) ASSERT_TRUE(client.offer(message("s")));
  std::vector<Message> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(message("b" + std::to_string(i)));
  // Six fit; the rest do not, which is what drops the client.
  EXPECT_FALSE(client.offer(batch.data(), batch.size()));
  EXPECT_EQ(client.wakes, 1);  // woken by the first offer, still awake
  bool closed = true;
  auto got = client.drain(closed);
  EXPECT_FALSE(closed);  // closing is the hub's decision
  ASSERT_EQ(got.size(), Client::kSendCapacity);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[Client::kSendCapacity - 6 + i]->payload(), "b" + std::to_string(i));
  // Taken empty, the writer is idle: the next batch wakes it once more.
  client.drain(closed);
  EXPECT_TRUE(client.offer(batch.data(), batch.size()));
  EXPECT_EQ(client.wakes, 2);
  EXPECT_EQ(client.drain(closed).size(), batch.size());
  // A closed queue takes nothing and does not count as full.
  client.closeSend();
  EXPECT_TRUE(client.offer(batch.data(), batch.size()));
  EXPECT_TRUE(client.drain(closed).empty());
  EXPECT_TRUE(closed);
}

TEST(CloseErrorText, NamesTheCode) {
  EXPECT_EQ(closeErrorText(1000, ""), "websocket: close 1000 (normal)");
  EXPECT_EQ(closeErrorText(4000, "bye"), "websocket: close 4000: bye");
}
