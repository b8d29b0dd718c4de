// Parts of the window that work without a display: dropped files and links.
#include <gtest/gtest.h>

#include <jsc/jsc.h>
#include <sys/resource.h>

#include <filesystem>
#include <barrier>
#include <fstream>
#include <thread>

#include "shell/page_script.h"
#include "shell/window.h"

namespace tovrax::shell {
namespace {

namespace fs = std::filesystem;

struct RecordingPage : Page {
  void runScript(const std::string& s) override { scripts.push_back(s); }
  std::vector<std::string> scripts;
};

TEST(Window, DroppedFilesAreReportedWithTheirPathsAndMayBeLoaded) {
  char tmpl[] = "/tmp/tovrax-drop-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path file = dir / "record.json";
  std::ofstream(file) << "{}";

  MethodRegistry reg;
  ShellLogger logger;
  Bridge bridge(reg, logger);
  auto page = std::make_shared<RecordingPage>();
  bridge.attach(page);
  FileAccessPolicy policy([] { return std::string("/nonexistent-data-dir"); });
  AssetServer assets({}, nullptr, policy);
  ProgramWindow window(bridge, logger, assets, policy);

  EXPECT_EQ(assets.serve(file.string()).status, 400);
  window.filesDropped(10, 20, {file.string()});
  EXPECT_EQ(assets.serve(file.string()).status, 200);
  ASSERT_EQ(page->scripts.size(), 1u);
  auto call = parseScript(page->scripts[0]);
  ASSERT_TRUE(call);
  EXPECT_EQ(Json::parse(call->payload), (Json{{"name", kFileDropEvent}, {"data", {10, 20, {file.string()}}}}));
  fs::remove_all(dir);
}

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The window's bridge copied a posted text twice, whole, before it looked at its size: a text over
// the limit is now refused from its length, its call answered, and a text within it arrives.
TEST(Window, APostedMessageIsMeasuredBeforeItIsCopied) {
  MethodRegistry reg;
  ShellLogger logger;
  Bridge bridge(reg, logger);
  logger.setReplySender([&](const std::string& id, const std::string& s) { bridge.sendToCaller(id, s); });
  auto page = std::make_shared<RecordingPage>();
  bridge.attach(page);
  JSCContext* context = jsc_context_new();
  // 96 MiB of text, made whole in the script engine before anything is measured.
  JSCValue* big = jsc_context_evaluate(context, R"(
      var s = 'c{"id":1,"args":["' + 'x'.repeat(96 * 1024 * 1024) + '"],"callbackID":"1-5"}'; s.indexOf('y'); s)", -1);
  long before = maxRssKiB();
  postScriptMessage(bridge, page, big, size_t(64) << 20);
  EXPECT_LT(maxRssKiB() - before, 24 * 1024) << "KiB more at the peak: the text was copied";
  ASSERT_EQ(page->scripts.size(), 1u);
  auto reply = parseScript(page->scripts[0]);
  ASSERT_TRUE(reply);
  Json answer = Json::parse(reply->payload);
  EXPECT_EQ(answer.value("callbackid", ""), "1-5");
  EXPECT_NE(answer.value("error", "").find("larger than the largest"), std::string::npos) << answer.dump();
  // Within the limit it reaches the bridge whole (an unknown method: answered as such).
  JSCValue* small = jsc_value_new_string(context, R"(c{"id":99999,"args":[],"callbackID":"1-6"})");
  postScriptMessage(bridge, page, small, size_t(64) << 20);
  bridge.waitIdle();
  ASSERT_EQ(page->scripts.size(), 2u);
  answer = Json::parse(parseScript(page->scripts[1])->payload);
  EXPECT_EQ(answer.value("callbackid", ""), "1-6");
  EXPECT_NE(answer.value("error", "").find("unknown method id 99999"), std::string::npos) << answer.dump();
  g_object_unref(small);
  g_object_unref(big);
  g_object_unref(context);
}

// The app service sets the title from the bridge's workers, two at once when the page switches the
// language and re-sends it: a title growing past its room was freed twice.
TEST(Window, TheTitleMayBeSetFromSeveralThreadsAtOnce) {
  MethodRegistry reg;
  ShellLogger logger;
  Bridge bridge(reg, logger);
  FileAccessPolicy policy([] { return std::string("/nonexistent-data-dir"); });
  AssetServer assets({}, nullptr, policy);
  constexpr int kSetters = 8;
  for (int round = 0; round < 300; ++round) {
    ProgramWindow window(bridge, logger, assets, policy);
    std::barrier start(kSetters);
    std::vector<std::thread> setters;
    for (int t = 0; t < kSetters; ++t)
      setters.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each longer title outgrows the last one's buffer, which the assignment frees.
        for (size_t n = 16; n <= 8192; n *= 2) window.setTitle(std::string(n + t, char('a' + t)));
      });
    for (auto& s : setters) s.join();
  }
}

TEST(Window, OnlyWebLinksAreOpened) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "--help",
                          "https://exa mple.com", "http://x\n.com", ""})
    EXPECT_FALSE(openUrl(url)) << url;
}

}  // namespace
}  // namespace tovrax::shell
