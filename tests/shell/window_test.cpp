// Parts of the window that work without a display: dropped files and links.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(Window, OnlyWebLinksAreOpened) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "--help",
                          "https://exa mple.com", "http://x\n.com", ""})
    EXPECT_FALSE(openUrl(url)) << url;
}

}  // namespace
}  // namespace tovrax::shell
