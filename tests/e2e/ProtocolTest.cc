// The line protocol end to end: framing, the failure table, probe, shutdown, end of input and
// input the daemon should never send.
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "Boxhaven/Machines/LocalMachineBackend.h"
#include "tests/e2e/HelperProcess.h"
#include "tests/e2e/LocalHttpServer.h"

namespace corvex::e2e {
namespace {

using nlohmann::json;

json error(const std::string& text) { return {{"ok", false}, {"error", text}}; }
json error(int id, const std::string& text) { return {{"id", id}, {"ok", false}, {"error", text}}; }

TEST(ProtocolTest, EveryLineGetsItsOneLine) {
  HelperSession session;
  struct Case {
    std::string line;
    json expected;
  };
  const std::vector<Case> cases = {
      {R"([1,2])", error("request without id")},
      {R"(7)", error("request without id")},
      {R"("text")", error("request without id")},
      {R"(null)", error("request without id")},
      {R"({})", error("request without id")},
      {R"({"op":"probe"})", error("request without id")},
      {R"({"id":"1","op":"probe"})", error("request without id")},
      {R"({"id":true,"op":"probe"})", error("request without id")},
      {R"({"id":1e300,"op":"probe"})", error("request without id")},
      {R"({"id":-9223372036854775809000,"op":"probe"})", error("request without id")},
      {R"({"id":1.7})", error(1, "request without op")},
      {R"({"id":-2.5,"op":7})", error(-2, "request without op")},
      {R"({"id":3,"op":"PROBE"})", error(3, "unknown op PROBE")},
      {R"({"id":3,"op":""})", error(3, "unknown op ")},
      {R"({"id":4,"op":"pull"})", error(4, "pull needs image")},
      {R"({"id":4,"op":"pull","image":""})", error(4, "pull needs image")},
      {R"({"id":4,"op":"pull","image":"localhost/alpine"})",
       error(4, "invalidArgument: \"invalid tag/digest for image reference localhost/alpine\"")},
      {R"({"id":5,"op":"image_cached","image":5})", error(5, "image_cached needs image")},
      {R"({"id":5,"op":"image_cached","image":"alpine"})",
       json{{"id", 5}, {"ok", true}, {"cached", false}}},
      {R"({"id":6,"op":"create","image":"alpine"})", error(6, "create needs sandbox")},
      {R"({"id":6,"op":"create","sandbox":"s1"})", error(6, "create needs image")},
      {R"({"id":6,"op":"create","sandbox":"a/b","image":"alpine"})",
       error(6, "sandbox id a/b is not a folder name")},
      {R"({"id":6,"op":"create","sandbox":"..","image":"alpine"})",
       error(6, "sandbox id .. is not a folder name")},
      {R"({"id":6,"op":"create","sandbox":"s1","image":"docker.io/library/alpine:3.19"})",
       error(6, "image docker.io/library/alpine:3.19 is not cached; send pull first")},
      {R"({"id":7,"op":"exec","argv":["true"]})", error(7, "exec needs sandbox")},
      {R"({"id":7,"op":"exec","sandbox":"s1","argv":["true"]})", error(7, "no sandbox s1")},
      {R"({"id":8,"op":"kill"})", error(8, "kill needs target")},
      {R"({"id":8,"op":"kill","target":"7"})", error(8, "kill needs target")},
      {R"({"id":8,"op":"kill","target":1e300})", error(8, "kill target is out of range")},
      {R"({"id":8,"op":"kill","target":7.9})", json{{"id", 8}, {"ok", true}}},
      {R"({"id":9,"op":"destroy"})", error(9, "destroy needs sandbox")},
      {R"({"id":9,"op":"destroy","sandbox":"unknown"})", json{{"id", 9}, {"ok", true}}},
      {R"({"id":10,"op":"ensure_kernel"})", error(10, "ensure_kernel needs url")},
      {R"({"id":10,"op":"ensure_kernel","url":"http://x/k"})",
       error(10, "ensure_kernel needs sha256")},
      {R"({"id":10,"op":"ensure_kernel","url":"not a url","sha256":"00"})",
       error(10, "bad kernel url not a url")},
      {R"({"id":11,"op":"\u0050ROBE","extra":[1,{"a":null}]})", error(11, "unknown op PROBE")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    session.helper.writeLine(c.line);
    EXPECT_EQ(session.helper.readJson(), c.expected);
  }
  EXPECT_TRUE(session.helper.noLineWithin(std::chrono::milliseconds(200)));
}

TEST(ProtocolTest, UnreadableLinesCarryNoId) {
  HelperSession session;
  for (const std::string line : {"nope", R"({"id":5,"op":"probe")", "[1,]", "01", "{\"id\":1}x",
                                 "   ", "\"\\ud800\"", "NaN"}) {
    SCOPED_TRACE(line);
    session.helper.writeLine(line);
    const json reply = session.helper.readJson();
    EXPECT_FALSE(reply.contains("id"));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"].get<std::string>().rfind("bad request: ", 0), 0u) << reply.dump();
  }
}

TEST(ProtocolTest, IdsAreWrittenAsIntegersAndStringsWithStandardEscapes) {
  HelperSession session;
  session.helper.writeLine(R"({"id":12.0,"op":"a\/b\u00e9\ud83d\ude00\n\"\t\u0001"})");
  const auto line = session.helper.readLine();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"id\":12,"), std::string::npos) << *line;
  EXPECT_NE(line->find(R"(unknown op a\/b)"
                       "\xC3\xA9\xF0\x9F\x98\x80"
                       R"(\n\"\t\u0001)"),
            std::string::npos)
      << *line;
  EXPECT_EQ(line->find(' '), line->find("unknown op") + 7) << "compact: the only space is the op's";
}

TEST(ProtocolTest, FramingBlankLinesCarriageReturnsAndTheLastUnterminatedLine) {
  HelperSession session;
  session.helper.write("\n\r\n\n{\"id\":1,\"op\":\"nope\"}\r\n{\"id\":2,\"op\":\"probe\"}");
  EXPECT_EQ(session.helper.readJson(), error(1, "unknown op nope"));
  session.helper.closeStdin();
  const json reply = session.helper.readJson();
  EXPECT_EQ(reply["id"], 2);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(session.helper.waitExit(), 0);
  EXPECT_EQ(session.helper.remainingOutput(), "");
  EXPECT_EQ(session.helper.stderrText(), "");
}

TEST(ProtocolTest, BadInputNeverStopsTheLoop) {
  HelperSession session;
  const std::string tenMegabytes(10 << 20, 'a');
  const std::string deep(100000, '[');
  struct Case {
    std::string name;
    std::string line;
    json expected;  // null: an unreadable-line reply
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 is read as U+FFFD", "{\"id\":1,\"op\":\"\xff\xc0\xaf\"}",
       error(1, "unknown op \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"raw NUL byte", std::string("{\"id\":2,\"op\":\"a\0b\"}", 19), nullptr},
      {"NUL escape", R"({"id":3,"op":"a\u0000b"})", error(3, std::string("unknown op a\0b", 14))},
      {"10 MB line", "{\"id\":4,\"op\":\"x\",\"pad\":\"" + tenMegabytes + "\"}",
       error(4, "unknown op x")},
      {"deep nesting", deep, nullptr},
      {"number beyond the float range", R"({"id":5,"op":1e400})", nullptr},
      {"tiny number becomes zero", R"({"id":1e-400,"op":"x"})", error(0, "unknown op x")},
      {"lone low surrogate", R"({"id":6,"op":"\udc00"})", nullptr},
      {"binary garbage", std::string("\x00\x01\x02\xfe\xff{[\"", 9), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session.helper.writeLine(c.line);
    const json reply = session.helper.readJson();
    if (c.expected.is_null()) {
      EXPECT_FALSE(reply.contains("id")) << reply.dump();
      EXPECT_EQ(reply["error"].get<std::string>().rfind("bad request: ", 0), 0u) << reply.dump();
    } else {
      EXPECT_EQ(reply, c.expected);
    }
  }
  EXPECT_TRUE(session.helper.noLineWithin(std::chrono::milliseconds(200)));
  EXPECT_EQ(session.helper.call({{"id", 99}, {"op", "probe"}})["ok"], true);
}

TEST(ProtocolTest, OverlongLineIsRefusedAndSkipped) {
  HelperSession session;
  // Written from a thread: the helper reads while we write.
  std::thread writer([&] {
    session.helper.write(std::string((64u << 20) + 10, 'x') + "{\"id\":1}\n");
    session.helper.writeLine(R"({"id":2,"op":"nope"})");
  });
  const json first = session.helper.readJson(std::chrono::seconds(30));
  writer.join();
  EXPECT_EQ(first, error("bad request: line longer than 67108864 bytes"));
  EXPECT_EQ(session.helper.readJson(), error(2, "unknown op nope"));
}

TEST(ProtocolTest, ABurstOfRequestsGetsOneReplyEach) {
  HelperSession session;
  const std::vector<std::string> ops = {"probe", "image_cached", "nope", "kill", "destroy", "exec"};
  std::string burst;
  constexpr int kRequests = 3000;
  for (int id = 0; id < kRequests; ++id) {
    burst += json{{"id", id},
                  {"op", ops[id % ops.size()]},
                  {"image", "a"},
                  {"sandbox", "s"},
                  {"target", id}}
                 .dump() +
             "\n";
  }
  std::thread writer([&] { session.helper.write(burst); });
  std::map<int, int> replies;
  for (int i = 0; i < kRequests; ++i) {
    const json reply = session.helper.readJson();
    if (reply.is_null()) break;
    ++replies[reply["id"].get<int>()];
  }
  writer.join();
  EXPECT_EQ(replies.size(), std::size_t{kRequests});
  for (const auto& [id, count] : replies) EXPECT_EQ(count, 1) << id;
  EXPECT_TRUE(session.helper.noLineWithin(std::chrono::milliseconds(200)));
}

TEST(ProtocolTest, RepliesComeInCompletionOrder) {
  LocalHttpServer server;
  server.route("/slow", {200, "kernel", std::chrono::milliseconds(3000)});
  HelperSession session;
  session.helper.send({{"id", 1},
                       {"op", "ensure_kernel"},
                       {"url", server.url("/slow")},
                       {"sha256", std::string(64, '0')}});
  session.helper.send({{"id", 2}, {"op", "probe"}});
  EXPECT_EQ(session.helper.readJson()["id"], 2);
  const json slow = session.helper.readJson();
  EXPECT_EQ(slow["id"], 1);
  EXPECT_EQ(slow["ok"], false);
}

TEST(ProtocolTest, ProbeReportsTheHost) {
  HelperSession session;
  utsname host{};
  ASSERT_EQ(::uname(&host), 0);
  const std::string machine = host.machine;
  const std::string arch = machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine;
  const json reply = session.helper.call({{"id", 1}, {"op", "probe"}});
  EXPECT_EQ(reply["arch"], arch);
  EXPECT_EQ(reply["virtualization"], boxhaven::LocalMachineBackend::isSupported());
  EXPECT_EQ(reply["kernel"], false);
  const std::string os = reply["os"];
  EXPECT_TRUE(std::string(host.release).starts_with(os)) << os << " vs " << host.release;
  EXPECT_EQ(std::count(os.begin(), os.end(), '.'), 2) << os;
  EXPECT_EQ(reply.size(), 6u) << reply.dump();

  std::filesystem::create_directories(session.kernel.parent_path());
  std::ofstream(session.kernel) << "k";
  EXPECT_EQ(session.helper.call({{"id", 2}, {"op", "probe"}})["kernel"], true);
}

TEST(ProtocolTest, ShutdownRepliesThenExits) {
  HelperSession session;
  session.helper.writeLine(R"({"id":5,"op":"shutdown","ignored":true})");
  EXPECT_EQ(session.helper.readLine(), R"({"id":5,"ok":true})");
  EXPECT_EQ(session.helper.waitExit(), 0);
  EXPECT_EQ(session.helper.remainingOutput(), "");
  EXPECT_EQ(session.helper.stderrText(), "");
}

TEST(ProtocolTest, QuickRequestsSentJustBeforeShutdownAreAnswered) {
  HelperSession session;
  std::string lines;
  for (int id = 1; id <= 50; ++id) lines += "{\"id\":" + std::to_string(id) + ",\"op\":\"nope\"}\n";
  lines += R"({"id":51,"op":"shutdown"})"
           "\n";
  session.helper.write(lines);
  std::set<int> ids;
  while (auto line = session.helper.readLine()) ids.insert(json::parse(*line)["id"].get<int>());
  EXPECT_EQ(ids.size(), 51u);
  EXPECT_EQ(session.helper.waitExit(), 0);
}

TEST(ProtocolTest, EndOfInputAnswersQuickRequestsAndDoesNotWaitForSlowOnes) {
  LocalHttpServer server;
  server.route("/slow", {200, "kernel", std::chrono::milliseconds(8000)});
  HelperSession session;
  session.helper.send({{"id", 1},
                       {"op", "ensure_kernel"},
                       {"url", server.url("/slow")},
                       {"sha256", std::string(64, '0')}});
  for (int id = 2; id <= 20; ++id) session.helper.send({{"id", id}, {"op", "image_cached"}});
  session.helper.closeStdin();
  const auto started = std::chrono::steady_clock::now();
  std::set<int> ids;
  while (auto line = session.helper.readLine(std::chrono::seconds(5))) {
    ids.insert(json::parse(*line)["id"].get<int>());
  }
  EXPECT_EQ(session.helper.waitExit(std::chrono::seconds(5)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(ids.size(), 19u);
  EXPECT_FALSE(ids.contains(1)) << "the download is cut off";
  EXPECT_EQ(session.helper.stderrText(), "");
}

TEST(ProtocolTest, ReadErrorOnStdinEndsLikeEndOfInput) {
  TempDir dir;
  HelperProcess helper(HelperProcess::Options{
      {"--root", (dir.path() / "r").string(), "--kernel", "k", "--initfs", "i"},
      {},
      dir.path().string()});  // a folder as stdin: read() fails with EISDIR
  EXPECT_EQ(helper.waitExit(), 0);
  EXPECT_EQ(helper.stderrText(), "corvex-sandbox-helper: stdin: Is a directory\n");
  EXPECT_EQ(helper.remainingOutput(), "");
}

TEST(ProtocolTest, StdoutGoneEndsTheHelper) {
  HelperSession session;
  session.helper.closeStdout();
  session.helper.send({{"id", 1}, {"op", "probe"}});
  EXPECT_EQ(session.helper.waitExit(), 0);
  EXPECT_EQ(session.helper.stderrText(), "corvex-sandbox-helper: stdout: Broken pipe\n");
}

}  // namespace
}  // namespace corvex::e2e
