// What each of the loop's signals means, and that none whose default ends
// the process is left out of the loop (and so left to end it).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "platform/process.hpp"

using namespace ostrivo;

TEST(LoopSignals, EachHasAMeaningAndNoneThatAToolSendsIsLeftToEndTheProcess) {
  struct Case {
    int number;
    Signal meaning;
    const char* name;
  } cases[] = {
      {SIGINT, Signal::Interrupt, "SIGINT"},    {SIGTERM, Signal::Interrupt, "SIGTERM"},
      {SIGQUIT, Signal::Interrupt, "SIGQUIT"},  {SIGHUP, Signal::Reload, "SIGHUP"},
      {SIGUSR1, Signal::Reopen, "SIGUSR1"},     {SIGUSR2, Signal::Ignored, "SIGUSR2"},
      {SIGALRM, Signal::Ignored, "SIGALRM"},    {SIGVTALRM, Signal::Ignored, "SIGVTALRM"},
      {SIGIO, Signal::Ignored, "SIGPOLL"},      {SIGPWR, Signal::Ignored, "SIGPWR"},
      {SIGWINCH, Signal::None, "SIGWINCH"},     {SIGCHLD, Signal::None, "SIGCHLD"},
  };
  std::vector<int> handled = loopSignals();
  for (const Case& c : cases) {
    EXPECT_EQ(signalMeaning(c.number), c.meaning) << c.name;
    EXPECT_EQ(std::count(handled.begin(), handled.end(), c.number), c.meaning == Signal::None ? 0 : 1) << c.name;
    EXPECT_EQ(signalName(c.number), c.name);
  }
}
