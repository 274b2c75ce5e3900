// The hub's queues: the JSON of its messages, the broadcast queue, the
// greeting of newcomers, and each client's send queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "live/drell.hpp"
#include "live/frame.hpp"
#include "live/hub.hpp"

using namespace ostrivo;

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
