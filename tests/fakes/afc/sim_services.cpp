#include "fakes/afc/sim_services.h"

namespace tovrax::fakes {

namespace {

// One line of header JSON, then the body JSON, as the device writes its reports.
std::string sampleIps(const std::string& app, const std::string& exception, const std::string& signal) {
  return "{\"app_name\":\"" + app + "\",\"timestamp\":\"2024-05-02 09:00:00.00 +0000\",\"bug_type\":\"309\","
         "\"os_version\":\"iPhone OS 16.4.1 (20E252)\",\"name\":\"" + app + "\",\"incident_id\":"
         "\"6E4A1B2C-0000-4000-8000-000000000001\"}\n"
         "{\"procName\":\"" + app + "\",\"procPath\":\"/private/var/containers/Bundle/Application/"
         "0A1B2C3D/" + app + ".app/" + app + "\",\"pid\":412,\"cpuType\":\"ARM-64\",\"captureTime\":"
         "\"2024-05-02 09:00:00.0000 +0000\",\"exception\":{\"type\":\"" + exception + "\",\"signal\":\"" +
         signal + "\"},\"faultingThread\":0,\"threads\":[{\"triggered\":true,\"queue\":"
         "\"com.apple.main-thread\",\"frames\":[{\"imageOffset\":16384,\"symbol\":\"main\",\"imageIndex\":0}]}],"
         "\"usedImages\":[{\"base\":4294967296,\"size\":65536,\"arch\":\"arm64\",\"uuid\":"
         "\"11111111-2222-3333-4444-555555555555\",\"name\":\"" + app + "\",\"path\":\"/private/var/"
         "containers/Bundle/Application/0A1B2C3D/" + app + ".app/" + app + "\"}]}\n";
}

}  // namespace

std::shared_ptr<MemoryAfcFs> sampleMediaTree() {
  auto fs = std::make_shared<MemoryAfcFs>();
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
  return fs;
}

std::shared_ptr<MemoryAfcFs> sampleCrashReportTree() {
  auto fs = std::make_shared<MemoryAfcFs>();
  fs->addFile("/MyApp-2024-05-02-090000.ips", sampleIps("MyApp", "EXC_CRASH", "SIGABRT"));
  fs->addFile("/Weather-2024-05-01-101010.ips", sampleIps("Weather", "EXC_BAD_ACCESS", "SIGSEGV"));
  fs->addFile("/JetsamEvent-2024-05-01-120000.ips",
              "{\"bug_type\":\"298\",\"timestamp\":\"2024-05-01 12:00:00.00 +0000\"}\n{\"largestProcess\":\"Safari\"}\n");
  fs->addFile("/Old-2024-04-01-000000.ips.synced", "synced copy");
  fs->addFile("/Retired/MyApp-2024-03-01-080000.ips", sampleIps("MyApp", "EXC_CRASH", "SIGKILL"));
  fs->addLink("/system_logs", "/private/var/logs");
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
