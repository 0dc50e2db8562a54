// Servers that misbehave, one fault per case, against the real launcher: a run ends with exit
// code 0 and either completes the update or shows exactly one box, and no installed file is ever
// changed into anything but the listed file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/reliability/update_fixture.h"

namespace reliability {
namespace {

using testing_support::fileBytes;
using Behaviour = testing_support::HttpServer::Behaviour;
using namespace std::chrono_literals;

class ServerFaultTest : public UpdateFixture {
 protected:
  // The published list with one more member, which the launcher must read past.
  void extendList(const std::string& member) {
    std::string list = fileBytes(site / "r/tesselFiles.txt");
    const auto close = list.rfind('}');
    ASSERT_NE(close, std::string::npos);
    site.write("r/tesselFiles.txt", list.substr(0, close) + ", " + member + "}\n");
  }
};

TEST_F(ServerFaultTest, EachFaultEndsInItsBoxOrTheUpdateAndNeverLeavesAFileHalfWritten) {
  struct Case {
    const char* what;
    const char* failing;                                      // the game file the fault hits; null: none
    std::function<void(const std::string& address)> arrange;  // given the failing file's address
    const char* box;                                          // null: the update completes
  };
  const std::vector<Case> cases = {
      {"404 on a game file", "data/f3.pak", [&](const std::string& at) { server.on(at, Behaviour::status(404)); },
       kDownloadBox},
      {"500 on a game file", "maps/sea reef.dat", [&](const std::string& at) { server.on(at, Behaviour::status(500)); },
       kDownloadBox},
      // The low-speed limit abandons the transfer after five seconds; the next attempt gets the
      // file (three attempts that all stall end as the 404 does).
      {"stall after the headers, once", nullptr,
       [&](const std::string&) { server.on("/r/data/f3.pak", Behaviour::stallAfterHeaders().forFirst(1)); }, nullptr},
      {"trickle below a byte a second, once", nullptr,
       [&](const std::string&) { server.on("/r/maps/sea reef.dat", Behaviour::trickle(2500ms).forFirst(1)); }, nullptr},
      {"reset in the middle of the body", "资源/角色.pak",
       [&](const std::string& at) { server.on(at, Behaviour::resetMidBody()); }, kDownloadBox},
      // A server that never stops would fill the disk long before the run's deadline.
      {"a body without end", "data/f3.pak",
       [&](const std::string& at) { server.on(at, Behaviour::endless(std::uint64_t{1} << 40)); }, kDownloadBox},
      {"a redirect loop", "data/f3.pak", [&](const std::string& at) { server.redirectLoop(at, "/r/elsewhere"); },
       kDownloadBox},
      {"the listed length with the wrong bytes", "资源/角色.pak",
       [&](const std::string& at) {
         std::string wrong = fileBytes(site / at.substr(1));
         wrong[0] = static_cast<char>(wrong[0] ^ 0x55);
         server.on(at, Behaviour().withBody(wrong));
       },
       kDownloadBox},
      {"a file list that is no JSON", nullptr,
       [&](const std::string&) { site.write("r/tesselFiles.txt", "<html>maintenance</html>"); }, kFileListBox},
      {"a file list padded to 64 MiB with members nobody reads", nullptr,
       [&](const std::string&) {
         std::string padding = "\"padding\": [";
         const std::string entry = "\"" + std::string(60, 'p') + "\"";
         for (int i = 0; i < (1 << 20); ++i) padding += (i ? "," : "") + entry;
         extendList(padding + "]");
       },
       nullptr},
      {"a file list nested a million levels deep", nullptr,
       [&](const std::string&) { extendList("\"padding\": " + std::string(1000000, '[') + std::string(1000000, ']')); },
       nullptr},
      {"a file list nested a million levels deep that never closes", nullptr,
       [&](const std::string&) { site.write("r/tesselFiles.txt", "{\"assets\": " + std::string(1000000, '[')); },
       kFileListBox},
      {"a server list of thousands of lines, the good server last", nullptr,
       [&](const std::string&) {
         std::string list;
         for (int i = 0; i < 3000; ++i) {
           list += i % 10 == 0 ? filesUrl("gone" + std::to_string(i) + "/")
                               : "line " + std::to_string(i) + " names no server";
           list += i % 2 ? "\r\n" : "\n";
         }
         serverList(list + filesUrl() + "\n");
       },
       nullptr},
  };

  const Files old = release("a");
  const Files fresh = changed(old, {"data/f3.pak", "maps/sea reef.dat", "资源/角色.pak"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.forgetAll();
    freshChannels();
    // Each case fetches afresh: what an earlier case staged would be used again.
    forgetStagedCopies();
    prepare(old, fresh);
    c.arrange(c.failing ? std::string("/r/") + c.failing : std::string());

    const auto run = runLauncher();
    EXPECT_EQ(run.exitCode, 0);
    if (c.box) {
      // What arrived waits for the rest: a run that fails leaves the old release whole.
      EXPECT_EQ(boxesOf(run), std::vector<std::string>{c.box}) << run.output;
      expectUnchanged();
    } else {
      EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
      expectUpdated();
    }
    expectNoPartials();
  }
}

}  // namespace
}  // namespace reliability
