// The file services of a simulated device, with sample contents, for the device simulator and
// end-to-end runs: the media area ("com.apple.afc") and the crash-report area
// ("com.apple.crashreportcopymobile").
#pragma once

#include <memory>
#include <string>

#include "fakes/afc/fake_afc.h"
#include "fakes/device/fake_device.h"

namespace tovrax::fakes {

struct SimFileServices {
  std::shared_ptr<AfcFs> media;
  std::shared_ptr<AfcFs> crashReports;
};

// Registers both services on the device. With a host folder, the media area serves that folder
// (on disk, read and written in place); otherwise an in-memory tree with sample files.
SimFileServices addFileServices(FakeDevice& device, const std::string& mediaFolder = "");

// The sample trees.
std::shared_ptr<MemoryAfcFs> sampleMediaTree();
std::shared_ptr<MemoryAfcFs> sampleCrashReportTree();
// A crash report in the device's JSON form, as the sample tree holds them.
std::string sampleIps(const std::string& app, const std::string& exception, const std::string& signal);

}  // namespace tovrax::fakes
