// The connection budget: admitting, evicting the connection waiting
// longest, and releasing places.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection_budget.hpp"

using namespace ostrivo;

namespace {

// A connection that notes each eviction by its number, and closes at once
// when it is given the budget to leave (a server's closes come a moment
// later; see EvictedConnectionsCountUntilTheyHaveClosed).
class RecordingConnection : public Connection {
 public:
  RecordingConnection(int id, std::vector<int>& evictions, ConnectionBudget* closesFrom = nullptr)
      : id_(id), evictions_(evictions), closesFrom_(closesFrom) {}
  void closeIfIdle() override {}
  void evict() override {
    evictions_.push_back(id_);
    if (closesFrom_) closesFrom_->leave(this);
  }

 private:
  int id_;
  std::vector<int>& evictions_;
  ConnectionBudget* closesFrom_;
};

struct BudgetStep {
  enum Op { Admit, Busy, Wait, Leave, Drop } op;
  int id;
  std::size_t openAfter;
  bool admitted = true;  // Admit only
};

struct BudgetCase {
  const char* name;
  std::uint64_t limit;
  std::vector<BudgetStep> steps;
  std::vector<int> evicted;  // in order
};

}  // namespace

TEST(ConnectionBudget, AdmitsEvictsAndReleasesPlaces) {
  using S = BudgetStep;
  const BudgetCase cases[] = {
      {"under the limit every connection is admitted", 3, {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Admit, 3, 3}}, {}},
      {"at the limit the connection waiting longest makes room",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Admit, 3, 2}, {S::Admit, 4, 2}},
       {1, 2}},
      {"a busy connection is passed over, however old",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Busy, 1, 2}, {S::Admit, 3, 2}, {S::Admit, 4, 2}},
       {2, 3}},
      {"refused while every connection is busy, admitted once one waits again",
       2,
       {{S::Admit, 1, 1},
        {S::Admit, 2, 2},
        {S::Busy, 1, 2},
        {S::Busy, 2, 2},
        {S::Admit, 3, 2, false},
        {S::Wait, 2, 2},
        {S::Admit, 3, 2}},
       {2}},
      {"busy again after waiting again, it is passed over again",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Busy, 1, 2}, {S::Wait, 1, 2}, {S::Busy, 1, 2}, {S::Admit, 3, 2},
        {S::Admit, 4, 2}},
       {2, 3}},
      {"a busy connection an eviction passed over is evictable once it waits again",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Busy, 1, 2}, {S::Admit, 3, 2}, {S::Wait, 1, 2}, {S::Admit, 4, 2},
        {S::Admit, 5, 2}},
       {2, 3, 1}},
      {"waiting again starts the wait anew",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Busy, 1, 2}, {S::Wait, 1, 2}, {S::Admit, 3, 2}},
       {2}},
      {"waiting while waiting starts the wait anew too",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Wait, 1, 2}, {S::Admit, 3, 2}},
       {2}},
      {"connections that wait again are evicted in the order they began to wait",
       3,
       {{S::Admit, 1, 1},
        {S::Admit, 2, 2},
        {S::Admit, 3, 3},
        {S::Wait, 2, 3},
        {S::Busy, 3, 3},
        {S::Wait, 1, 3},
        {S::Wait, 3, 3},
        {S::Admit, 4, 3},
        {S::Admit, 5, 3},
        {S::Admit, 6, 3},
        {S::Admit, 7, 3}},
       {2, 1, 3, 4}},
      {"a connection that waits again after newcomers goes after them",
       3,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Wait, 1, 2}, {S::Admit, 3, 3}, {S::Wait, 2, 3}, {S::Admit, 4, 3},
        {S::Admit, 5, 3}, {S::Admit, 6, 3}},
       {1, 3, 2}},
      {"leaving gives the place back, once",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Leave, 1, 1}, {S::Leave, 1, 1}, {S::Admit, 3, 2}, {S::Admit, 4, 2}},
       {2}},
      {"a busy connection leaving makes room for a refused one",
       1,
       {{S::Admit, 1, 1}, {S::Busy, 1, 1}, {S::Admit, 2, 1, false}, {S::Leave, 1, 0}, {S::Admit, 2, 1}},
       {}},
      {"an evicted connection leaving again takes no other's place",
       1,
       {{S::Admit, 1, 1}, {S::Admit, 2, 1}, {S::Leave, 1, 1}, {S::Busy, 1, 1}, {S::Admit, 3, 1}},
       {1, 2}},
      {"a connection that left is not counted again by a change of its state",
       1,
       {{S::Admit, 1, 1}, {S::Leave, 1, 0}, {S::Wait, 1, 0}, {S::Admit, 2, 1}, {S::Admit, 3, 1}},
       {2}},
      {"leaving from the middle of the waiting ones keeps the others' order",
       3,
       {{S::Admit, 1, 1},
        {S::Admit, 2, 2},
        {S::Admit, 3, 3},
        {S::Leave, 2, 2},
        {S::Admit, 4, 3},
        {S::Admit, 5, 3},
        {S::Admit, 6, 3},
        {S::Admit, 7, 3}},
       {1, 3, 4}},
      {"a connection ending anyway gives its place without being called, its descriptor once it has left",
       1,
       {{S::Admit, 1, 1}, {S::Drop, 1, 1}, {S::Admit, 2, 2}, {S::Leave, 1, 1}, {S::Admit, 3, 1}},
       {2}},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBudget budget(c.limit);
    std::vector<int> evicted;
    std::map<int, std::shared_ptr<RecordingConnection>> held;
    std::map<int, Connection*> raw;  // still named after its owner let go
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const BudgetStep& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // Distinct instants, so that "waiting longest" names one connection.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      switch (step.op) {
        case S::Admit: {
          auto connection = std::make_shared<RecordingConnection>(step.id, evicted, &budget);
          EXPECT_EQ(budget.admit(connection), step.admitted);
          held[step.id] = connection;
          raw[step.id] = connection.get();
          break;
        }
        case S::Busy: budget.setWaiting(raw.at(step.id), false); break;
        case S::Wait: budget.setWaiting(raw.at(step.id), true); break;
        case S::Leave: budget.leave(raw.at(step.id)); break;
        case S::Drop: held.erase(step.id); break;
      }
      EXPECT_EQ(budget.open(), step.openAfter);
    }
    EXPECT_EQ(evicted, c.evicted);
  }
}

namespace {

ClientKey clientOf(const char* address) { return clientKeyOf(address); }

}  // namespace

// Room is made by the client that holds the most, its connection waiting
// longest first; busy connections and other clients' stay.
TEST(ConnectionBudget, TheHeaviestClientMakesRoomFirst) {
  auto budget = std::make_shared<ConnectionBudget>(4);
  std::vector<int> evicted;
  std::vector<std::shared_ptr<RecordingConnection>> held;
  auto admit = [&](int id, const char* address) {
    held.push_back(std::make_shared<RecordingConnection>(id, evicted, budget.get()));
    return budget->admit(held.back(), clientOf(address));
  };
  ASSERT_TRUE(admit(1, "192.0.2.1"));   // the other client, waiting longest
  ASSERT_TRUE(admit(2, "192.0.2.9"));   // the flood
  ASSERT_TRUE(admit(3, "192.0.2.9"));
  ASSERT_TRUE(admit(4, "192.0.2.9"));
  budget->setWaiting(held[1].get(), false);  // busy: passed over
  ASSERT_TRUE(admit(5, "192.0.2.1"));
  EXPECT_EQ(evicted, std::vector<int>{3});
  // A file the flood's client holds makes it heavier still.
  BudgetHold file = budget->hold(clientOf("192.0.2.9"), Holding::File);
  EXPECT_TRUE(file);
  EXPECT_EQ(evicted, (std::vector<int>{3, 4}));
  EXPECT_EQ(budget->open(), 4u);
  EXPECT_EQ(budget->countsOf(clientOf("192.0.2.9")).descriptors, 2u);
  file.release();
  EXPECT_EQ(budget->open(), 3u);
  // Nothing of the flood waits any more: the other client's own goes.
  ASSERT_TRUE(admit(6, "192.0.2.9"));
  budget->setWaiting(held[5].get(), false);
  ASSERT_TRUE(admit(7, "192.0.2.9"));
  EXPECT_EQ(evicted, (std::vector<int>{3, 4, 1}));
}

TEST(ConnectionBudget, EachClientIsHeldToItsOwnLimits) {
  PerClientLimits limits;
  limits.connections = 2;
  limits.webSockets = 1;
  limits.eventStreams = 1;
  limits.fileStreams = 1;
  auto budget = std::make_shared<ConnectionBudget>(100, limits);
  std::vector<int> evicted;
  const ClientKey one = clientOf("198.51.100.7"), other = clientOf("198.51.100.8");
  auto a = std::make_shared<RecordingConnection>(1, evicted, budget.get());
  auto b = std::make_shared<RecordingConnection>(2, evicted, budget.get());
  auto c = std::make_shared<RecordingConnection>(3, evicted, budget.get());
  auto d = std::make_shared<RecordingConnection>(4, evicted, budget.get());
  ASSERT_TRUE(budget->admit(a, one));
  ASSERT_TRUE(budget->admit(b, one));
  budget->setWaiting(a.get(), false);
  budget->setWaiting(b.get(), false);
  // At its limit with every connection busy: refused; another client is not.
  EXPECT_FALSE(budget->admit(c, one));
  EXPECT_TRUE(budget->admit(d, other));
  // One that waits makes room for the client's newcomer.
  budget->setWaiting(b.get(), true);
  EXPECT_TRUE(budget->admit(c, one));
  EXPECT_EQ(evicted, std::vector<int>{2});
  // A WebSocket client takes over a connection's place, one per client here.
  auto ws = std::make_shared<RecordingConnection>(5, evicted, budget.get());
  EXPECT_TRUE(budget->mayHold(a.get(), Holding::WebSocket));
  BudgetPlace place(budget, a.get());
  EXPECT_TRUE(place.takeBy(ws, Holding::WebSocket));
  EXPECT_FALSE(budget->mayHold(c.get(), Holding::WebSocket));
  EXPECT_FALSE(budget->moveTo(c.get(), c, Holding::WebSocket));
  EXPECT_EQ(budget->countsOf(one).webSockets, 1u);
  EXPECT_EQ(budget->countsOf(one).connections, 2u);
  // Files and streams of events, one each.
  BudgetHold file = budget->hold(one, Holding::File);
  EXPECT_TRUE(file);
  EXPECT_FALSE(budget->hold(one, Holding::File));
  EXPECT_TRUE(budget->hold(other, Holding::File));
  BudgetHold events = budget->hold(one, Holding::SharedEventStream);
  EXPECT_TRUE(events);
  EXPECT_FALSE(budget->moveTo(c.get(), c, Holding::EventStream));
  EXPECT_EQ(budget->countsOf(one).descriptors, 3u);  // two connections and the file
  place.release();
  file = {};
  events = {};
  budget->leave(c.get());
  EXPECT_EQ(budget->countsOf(one).descriptors, 0u);
  EXPECT_EQ(budget->open(), 1u);  // the other client's
}

TEST(ClientKey, AnIpv4ClientIsItsAddressAnIpv6OneItsSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"0.0.0.1", "::1", false},
      {"not an address", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(clientKeyOf(c.a) == clientKeyOf(c.b), c.same);
  }
}

// Busy connections of a client that holds more than half the budget give
// way to another client; the greedy client's own newcomer is refused.
TEST(ConnectionBudget, AClientHoldingMoreThanHalfGivesUpABusyConnection) {
  auto budget = std::make_shared<ConnectionBudget>(4);
  std::vector<int> evicted;
  std::vector<std::shared_ptr<RecordingConnection>> held;
  auto admitBusy = [&](int id, const char* address) {
    held.push_back(std::make_shared<RecordingConnection>(id, evicted, budget.get()));
    bool admitted = budget->admit(held.back(), clientOf(address));
    budget->setWaiting(held.back().get(), false);
    return admitted;
  };
  ASSERT_TRUE(admitBusy(1, "192.0.2.1"));
  ASSERT_TRUE(admitBusy(2, "192.0.2.9"));
  ASSERT_TRUE(admitBusy(3, "192.0.2.9"));
  ASSERT_TRUE(admitBusy(4, "192.0.2.9"));
  EXPECT_FALSE(admitBusy(5, "192.0.2.9")) << "the greedy client's own newcomer";
  EXPECT_TRUE(evicted.empty());
  EXPECT_TRUE(admitBusy(6, "192.0.2.1"));
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_TRUE(evicted[0] >= 2 && evicted[0] <= 4) << evicted[0];
  // Now two of four each: half is no more than half, so nobody gives way.
  EXPECT_FALSE(admitBusy(7, "192.0.2.1"));
  EXPECT_FALSE(budget->hold(clientOf("192.0.2.1"), Holding::File));
  EXPECT_EQ(evicted.size(), 1u);
}

// An evicted connection's descriptor is open until its close lands on its
// loop: it stays counted until then, and the closes on their way may pass
// the limit by the allowance only. Past it, newcomers and files are refused
// without evicting anyone, and the listeners wait; every close that lands
// lets one more in.
TEST(ConnectionBudget, EvictedConnectionsCountUntilTheyHaveClosed) {
  const std::uint64_t limit = 2, allowance = 2;
  auto budget = std::make_shared<ConnectionBudget>(limit, PerClientLimits{}, allowance);
  std::vector<int> evicted;
  std::vector<std::shared_ptr<RecordingConnection>> held;  // close only when told
  auto admit = [&](int id) {
    held.push_back(std::make_shared<RecordingConnection>(id, evicted));
    return budget->admit(held.back(), clientOf("192.0.2.9"));
  };
  ASSERT_TRUE(admit(1));
  ASSERT_TRUE(admit(2));
  EXPECT_TRUE(budget->acceptsNow());
  ASSERT_TRUE(admit(3));
  ASSERT_TRUE(admit(4));
  EXPECT_EQ(evicted, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget->open(), limit + allowance) << "two in the budget, two closing";
  EXPECT_EQ(budget->countsOf(clientOf("192.0.2.9")).connections, 2u) << "the client's places are free at once";
  EXPECT_FALSE(budget->acceptsNow());
  EXPECT_FALSE(admit(5));
  EXPECT_FALSE(budget->hold(clientOf("192.0.2.8"), Holding::File));
  EXPECT_EQ(evicted, (std::vector<int>{1, 2})) << "refused without evicting";
  // An evicted connection's place cannot be taken over before it closes.
  EXPECT_FALSE(budget->mayHold(held[0].get(), Holding::WebSocket));
  EXPECT_FALSE(budget->moveTo(held[0].get(), held[0], Holding::WebSocket));
  budget->setWaiting(held[0].get(), true);  // no way back into the waiting ones
  budget->leave(held[0].get());
  EXPECT_EQ(budget->open(), limit + allowance - 1);
  EXPECT_TRUE(budget->acceptsNow());
  ASSERT_TRUE(admit(6));
  EXPECT_EQ(evicted, (std::vector<int>{1, 2, 3}));
  for (auto& connection : held) budget->leave(connection.get());
  EXPECT_EQ(budget->open(), 0u);
  EXPECT_TRUE(budget->acceptsNow());
}
