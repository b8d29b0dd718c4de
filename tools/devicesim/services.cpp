#include "tools/devicesim/services.h"

#include "fakes/afc/sim_services.h"
#include "fakes/backup/sim_backup.h"
#include "fakes/dtx/fake_dtx.h"
#include "fakes/images/sim_images.h"
#include "fakes/powerlog/powerlog_gen.h"
#include "fakes/services/sim_services.h"
#include "fakes/tunnel/tunnel_peer.h"

namespace tovrax::devicesim {

// One line per service: each function registers its handler on the device with
// device.addService(name, handler, options) (see fakes/device/fake_device.h).
SimulatedServices registerServices(fakes::FakeDevice& device) {
  // Every device backs up the same sample phone: build it once and give each its own copy, so start-up
  // with several devices does not write the sample databases several times over.
  static const sampletree::Phone samplePhone = sampletree::buildPhone();
  auto files = fakes::addFileServices(device);  // file service and crash-report area, with sample trees
  auto dtx = fakes::addDevToolsServices(device);  // developer-tools server (DTX)
  auto apps = fakes::addDeviceServices(device);  // apps and icons, diagnostics, syslog, notifications, installer, profiles, ...
  fakes::addPowerLogMover(device, files.crashReports);  // the mover places fresh power logs in the crash-report area
  auto images = fakes::addImageMounterService(device);  // image mounter: developer and personalized images
  fakes::addTunnelService(device);   // packet tunnel with discovery and two services (version 17 and later)
  fakes::addBackupService(device, files.media, apps, samplePhone);  // backups of the sample phone
  return {apps, dtx, images};
}

}  // namespace tovrax::devicesim
