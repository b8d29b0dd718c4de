#include "tables/names.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "tables/internal.h"

namespace tovrax::tables {
namespace {

TextMap<DisplayName> gAppNames;
TextMap<DisplayName> gProcessNames;
TextMap<DisplayName> gProcessNames2;
TextMap<bool> gNanoNames;
std::vector<AppNamePrefix> gPrefixes;
std::unique_ptr<re2::RE2> gCleanPattern;

struct NameRow {
  const char* key;
  const char* zh;
  const char* en;
};

// System apps by the last part of their bundle identifier, lower case.
const NameRow kAppNames[] = {
    {"ibooks", "图书", "Books"},
    {"music", "音乐", "Music"},
    {"maps", "地图", "Maps"},
    {"weather", "天气", "Weather"},
    {"camera", "相机", "Camera"},
    {"fitness", "健身", "Fitness"},
    {"health", "健康", "Health"},
    {"findmy", "查找", "Find My"},
    {"stocks", "股市", "Stocks"},
    {"tips", "提示", "Tips"},
    {"home", "家庭", "Home"},
    {"bridge", "Watch", "Watch"},
    {"journal", "手记", "Journal"},
    {"invites", "邀请", "Invites"},
    {"videos", "视频", "Videos"},
    {"appstore", "App Store", "App Store"},
    {"mobilesafari", "Safari浏览器", "Safari"},
    {"mobileslideshow", "照片", "Photos"},
    {"preferences", "设置", "Settings"},
    {"reminders", "提醒事项", "Reminders"},
    {"mobileaddressbook", "通讯录", "Contacts"},
    {"mobilenotes", "备忘录", "Notes"},
    {"passwords", "密码", "Passwords"},
    {"mobilephone", "电话", "Phone"},
    {"mobilesms", "信息", "Messages"},
    {"translate", "翻译", "Translate"},
    {"mobilecal", "日历", "Calendar"},
    {"documentsapp", "文件", "Files"},
    {"mobilemail", "邮件", "Mail"},
    {"mobiletimer", "时钟", "Clock"},
    {"calculator", "计算器", "Calculator"},
    {"voicememos", "语音备忘录", "Voice Memos"},
    {"podcasts", "播客", "Podcasts"},
    {"tv", "TV", "TV"},
    {"facetime", "FaceTime通话", "FaceTime"},
    {"shortcuts", "快捷指令", "Shortcuts"},
    {"freeform", "无边记", "Freeform"},
    {"compass", "指南针", "Compass"},
    {"measure", "测距仪", "Measure"},
    {"magnifier", "放大器", "Magnifier"},
    {"gamecenter", "Game Center", "Game Center"},
    {"passbook", "钱包", "Wallet"},
    {"news", "新闻", "News"},
};

// Background processes and services, by process name (lower case).
const NameRow kProcessNames[] = {
    {"siri", "Siri", "Siri"},
    {"webapp", "网页应用", "Web App"},
    {"chronod", "小组件", "Widgets"},
    {"kbd", "键盘", "Keyboard"},
    {"posterboard", "锁屏", "Lock Screen"},
    {"logd", "系统日志", "System Log"},
    {"lsd", "应用注册服务", "Launch Services"},
    {"trustd", "证书信任", "Certificate Trust"},
    {"timed", "时间同步", "Time Sync"},
    {"powerd", "电源管理", "Power Management"},
    {"aned", "神经网络引擎", "Neural Engine"},
    {"dasd", "后台任务调度", "Background Tasks"},
    {"kernel_task", "内核", "Kernel"},
    {"biomed", "行为数据", "Biome"},
    {"searchd", "搜索", "Search"},
    {"triald", "系统试验", "Trial"},
    {"assetsd", "照片资源", "Photo Assets"},
    {"assistantd", "Siri", "Siri"},
    {"mdnsresponder", "Bonjour", "Bonjour"},
    {"mdnsresponderhelper", "Bonjour", "Bonjour"},
    {"wifid", "无线局域网", "Wi-Fi"},
    {"misd", "互联网共享", "Internet Sharing"},
    {"hotspot", "个人热点", "Personal Hotspot"},
    {"apsd", "推送通知", "Push Notifications"},
    {"imagent", "信息服务", "Messages Agent"},
    {"geod", "地理服务", "Geo Services"},
    {"cloudd", "iCloud同步", "iCloud Sync"},
    {"akd", "Apple账户", "Apple Account"},
    {"passd", "钱包", "Wallet"},
    {"tipsd", "提示", "Tips"},
    {"airplayxpchelper", "隔空播放", "AirPlay"},
    {"healthd", "健康", "Health"},
    {"dmd", "设备管理", "Device Management"},
    {"afcd", "文件传输", "File Transfer"},
    {"biometrickitd", "面容ID", "Face ID"},
    {"fitcore", "健身", "Fitness"},
    {"asd", "安全服务", "Security Service"},
    {"bcmwlan", "无线网卡", "Wi-Fi Chip"},
    {"bootpd", "DHCP服务", "DHCP Server"},
    {"dhcp6d", "DHCPv6服务", "DHCPv6 Server"},
    {"configd", "系统配置", "System Configuration"},
    {"gpsd", "GPS定位", "GPS"},
    {"homed", "家庭", "Home"},
    {"idcredd", "身份证件", "ID Credentials"},
    {"inputui", "输入界面", "Input UI"},
    {"linkd", "网络链路", "Network Link"},
    {"lskdd", "安全密钥", "Secure Key"},
    {"lskdp7d", "安全密钥", "Secure Key"},
    {"mlhostd", "机器学习", "Machine Learning"},
    {"musicd", "音乐", "Music"},
    {"nearbyd", "附近互动", "Nearby Interaction"},
    {"notifyd", "系统通知", "Notifications"},
    {"ptpd", "照片传输", "Photo Transfer"},
    {"shazamd", "Shazam", "Shazam"},
    {"swcd", "网站关联", "Shared Web Credentials"},
    {"tccd", "隐私权限", "Privacy Permissions"},
    {"sharingd", "隔空投送", "AirDrop"},
    {"springboard", "主屏幕", "Home Screen"},
    {"backboardd", "显示与输入", "BackBoard"},
    {"mediaserverd", "媒体服务", "Media Server"},
    {"locationd", "定位服务", "Location Services"},
    {"bluetoothd", "蓝牙", "Bluetooth"},
    {"commcenter", "蜂窝网络", "Cellular"},
    {"nsurlsessiond", "后台下载", "Background Downloads"},
    {"itunesstored", "iTunes Store", "iTunes Store"},
    {"appstored", "App Store", "App Store"},
    {"installd", "应用安装", "App Installation"},
    {"lockdownd", "设备连接", "Device Connection"},
    {"mobileassetd", "系统资源下载", "Mobile Assets"},
    {"softwareupdateservicesd", "软件更新", "Software Update"},
    {"photoanalysisd", "照片分析", "Photo Analysis"},
    {"mediaanalysisd", "媒体分析", "Media Analysis"},
    {"suggestd", "Siri建议", "Siri Suggestions"},
    {"routined", "常去地点", "Significant Locations"},
    {"contactsd", "通讯录", "Contacts"},
    {"calaccessd", "日历", "Calendar"},
    {"identityservicesd", "身份服务", "Identity Services"},
    {"callservicesd", "通话服务", "Call Services"},
    {"mediaremoted", "媒体控制", "Media Remote"},
    {"thermalmonitord", "温度监控", "Thermal Monitor"},
    {"watchdogd", "看门狗", "Watchdog"},
    {"symptomsd", "网络诊断", "Network Diagnostics"},
    {"securityd", "安全", "Security"},
    {"accountsd", "账户", "Accounts"},
    {"cfprefsd", "偏好设置", "Preferences"},
    {"runningboardd", "进程管理", "RunningBoard"},
    {"launchd", "启动管理", "launchd"},
    {"syslogd", "系统日志", "System Log"},
    {"reportcrash", "崩溃报告", "Crash Reporter"},
    {"analyticsd", "分析", "Analytics"},
    {"diagnosticd", "诊断", "Diagnostics"},
    {"spindump", "性能采样", "Spindump"},
    {"findmydeviced", "查找", "Find My"},
    {"searchpartyd", "查找网络", "Find My Network"},
    {"fmfd", "查找朋友", "Find My Friends"},
    {"nfcd", "NFC", "NFC"},
    {"seserviced", "安全元件", "Secure Element"},
    {"mobileactivationd", "设备激活", "Activation"},
    {"deleted", "存储清理", "Storage Cleanup"},
    {"fseventsd", "文件事件", "File Events"},
    {"filecoordinationd", "文件协调", "File Coordination"},
    {"fileproviderd", "文件提供程序", "File Provider"},
    {"corespeechd", "语音识别", "Speech Recognition"},
    {"translationd", "翻译", "Translate"},
    {"replayd", "屏幕录制", "Screen Recording"},
    {"avconferenced", "FaceTime通话", "FaceTime"},
    {"rapportd", "设备互联", "Device Rapport"},
    {"carkitd", "CarPlay", "CarPlay"},
    {"nanoregistryd", "手表配对", "Watch Pairing"},
    {"cloudphotod", "iCloud照片", "iCloud Photos"},
    {"familycircled", "家人共享", "Family Sharing"},
    {"gamecontrollerd", "游戏控制器", "Game Controllers"},
    {"wirelessproxd", "无线近场", "Wireless Proximity"},
    {"nesessionmanager", "VPN会话", "VPN Session"},
    {"networkd", "网络", "Networking"},
    {"navd", "导航", "Navigation"},
    {"weatherd", "天气", "Weather"},
    {"newsd", "新闻", "News"},
    {"stocksd", "股市", "Stocks"},
    {"mediaplaybackd", "媒体播放", "Media Playback"},
    {"audiomxd", "音频", "Audio"},
    {"coreduetd", "使用情况分析", "Usage Analysis"},
    {"duetexpertd", "智能建议", "Proactive Suggestions"},
    {"spotlightknowledged", "聚焦知识", "Spotlight Knowledge"},
    {"screentimeagent", "屏幕使用时间", "Screen Time"},
    {"audioaccessoryd", "音频配件", "Audio Accessories"},
    {"coreauthd", "身份验证", "Authentication"},
    {"installcoordinationd", "安装协调", "Install Coordination"},
    {"mediaparserd", "媒体解析", "Media Parser"},
    {"awdd", "无线诊断", "Wireless Diagnostics"},
    {"aggregated", "统计汇总", "Aggregate Statistics"},
    {"ptpcamerad", "相机传输", "Camera Transfer"},
    {"profiled", "描述文件", "Profiles"},
    {"itunescloudd", "iTunes云服务", "iTunes Cloud"},
    {"storekitd", "App内购买", "In-App Purchase"},
    {"askpermissiond", "询问购买", "Ask to Buy"},
    {"dataaccessd", "账户同步", "Account Sync"},
    {"nsurlstoraged", "网络缓存", "URL Storage"},
    {"networkserviceproxy", "网络代理", "Network Proxy"},
    {"nehelper", "网络扩展", "Network Extension"},
    {"neagent", "VPN代理", "VPN Agent"},
    {"wirelessradiomanagerd", "无线电管理", "Wireless Radio Manager"},
    {"vmd", "语音留言", "Voicemail"},
    {"imtransferagent", "信息附件传输", "Messages Transfer"},
    {"imdpersistenceagent", "信息存储", "Messages Storage"},
    {"perfpowerservices", "电量统计", "Power Logging"},
    {"usermanagerd", "用户管理", "User Manager"},
    {"mobilestoragemounter", "磁盘映像挂载", "Disk Image Mounter"},
    {"amfid", "代码签名验证", "Code Signing"},
    {"pasted", "剪贴板", "Pasteboard"},
};

// A second table of process names; an entry of the first table wins over one here.
const NameRow kProcessNames2[] = {
    {"mail", "邮件", "Mail"},
    {"maild", "邮件", "Mail"},
    {"atc", "同步服务", "Sync Service"},
    {"backupd", "备份", "Backup"},
    {"bird", "iCloud云盘", "iCloud Drive"},
    {"budd", "设置助理", "Setup Assistant"},
    {"heard", "听力", "Hearing"},
    {"authkit", "账户认证", "Authentication"},
    {"parsecd", "Siri建议", "Siri Suggestions"},
    {"gamed", "Game Center", "Game Center"},
    {"willowd", "家庭", "Home"},
    {"sbd", "iCloud钥匙串", "iCloud Keychain"},
    {"memoji", "拟我表情", "Memoji"},
    {"iap2d", "配件连接", "Accessories"},
    {"iapd", "配件连接", "Accessories"},
    {"remindd", "提醒事项", "Reminders"},
    {"tzd", "时区", "Time Zone"},
    {"keybagd", "数据保护", "Data Protection"},
    {"remoted", "远程服务", "Remote Service"},
    {"seputil", "安全隔区", "Secure Enclave"},
    {"siriactionsd", "Siri", "Siri"},
    {"donotdisturbd", "专注模式", "Focus"},
    {"wifianalyticsd", "无线局域网", "Wi-Fi"},
    {"wifip2pd", "Wi-Fi", "Wi-Fi"},
    {"useractivityd", "接力", "Handoff"},
    {"voicememod", "语音备忘录", "Voice Memos"},
    {"cameracaptured", "相机", "Camera"},
    {"contextstored", "情境数据", "Context Store"},
    {"knowledgeconstructiond", "知识图谱", "Knowledge Graph"},
    {"proactiveeventtrackerd", "智能建议", "Proactive Suggestions"},
    {"healthrecordsd", "健康记录", "Health Records"},
    {"nanotimekitcompaniond", "表盘", "Watch Faces"},
    {"wcd", "手表通信", "Watch Connectivity"},
    {"ctkd", "智能卡", "Smart Card"},
    {"containermanagerd", "容器管理", "Container Manager"},
    {"storebookkeeperd", "播放进度同步", "Store Bookkeeper"},
    {"medialibraryd", "媒体资料库", "Media Library"},
    {"amsaccountsd", "媒体账户", "Media Accounts"},
    {"adprivacyd", "广告隐私", "Ad Privacy"},
    {"appleaccountd", "Apple账户", "Apple Account"},
    {"backupagent2", "备份", "Backup"},
    {"sirittsd", "Siri", "Siri"},
    {"mobiletimerd", "时钟", "Clock"},
    {"usernotificationsd", "通知", "Notifications"},
    {"assistivetouchd", "辅助触控", "AssistiveTouch"},
    {"fitnesscoachingd", "健身指导", "Fitness Coaching"},
    {"matterd", "Matter配件", "Matter Accessories"},
    {"threadradiod", "Thread网络", "Thread Network"},
    {"coreidvd", "身份验证", "ID Verification"},
    {"financed", "钱包交易", "Wallet Transactions"},
    {"exchangesyncd", "Exchange同步", "Exchange Sync"},
    {"bookassetd", "图书", "Books"},
    {"bookdatastored", "图书", "Books"},
    {"videosubscriptionsd", "视频订阅", "Video Subscriptions"},
    {"watchlistd", "TV", "TV"},
};

// Prefixes of normalised names, tried in order when no table knows a name.
const AppNamePrefix kPrefixes[] = {
    {"webkit.", "网页内容", "Web Content"},
    {"mobilesafari", "Safari浏览器", "Safari"},
    {"safari", "Safari浏览器", "Safari"},
    {"mobilesms", "信息", "Messages"},
    {"mobilephone", "电话", "Phone"},
    {"mobilemail", "邮件", "Mail"},
    {"mobileslideshow", "照片", "Photos"},
    {"camera", "相机", "Camera"},
    {"siri.", "Siri", "Siri"},
    {"ambient", "待机显示", "StandBy"},
    {"springboard", "主屏幕", "Home Screen"},
    {"preferences", "设置", "Settings"},
    {"findmy", "查找", "Find My"},
    {"health", "健康", "Health"},
    {"fitness", "健身", "Fitness"},
    {"maps", "地图", "Maps"},
    {"music", "音乐", "Music"},
    {"facetime", "FaceTime通话", "FaceTime"},
    {"icloud", "iCloud", "iCloud"},
    {"passbook", "钱包", "Wallet"},
    {"nano", "Apple Watch", "Apple Watch"},
};

TextMap<DisplayName> toMap(std::span<const NameRow> rows, size_t hint) {
  TextMap<DisplayName> m;
  m.reserve(hint);
  for (const auto& r : rows) m.emplace(r.key, DisplayName{r.zh, r.en});
  return m;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const TextMap<DisplayName>& appDisplayNames() { return gAppNames; }
const TextMap<DisplayName>& processDisplayNames() { return gProcessNames; }
const TextMap<DisplayName>& processDisplayNames2() { return gProcessNames2; }
const TextMap<bool>& nanoNames() { return gNanoNames; }
const std::vector<AppNamePrefix>& appNamePrefixes() { return gPrefixes; }
const re2::RE2& appNameCleanPattern() { return detail::requirePattern(gCleanPattern, "appNameCleanPattern"); }

std::string normalizeAppName(std::string_view name) {
  std::string s(trimSpace(name));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (std::string_view(s).starts_with(appNameVendorPrefix)) s.erase(0, appNameVendorPrefix.size());
  re2::RE2::GlobalReplace(&s, appNameCleanPattern(), "");
  return s;
}

std::string processDisplayName(std::string_view name, bool english) {
  std::string key = normalizeAppName(name);
  if (const auto* n = find(gProcessNames, key)) return n->pick(english);
  if (const auto* n = find(gProcessNames2, key)) return n->pick(english);
  return {};
}

std::string appDisplayName(std::string_view name, bool english) {
  if (const auto* n = find(gAppNames, normalizeAppName(name))) return n->pick(english);
  return {};
}

std::string prefixDisplayName(std::string_view name, bool english, bool systemStyleName) {
  std::string key = normalizeAppName(name);
  for (const auto& p : gPrefixes) {
    if (!std::string_view(key).starts_with(p.prefix)) continue;
    if (find(gNanoNames, p.prefix) && !systemStyleName) continue;
    return p.name(english);
  }
  return {};
}

namespace detail {

Status buildNameTables() {
  // Blanks inside a name carry no meaning ("Find My" is "findmy").
  TRY(compilePattern(gCleanPattern, "appNameCleanPattern", R"re(\s+)re"));
  gAppNames = toMap(kAppNames, 43);
  gProcessNames = toMap(kProcessNames, 314);
  gPrefixes.assign(std::begin(kPrefixes), std::end(kPrefixes));
  gProcessNames2 = toMap(kProcessNames2, 227);
  gNanoNames = {{"nano", true}, {"watch", true}};
  return ok();
}

}  // namespace detail
}  // namespace tovrax::tables
