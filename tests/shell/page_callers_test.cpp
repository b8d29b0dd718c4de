// Every bound method has a caller on the page: a method that no control reaches is a feature the
// user cannot use. The page calls a method through its generated stub, `<pageObject>.<Method>(`,
// so a method counts as called when some page source outside the generated stubs names
// `.<Method>`. The exempt ones are the program's own business or are reached another way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "shell/real_registry.h"

namespace tovrax::shell {
namespace {
namespace fs = std::filesystem;

const std::map<std::string, std::string> kExempt = {
    {"MergeDB", "the page never merges databases"},
    {"SetFlagClose", "the page stops listeners with ListenerFlagClose"},
    {"GetFlagClose", "the page stops listeners with ListenerFlagClose"},
    {"GetScreenshotFlagClose", "the page stops listeners with ListenerFlagClose"},
    {"SetScreenshotFlagClose", "the page stops listeners with ListenerFlagClose"},
    {"StartGPUMonitorListener", "started through StartListeners"},
    {"StartNetworkMonitorListener", "started through StartListeners"},
    {"StartEnergyListener", "started through StartListeners"},
    {"StartCoreProfileSessionListener", "started through StartListeners"},
    {"ExportUnbackExcel", "called by the backend's export dispatch (ExportUnbackData)"},
    {"ExportUnbackNotes", "called by the backend's export dispatch (ExportUnbackData)"},
    {"ExportUnbackSMSHtml", "called by the backend's export dispatch (ExportUnbackData)"},
    {"ExportUnbackWeChatContacts", "called by the backend's export dispatch (ExportUnbackData)"},
    {"ExportUnbackWeChatMessages", "called by the backend's export dispatch (ExportUnbackData)"},
    {"ExportUnbackWhatsAppMessages", "called by the backend's export dispatch (ExportUnbackData)"},
};

std::string methodOf(const std::string& qualified) {
  size_t dot = qualified.rfind('.');
  return dot == std::string::npos ? qualified : qualified.substr(dot + 1);
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the text names `.method` as a whole word.
bool names(const std::string& text, const std::string& method) {
  std::string needle = "." + method;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    size_t end = at + needle.size();
    if (end >= text.size() || !isWordChar(text[end])) return true;
  }
  return false;
}

std::string pageSources(const fs::path& src) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const fs::path& p = e.path();
    if (p.lexically_relative(src).begin()->string() == "generated") continue;
    if (p.extension() != ".ts" && p.extension() != ".vue") continue;
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str();
    all += '\n';
  }
  return all;
}

TEST(PageCallers, EveryBoundMethodHasACallerOnThePage) {
  const char* root = std::getenv("TOVRAX_SOURCE_DIR");
  if (!root) GTEST_SKIP() << "TOVRAX_SOURCE_DIR is not set";
  fs::path src = fs::path(root) / "frontend" / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  std::string page = pageSources(src);
  ASSERT_FALSE(page.empty());
  std::set<std::string> bound;
  const MethodRegistry reg = realRegistry();
  for (const auto& m : reg.methods()) {
    std::string name = methodOf(m.name);
    bound.insert(name);
    if (kExempt.contains(name)) continue;
    EXPECT_TRUE(names(page, name)) << m.name << " is bound, but nothing in frontend/src calls it";
  }
  // An exemption for a method that is gone, or that the page calls after all, is stale.
  for (const auto& [name, why] : kExempt) {
    EXPECT_TRUE(bound.contains(name)) << name << " is exempt but not bound";
    EXPECT_FALSE(names(page, name)) << name << " is exempt (" << why << ") but the page calls it";
  }
}

TEST(PageCallers, NamesMatchWholeMethodNamesOnly) {
  EXPECT_TRUE(names("await backup.CancelActiveBackup()", "CancelActiveBackup"));
  EXPECT_TRUE(names("x.LogEvent\n", "LogEvent"));
  EXPECT_FALSE(names("await backup.CancelActiveBackupLater()", "CancelActiveBackup"));
  EXPECT_FALSE(names("CancelActiveBackup()", "CancelActiveBackup"));
}

}  // namespace
}  // namespace tovrax::shell
