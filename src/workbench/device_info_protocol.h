// Words of the device that the device details read: MobileGestalt questions, I/O registry entry
// names and properties, and the battery entry's keys.
#pragma once

#include <string_view>

namespace tovrax::workbench::devinfo {

// Lockdown value asked for alone when the full answer lacks it.
inline constexpr std::string_view kRefetchLockdownKey = "SerialNumber";
inline constexpr std::string_view kKeyProductType = "ProductType";
inline constexpr std::string_view kKeySerialNumber = "SerialNumber";
inline constexpr std::string_view kKeyBoardSerial = "MLBSerialNumber";
inline constexpr std::string_view kKeyRegionInfo = "RegionInfo";

// MobileGestalt questions and the result keys they are stored under.
struct GestaltQuestion {
  std::string_view question;
  std::string_view resultKey;
};
inline constexpr GestaltQuestion kGestaltQuestions[5] = {
    {"DiskUsage", "DiskUsage"},
    {"raw-panel-serial-number", "DisplayPanelID"},
    {"marketing-name", "Marketing-name"},
    {"main-screen-width", "Main-screen-width"},
    {"main-screen-height", "Main-screen-height"},
};

// Every I/O registry answer carries the entry's properties under this key.
inline constexpr std::string_view kIORegistry = "IORegistry";

// Camera modules: entries "AppleH<n>CamIn", n = 8..19.
inline constexpr const char* kCameraEntryFormat = "AppleH%dCamIn";
inline constexpr int kCameraFirst = 8, kCameraLast = 19;
inline constexpr std::string_view kBackCameraSerial = "BackCameraModuleSerialNumString";
inline constexpr std::string_view kFrontCameraSerial = "FrontCameraModuleSerialNumString";

// The display panel's serial text.
inline constexpr std::string_view kPanelEntries[3] = {"AppleCLCD2", "AppleCLCD", "disp0"};
inline constexpr std::string_view kPanelProperty = "RawPanelSerialNumber";
inline constexpr std::string_view kPanelResultKey = "DisplayPanelSerial";

// Storage chip: entries, the sub-dictionary and the values read.
inline constexpr std::string_view kStorageEntries[3] = {"AppleANS3NVMeController", "AppleANS2NVMeController",
                                                        "AppleANS2Controller"};
inline constexpr std::string_view kStorageSub = "Controller Characteristics";
inline constexpr std::string_view kStorageVendor = "vendor";        // sub-dictionary
inline constexpr std::string_view kStorageMarketing = "marketing-name";  // sub-dictionary
inline constexpr std::string_view kStorageModel = "Model Number";  // entry properties
inline constexpr std::string_view kNandMarketingKey = "marketingName";

// Root entry "*": four properties.
inline constexpr std::string_view kRootRegulatory = "regulatory-model-number";
inline constexpr std::string_view kRootModel = "model-number";
inline constexpr std::string_view kRootSerial = "serial-number";
inline constexpr std::string_view kRootRegion = "region-info";

// Battery: the I/O registry class, its adapter dictionary and the nested battery data.
inline constexpr std::string_view kBatteryClass = "IOPMPowerSource";
inline constexpr std::string_view kBatteryWrapper = "Diagnostics";
inline constexpr std::string_view kAdapterDetails = "AdapterDetails";
inline constexpr std::string_view kBatteryData = "BatteryData";
inline constexpr std::string_view kBatteryDataDesign = "DesignCapacity";
inline constexpr std::string_view kBatteryDataNominal = "NominalChargeCapacity";
inline constexpr std::string_view kBatteryRawMax = "AppleRawMaxCapacity";
inline constexpr std::string_view kBatteryDataHealth = "MaximumCapacityPercent";

// Lockdown integers too large for the page's numbers, as decimal texts by their keys.
inline constexpr std::string_view kExactIntegersKey = "ExactIntegers";
// The tunnel's service map in the details.
inline constexpr std::string_view kServicesKey = "Services";
// DeviceInfoMore's network entry.
inline constexpr std::string_view kNetworkKey = "NetworkInformation";

}  // namespace tovrax::workbench::devinfo
