#include "fakes/afc/sim_services.h"

#include <string>
#include <utility>
#include <vector>

namespace tovrax::fakes {

namespace {

// Replaces every "{key}" in the text.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    std::string mark = "{" + key + "}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// One line of header JSON, then the body JSON (here spread over several lines, as the device
// writes it): process, exception with codes and termination, application-specific information,
// two threads, the crashed thread's registers, and the loaded images.
}  // namespace

std::string sampleIps(const std::string& app, const std::string& exception, const std::string& signal) {
  std::string xs;
  for (int i = 0; i < 29; i++) xs += std::string(i ? "," : "") + "{\"value\":" + std::to_string(i * 4096 + i) + "}";
  const std::string header =
      R"j({"app_name":"{app}","timestamp":"2024-05-02 09:00:00.00 +0000","app_version":"2.1","slice_uuid":)j"
      R"j("11111111-2222-3333-4444-555555555555","build_version":"210","platform":2,"bundleID":"com.example.{app}",)j"
      R"j("share_with_app_devs":0,"is_first_party":0,"bug_type":"309","os_version":"iPhone OS 16.4.1 (20E252)",)j"
      R"j("roots_installed":0,"name":"{app}","incident_id":"6E4A1B2C-0000-4000-8000-000000000001"})j";
  const std::string body =
      R"j({"uptime":4200,"procRole":"Foreground","version":2,"userID":501,"deployVersion":210,)j"
      R"j("modelCode":"iPhone14,2","coalitionID":612,"osVersion":{"isEmbedded":true,"train":"iPhone OS 16.4.1",)j"
      R"j("releaseType":"User","build":"20E252"},"captureTime":"2024-05-02 09:00:00.0000 +0000",)j"
      R"j("incident":"6E4A1B2C-0000-4000-8000-000000000001","pid":412,"cpuType":"ARM-64",)j"
      R"j("procLaunch":"2024-05-02 08:55:12.0000 +0000","procName":"{app}",)j"
      R"j("procPath":"/private/var/containers/Bundle/Application/0A1B2C3D/{app}.app/{app}",)j"
      "\n"
      R"j("bundleInfo":{"CFBundleShortVersionString":"2.1","CFBundleVersion":"210",)j"
      R"j("CFBundleIdentifier":"com.example.{app}"},"parentProc":"launchd","parentPid":1,)j"
      R"j("coalitionName":"com.example.{app}","crashReporterKey":"c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00",)j"
      R"j("isCorpse":1,"basebandVersion":"2.55.00",)j"
      R"j("exception":{"codes":"0x0000000000000000, 0x0000000000000000","rawCodes":[0,0],"type":"{exception}",)j"
      R"j("signal":"{signal}"},"termination":{"flags":0,"code":6,"namespace":"SIGNAL","indicator":"Abort trap: 6",)j"
      R"j("byProc":"{app}","byPid":412},"asi":{"libsystem_c.dylib":["abort() called"]},"faultingThread":0,)j"
      "\n"
      R"j("threads":[{"triggered":true,"id":1001,"threadState":{"x":[{xs}],"flavor":"ARM_THREAD_STATE64",)j"
      R"j("lr":{"value":4294983700},"cpsr":{"value":1073741824},"fp":{"value":6171895456},"sp":{"value":6171895424},)j"
      R"j("esr":{"value":1442840704,"description":" Address size fault"},"pc":{"value":7800004360,)j"
      R"j("matchesCrashFrame":1},"far":{"value":0}},"queue":"com.apple.main-thread","frames":[)j"
      R"j({"imageOffset":4360,"symbol":"__pthread_kill","symbolLocation":8,"imageIndex":1},)j"
      R"j({"imageOffset":16404,"symbol":"main","symbolLocation":12,"imageIndex":0,"sourceFile":"main.swift",)j"
      R"j("sourceLine":12},{"imageOffset":9000,"imageIndex":0}]},)j"
      R"j({"id":1002,"name":"com.example.worker","frames":[{"imageOffset":3140,"symbol":"mach_msg2_trap",)j"
      R"j("symbolLocation":8,"imageIndex":1}]}],)j"
      "\n"
      R"j("usedImages":[{"source":"P","arch":"arm64","base":4294967296,"size":65536,)j"
      R"j("uuid":"11111111-2222-3333-4444-555555555555","name":"{app}",)j"
      R"j("path":"/private/var/containers/Bundle/Application/0A1B2C3D/{app}.app/{app}"},)j"
      R"j({"source":"P","arch":"arm64e","base":7800000000,"size":233472,"uuid":"aaaabbbb-cccc-dddd-eeee-ffff00001111",)j"
      R"j("name":"libsystem_kernel.dylib","path":"/usr/lib/system/libsystem_kernel.dylib"}],)j"
      R"j("legacyInfo":{"threadTriggered":{"queue":"com.apple.main-thread"}}})j";
  return fill(header + "\n" + body + "\n", {{"app", app}, {"exception", exception}, {"signal", signal}, {"xs", xs}});
}


std::shared_ptr<MemoryAfcFs> sampleMediaTree() {
  auto fs = std::make_shared<MemoryAfcFs>();
  fs->setNow(1714723200000000000);  // 2024-05-03 08:00 UTC, so the pages show real dates
  std::string jpeg = "\xff\xd8\xff\xe0";
  jpeg += std::string(2048, '\x11');
  jpeg += "\xff\xd9";
  fs->addFile("/DCIM/100APPLE/IMG_0001.JPG", jpeg);
  fs->addFile("/DCIM/100APPLE/IMG_0002.JPG", jpeg);
  fs->addFile("/Downloads/readme.txt", "Files on the simulated device.\n");
  fs->addDir("/Books");
  fs->addDir("/Recordings");
  fs->addDir("/iTunes_Control/iTunes");
  fs->addDir("/PublicStaging");
  // The lock file that backups take; it must exist (it is opened read-write, not created).
  fs->addFile("/com.apple.itunes.lock_sync", "");
  fs->addLink("/Photos", "DCIM");
  // A link to a file beside it, and one whose target leaves its folder (and the area).
  fs->addLink("/Downloads/latest.txt", "readme.txt");
  fs->addLink("/Downloads/outside", "../../../etc/passwd");
  return fs;
}

std::shared_ptr<MemoryAfcFs> sampleCrashReportTree() {
  auto fs = std::make_shared<MemoryAfcFs>();
  fs->setNow(1714640400000000000);  // 2024-05-02 09:00 UTC
  fs->addFile("/MyApp-2024-05-02-090000.ips", sampleIps("MyApp", "EXC_CRASH", "SIGABRT"));
  fs->addFile("/Weather-2024-05-01-101010.ips", sampleIps("Weather", "EXC_BAD_ACCESS", "SIGSEGV"));
  fs->addFile("/JetsamEvent-2024-05-01-120000.ips",
              "{\"bug_type\":\"298\",\"timestamp\":\"2024-05-01 12:00:00.00 +0000\"}\n{\"largestProcess\":\"Safari\"}\n");
  fs->addFile("/Old-2024-04-01-000000.ips.synced", "synced copy");
  fs->addFile("/Retired/MyApp-2024-03-01-080000.ips", sampleIps("MyApp", "EXC_CRASH", "SIGKILL"));
  fs->addLink("/system_logs", "/private/var/logs");
  // A relative link to a report stays listed and is read through its target.
  fs->addLink("/MyApp-last.ips", "MyApp-2024-05-02-090000.ips");
  // A "-latest" name whose target is gone: reading it takes the newest ".log" of the same prefix.
  fs->addLink("/ResetCounter-latest.log", "ResetCounter-current.log");
  fs->addFile("/ResetCounter-2024-05-01-080000.log", "reset counter: older\n");
  fs->setTimes("/ResetCounter-2024-05-01-080000.log", 1714550400000000000, 1714550400000000000);
  fs->addFile("/ResetCounter-2024-05-02-080000.log", "reset counter: newest\n");
  fs->setTimes("/ResetCounter-2024-05-02-080000.log", 1714636800000000000, 1714636800000000000);
  // Listed, but the device will neither hand it out nor delete it.
  fs->addFile("/Secure-2024-05-01-070000.ips", "{}\n{}\n");
  fs->deny("/Secure-2024-05-01-070000.ips");
  // Not the device's JSON form: shown as it is.
  fs->addFile("/Broken-2024-05-01-060000.ips", "not a report header\n{\"pid\":1}\n");
  return fs;
}

SimFileServices addFileServices(FakeDevice& device, const std::string& mediaFolder) {
  SimFileServices s;
  if (mediaFolder.empty()) s.media = sampleMediaTree();
  else s.media = std::make_shared<DiskAfcFs>(mediaFolder, device.info().productType);
  s.crashReports = sampleCrashReportTree();
  device.addService(std::string(afc::kServiceName), afcServiceHandler(s.media));
  device.addService(std::string(afc::kCrashReportServiceName), afcServiceHandler(s.crashReports));
  return s;
}

}  // namespace tovrax::fakes
