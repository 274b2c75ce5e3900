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

// A connection that notes each eviction by its number.
class RecordingConnection : public Connection {
 public:
  RecordingConnection(int id, std::vector<int>& evictions) : id_(id), evictions_(evictions) {}
  void closeIfIdle() override {}
  void evict() override { evictions_.push_back(id_); }

 private:
  int id_;
  std::vector<int>& evictions_;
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
      {"waiting again starts the wait anew",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Busy, 1, 2}, {S::Wait, 1, 2}, {S::Admit, 3, 2}},
       {2}},
      {"waiting while waiting starts the wait anew too",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Wait, 1, 2}, {S::Admit, 3, 2}},
       {2}},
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
      {"a connection ending anyway gives its place without being called",
       1,
       {{S::Admit, 1, 1}, {S::Drop, 1, 1}, {S::Admit, 2, 1}, {S::Admit, 3, 1}},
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
          auto connection = std::make_shared<RecordingConnection>(step.id, evicted);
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
