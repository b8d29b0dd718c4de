/*
 * Plays the device side of a set of iOS services for tests, on one SimServiceState that the
 * handlers share through a shared_ptr. addDeviceServices puts it together: it takes or builds the
 * state, connects the process table to the app list, then registers one handler per service name.
 * A handler runs once per connection; most read a plist request, answer it and loop until a read
 * or a send fails, then close the stream. Because the state is shared, an app installed over the
 * streaming service shows up in the next browse or lookup. The mutable lists, counters and
 * settings in it are used under its mutex mu, while info is read without it.
 */
#include "fakes/services/sim_services.h"

#include <zlib.h>

#include <algorithm>
#include <thread>

#include "device/framing.h"
#include "services/amfi_protocol.h"
#include "services/crash_mover_protocol.h"
#include "services/diagnostics_protocol.h"
#include "services/installation_proxy_protocol.h"
#include "services/location_legacy_protocol.h"
#include "services/notification_protocol.h"
#include "services/profiles_protocol.h"
#include "services/springboard_protocol.h"
#include "services/streaming_installer_protocol.h"
#include "services/syslog_protocol.h"

namespace tovrax::fakes {

using plist::Value;
using plist::ValuePtr;

namespace {

// Appends one PNG chunk: big-endian length, four-letter type, data, CRC-32. The type must have at
// least four characters, since exactly four are read from it. Empty data is valid and gives a
// length of 0, as IEND needs.
void pngChunk(ByteWriter& w, const char* type, ByteView data) {
  w.be32(static_cast<uint32_t>(data.size()));
  // Taken after the length field, because the length counts the data alone while the CRC covers
  // type and data but not the length.
  size_t start = w.size();
  w.str(std::string_view(type, 4));
  w.bytes(data);
  uLong crc = crc32(0L, w.data().data() + start, static_cast<uInt>(w.size() - start));
  w.be32(static_cast<uint32_t>(crc));
}

// atoi stops at the first character that is not a digit, so "16.4" gives 16 and "17.0.1" gives 17.
// Text without a leading number gives 0, which counts as an old system below.
int majorVersion(const std::string& v) { return std::atoi(v.c_str()); }

ValuePtr stringArray(const std::vector<std::string>& xs) {
  std::vector<ValuePtr> items;
  for (const auto& x : xs) items.push_back(Value::string(x));
  return Value::array(std::move(items));
}

// Sends until the write fails; false when it did.
bool send(Stream& s, const ValuePtr& v) { return static_cast<bool>(PlistFramer::EncodeTree(s, v)); }

}  // namespace

// Builds a complete single-colour PNG: signature, IHDR, one IDAT with the compressed rows, and an
// empty IEND. Callers use it so that each sample app can have an icon of its own colour without
// image files.
Bytes makePng(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  ByteWriter w;
  // The length is given explicitly so that the literal's closing NUL stays out of the signature.
  w.bytes(ByteView(reinterpret_cast<const uint8_t*>("\x89PNG\r\n\x1a\n"), 8));
  ByteWriter ihdr;
  ihdr.be32(width).be32(height).u8(8).u8(2).u8(0).u8(0).u8(0);  // 8-bit RGB
  pngChunk(w, "IHDR", ihdr.view());
  // Rows before compression: one filter byte, then three bytes per pixel. An 8 by 8 image takes 8
  // * (1 + 8 * 3) = 200 bytes.
  Bytes raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (uint32_t x = 0; x < width; ++x) raw.insert(raw.end(), {r, g, b});
  }
  // compressBound gives the largest size the output can take. compress then overwrites len with
  // the size really used, and the resize cuts the buffer to it, so no padding ends up in the
  // chunk.
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(len);
  compress(z.data(), &len, raw.data(), static_cast<uLong>(raw.size()));
  z.resize(len);
  pngChunk(w, "IDAT", z);
  pngChunk(w, "IEND", {});
  return w.take();
}

// Any type other than "System" gets the container path. A user app named "Notes Plus" gives
// "/private/var/containers/Bundle/Application/Notes Plus.app". The launch resolver uses this
// function too, so a launched app and its browse entry agree on the path.
std::string SimServiceState::appPath(const SimApp& a) {
  return (a.type == "System" ? "/Applications/" : "/private/var/containers/Bundle/Application/") + a.name + ".app";
}

// The image is built on the first call and kept; initialisation of a function-local static is
// thread-safe, so connections may call this at the same time. Each caller gets a copy of its own.
Bytes genericIconPng() {
  static const Bytes png = makePng(8, 8, 0xC8, 0xC8, 0xCC);
  return png;
}

// Describes one app the way browse and lookup return it. It takes no lock: both callers already
// hold mu while they walk the app list. A nullptr value marks a property this app does not have,
// such as a missing display name or the signer of a system app.
ValuePtr SimServiceState::appDict(const SimApp& a) const {
  std::string path = appPath(a);
  return Value::dict({
      {"CFBundleIdentifier", a.bundleId},
      {"CFBundleName", a.name},
      {"CFBundleDisplayName", a.displayName.empty() ? nullptr : Value::string(a.displayName)},
      {"CFBundleExecutable", a.name},
      {"CFBundleVersion", a.version},
      {"CFBundleShortVersionString", a.shortVersion},
      {"ApplicationType", a.type},
      {"Path", path},
      {"Container", !a.container.empty() ? Value::string(a.container)
                    : a.type == "User"    ? Value::string("/private/var/mobile/Containers/Data/Application/" + a.name)
                                          : nullptr},
      {"GroupContainers", a.groupContainers.empty() ? nullptr : [&] {
         // Keys and values are built as two parallel lists, so the same index in both must belong
         // to the same group.
         std::vector<std::string> keys;
         std::vector<ValuePtr> values;
         for (const auto& [k, v] : a.groupContainers) {
           keys.push_back(k);
           values.push_back(Value::string(v));
         }
         return Value::dict(std::move(keys), std::move(values));
       }()},
      {"ApplicationSINF", a.sinf.empty() ? nullptr : Value::data(a.sinf)},
      {"iTunesMetadata", a.metadata.empty() ? nullptr : Value::data(a.metadata)},
      {"DynamicDiskUsage", a.diskUsage},
      {"MinimumOSVersion", "15.0"},
      {"UIDeviceFamily", Value::array({1, 2})},
      {"UIFileSharingEnabled", a.fileSharing},
      {"CFBundleSupportedPlatforms", Value::array({"iPhoneOS"})},
      {"Entitlements", Value::dict({{"application-identifier", "ABCDE12345." + a.bundleId},
                                    {"get-task-allow", a.debuggable}})},
      {"SignerIdentity", a.type == "User" ? Value::string("Apple iPhone OS Application Signing") : nullptr},
  });
}

std::shared_ptr<SimServiceState> sampleServiceState(const FakeDeviceInfo& info) {
  auto st = std::make_shared<SimServiceState>();
  st->info = info;
  st->apps = {
      {"com.example.notes", "Notes Plus", "Notes+", "412", "3.2.1", "User", 48'000'000, true, false,
       makePng(8, 8, 0xF5, 0xC2, 0x42)},
      {"com.example.weather", "Weather Now", "", "77", "1.4", "User", 12'500'000, false, false,
       makePng(8, 8, 0x3A, 0x8E, 0xE6)},
      // No icon of its own: the device answers with its generic one.
      {"com.example.devtool", "DevTool", "Dev Tool", "1", "0.9", "User", 3'000'000, true, true, {}},
      {"com.apple.mobilesafari", "MobileSafari", "Safari", "8616.1", "16.4", "System", 0, false, false,
       makePng(8, 8, 0x1E, 0x90, 0xFF)},
      {"com.apple.Preferences", "Preferences", "Settings", "1", "16.4", "System", 0, false, false,
       makePng(8, 8, 0x8E, 0x8E, 0x93)},
  };
  // The two entries differ in version (1 and 3) and in whether removal is disallowed, so a listing
  // shows both values of that flag.
  st->profiles = {
      {"com.example.wifi", "Office Wi-Fi", "Joins the office network", "9B1E6C1A-3F0A-4C8E-9E0C-0C1F2A3B4C5D", 1,
       false, {}},
      {"com.example.mdm", "Device Management", "Managed by Example Corp", "1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5", 3,
       true, {}},
  };
  // Spaces separate the fields of a log line, so a name such as "Test Phone" has to become
  // "Test-Phone" to remain one field. syslogService does the same for the lines it makes up.
  std::string host = info.name;
  std::replace(host.begin(), host.end(), ' ', '-');
  // The last four lines vary how process ids are written: "pid=512, ppid=380", a parent of 0, and
  // "pid: 702; ppid: 640" with colons and a semicolon. Process 640 is itself started one line
  // before it appears as a parent.
  st->syslogLines = {
      "Dec 31 09:00:00 " + host + " kernel[0] <Notice>: AppleBCMWLAN: joined network",
      "Dec 31 09:00:01 " + host + " SpringBoard(FrontBoard)[58] <Notice>: [app<com.example.notes>] launched",
      "Dec 31 09:00:02 " + host + " locationd[72] <Error>: no GPS fix yet",
      "Dec 31 09:00:03 " + host + " backboardd[66] <Notice>: brightness changed to 0.62",
      "Dec 31 09:00:04 " + host + " runningboardd[34] <Notice>: mini program started pid=512, ppid=380",
      "Dec 31 09:00:05 " + host + " runningboardd[34] <Notice>: mini program helper pid=513, ppid=0",
      "Dec 31 09:00:06 " + host + " runningboardd[34] <Notice>: mini program started pid=640, ppid=380",
      "Dec 31 09:00:07 " + host + " launchd[1] <Notice>: extension spawned pid: 702; ppid: 640",
  };
  return st;
}

// Answers Browse, Lookup and Uninstall, with any number of requests on one connection. Browse
// sends pages and then a separate Complete message, Lookup sends result and Complete in one
// message, and Uninstall changes the shared app list. An unknown command gets an error and the
// connection stays open.
ServiceHandler installProxyService(std::shared_ptr<SimServiceState> st) {
  namespace ip = instproxy;
  // The handler holds its own shared_ptr copy, so the state lives as long as the handler does,
  // even if the test drops its reference.
  return [st](StreamPtr s) {
    for (;;) {
      auto req = PlistFramer::DecodeMap(*s);
      if (!req) break;
      std::string cmd = (*req)->getString(ip::kKeyCommand);
      auto options = (*req)->get(ip::kKeyClientOptions);
      if (cmd == ip::kCommandBrowse) {
        // Without options or an application type the filter is empty, which selects the same apps
        // as "Any": all of them.
        std::string type = options ? options->getString(ip::kOptApplicationType) : "";
        std::vector<ValuePtr> list;
        {
          // The dictionaries are built under the lock and sent after it is released, so a host
          // that reads slowly does not hold up the other services.
          std::lock_guard lock(st->mu);
          for (const auto& a : st->apps)
            if (type.empty() || type == "Any" || a.type == type) list.push_back(st->appDict(a));
        }
        // At least 1, because a page of 0 would never advance the loop below. Five apps with a
        // page size of 2 go out at indexes 0, 2 and 4 with amounts 2, 2 and 1. An empty list sends
        // no page, only the Complete message.
        size_t page = std::max<size_t>(1, st->browsePageSize);
        bool okay = true;
        for (size_t i = 0; i < list.size() && okay; i += page) {
          std::vector<ValuePtr> part(list.begin() + static_cast<ptrdiff_t>(i),
                                     list.begin() + static_cast<ptrdiff_t>(std::min(list.size(), i + page)));
          // Read before part is moved into the array, so that the amount does not depend on when
          // the move happens.
          size_t n = part.size();
          okay = send(*s, Value::dict({{"Status", "BrowsingApplications"},
                                       {ip::kKeyCurrentIndex, i},
                                       {ip::kKeyCurrentAmount, n},
                                       {"Total", list.size()},
                                       {ip::kKeyCurrentList, Value::array(std::move(part))}}));
        }
        if (!okay || !send(*s, Value::dict({{ip::kKeyStatus, ip::kStatusComplete}}))) break;
      } else if (cmd == ip::kCommandLookup) {
        auto ids = options ? options->get(ip::kOptBundleIDs) : nullptr;
        std::vector<std::string> keys;
        std::vector<ValuePtr> values;
        {
          std::lock_guard lock(st->mu);
          for (const auto& a : st->apps) {
            // Without a list of ids every app is wanted. With one, only exact string matches are
            // returned: ids that match no app are simply missing from the result, and an empty
            // list gives an empty result.
            bool wanted = !ids;
            if (ids)
              for (const auto& id : ids->items())
                if (id->isString() && id->str() == a.bundleId) wanted = true;
            if (wanted) {
              keys.push_back(a.bundleId);
              values.push_back(st->appDict(a));
            }
          }
        }
        if (!send(*s, Value::dict({{ip::kKeyLookupResult, Value::dict(std::move(keys), std::move(values))},
                                   {ip::kKeyStatus, ip::kStatusComplete}})))
          break;
      } else if (cmd == ip::kCommandUninstall) {
        std::string id = (*req)->getString(ip::kKeyApplicationIdentifier);
        bool found = false;
        {
          std::lock_guard lock(st->mu);
          auto it = std::find_if(st->apps.begin(), st->apps.end(), [&](const SimApp& a) { return a.bundleId == id; });
          // Only apps of type "User" can be removed. A system app is left in place and gets the
          // same error as an unknown identifier.
          if (it != st->apps.end() && it->type == "User") {
            st->apps.erase(it);
            found = true;
          }
        }
        if (!found) {
          if (!send(*s, Value::dict({{ip::kKeyError, "APIInternalError"},
                                     {"ErrorDescription", "No app with identifier " + id}})))
            break;
          // A refused uninstall ends this request but not the session; the host can send the next
          // command on the same connection.
          continue;
        }
        // The app is already gone from the list at this point, so a failed progress message
        // changes nothing. The send of the final status decides whether the connection goes on.
        for (int pct : {50, 90})
          (void)send(*s, Value::dict({{"PercentComplete", pct}, {ip::kKeyStatus, "RemovingApplication"}}));
        if (!send(*s, Value::dict({{ip::kKeyStatus, ip::kStatusComplete}}))) break;
      } else {
        if (!send(*s, Value::dict({{ip::kKeyError, "UnknownCommand"}}))) break;
      }
    }
    (void)s->close();
  };
}

// Serves icons as PNG data. Any other command is answered with an empty dictionary, so a host that
// waits for a reply does not hang.
ServiceHandler springboardService(std::shared_ptr<SimServiceState> st) {
  namespace sb = springboard;
  return [st](StreamPtr s) {
    for (;;) {
      auto req = PlistFramer::DecodeMap(*s);
      if (!req) break;
      if ((*req)->getString(sb::kKeyCommand) != sb::kCommandGetIconPNGData) {
        if (!send(*s, Value::emptyDict())) break;
        continue;
      }
      std::string id = (*req)->getString(sb::kKeyBundleId);
      Bytes icon;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(st->mu);
        // Counted before the app is looked up, so requests for unknown identifiers are counted as
        // well. A test can read from this how often an icon was really fetched.
        ++st->iconRequests[id];
        delay = st->iconDelay;
        for (const auto& a : st->apps)
          if (a.bundleId == id) icon = a.icon;
      }
      // The delay was copied under the lock and is slept without it, so a slow icon holds up this
      // connection alone.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      // The device answers an unknown app, and one without an icon, with its generic image.
      if (icon.empty()) icon = genericIconPng();
      if (!send(*s, Value::dict({{sb::kKeyPngData, icon}}))) break;
    }
    (void)s->close();
  };
}

namespace {

// Copies exactly the characters of the view, embedded NULs included. Callers that need a trailing
// NUL pass a std::string built with an explicit length, since one built from the bare literal
// would stop at the first NUL.
Bytes textBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The named I/O registry entries a device answers (its root, a camera, the panel, the storage
// controller); other names are unknown to it.
ValuePtr namedRegistryEntry(const SimServiceState& st, const std::string& name) {
  // Names are compared exactly. The text properties are data with their closing NUL bytes as part
  // of the value: "CH/A" is sent as 6 bytes, four letters and two NULs, so a reader has to strip
  // them.
  if (name == diagnostics::kEntryNameAll)
    return Value::dict({{"model", st.info.productType},
                        {"serial-number", Value::data(textBytes(st.info.serialNumber + std::string(1, '\0')))},
                        {"region-info", Value::data(textBytes(std::string("CH/A\0\0", 6)))},
                        {"regulatory-model-number", Value::data(textBytes(std::string("A2639\0", 6)))},
                        {"model-number", Value::data(textBytes(std::string("MLTE3\0", 6)))},
                        {"device-colors", Value::array({1, 2})}});
  if (name == "AppleH13CamIn")
    return Value::dict({{"BackCameraModuleSerialNumString", Value::data(textBytes(std::string("DN81234F1AB2C3D\0", 16)))},
                        {"FrontCameraModuleSerialNumString", Value::data(textBytes(std::string("F0W1453G7HJ8K9L\0", 16)))}});
  if (name == "AppleCLCD2")
    return Value::dict({{"RawPanelSerialNumber", "G9N1305X2Y3Z4+A1B2C3D4E5"}});
  if (name == "AppleANS3NVMeController")
    return Value::dict({{"Model Number", "APPLE SSD AP0256Q"},
                        {"Controller Characteristics",
                         Value::dict({{"vendor", "KIOXIA"}, {"marketing-name", Value::data(textBytes("BiCS5 TLC 256GB"))}})}});
  // diagnosticsService turns this null into a reply with the status "Failure".
  return nullptr;
}

}  // namespace

// Adds fixed lockdown values to the device, all through put and so all in the same domain. Several
// of them describe one fact in more than one place; those have to be changed together.
void addLockdownDetails(FakeDevice& device) {
  auto put = [&](const char* key, ValuePtr v) { device.setValue("", key, std::move(v)); };
  // One two-byte value, used for both SIMGID1 and SIMGID2 below.
  auto gid = Value::data(Bytes{0xFF, 0xFF});
  // Identity and state
  put("ActivationState", Value::string("Activated"));
  put("PasswordProtected", Value::boolean(true));
  put("HostAttached", Value::boolean(true));
  put("TrustedHostAttached", Value::boolean(true));
  put("DeviceClass", Value::string("iPhone"));
  // Model number and region match the "MLTE3" and "CH/A" that namedRegistryEntry gives for the
  // registry root, where they are data with trailing NULs instead of strings.
  put("ModelNumber", Value::string("MLTE3"));
  put("RegionInfo", Value::string("CH/A"));
  // Time: the clock as the device read it when the simulator started
  put("TimeZone", Value::string("Asia/Shanghai"));
  // Whole milliseconds divided by 1000.0 keep the fraction: 1700000000123 ms becomes
  // 1700000000.123 s. The value is computed once here and does not advance afterwards.
  put("TimeIntervalSince1970", Value::real(double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch()).count()) / 1000.0));
  put("Uses24HourClock", Value::boolean(true));
  // Hardware
  put("HardwarePlatform", Value::string("t8110"));
  put("HardwareModel", Value::string("D63AP"));
  put("CPUArchitecture", Value::string("arm64e"));
  put("BoardId", Value::integer(14));
  put("ChipID", Value::integer(0x8110));
  // Above 2^53, where a double no longer holds every integer.
  put("DieID", Value::unsignedInteger(0x00F1E2D3C4B5A697ULL));
  put("MLBSerialNumber", Value::string("F3X1234567890ABCD"));
  put("FirmwareVersion", Value::string("iBoot-8422.100.650"));
  put("HasSiDP", Value::boolean(true));
  // The entries are data, not strings. The explicit length of 10 keeps the NUL after the nine
  // characters of "No errors", while the first two values have no NUL and the last is raw bytes.
  put("NonVolatileRAM", Value::dict({{"auto-boot", Value::data(textBytes("true"))},
                                     {"backlight-level", Value::data(textBytes("1527"))},
                                     {"usbcfwflasherResult", Value::data(textBytes(std::string("No errors\0", 10)))},
                                     {"fm-spstatus", Value::data(Bytes{0x00, 0x9C, 0x1F, 0xE2})}}));
  // Network
  put("WiFiAddress", Value::string("a4:c3:37:12:34:56"));
  put("BluetoothAddress", Value::string("a4:c3:37:12:34:57"));
  put("EthernetAddress", Value::string("a4:c3:37:12:34:58"));
  put("WirelessBoardSerialNumber", Value::string("C7H21350A1B2"));
  // Cellular and SIM: a physical SIM in slot one and an eSIM in slot two
  put("TelephonyCapability", Value::boolean(true));
  put("PhoneNumber", Value::string("+86 138 0013 8000"));
  put("PhoneNumber2", Value::string("+86 139 0013 9000"));
  put("InternationalMobileEquipmentIdentity", Value::string("356789104123456"));
  put("InternationalMobileEquipmentIdentity2", Value::string("356789104987654"));
  put("SIMStatus", Value::string("kCTSIMSupportSIMStatusReady"));
  put("SIMTrayStatus", Value::string("kCTSIMSupportSIMTrayInsertedSIM"));
  put("IntegratedCircuitCardIdentity", Value::string("89860012345678901234"));
  put("MobileSubscriberCountryCode", Value::string("460"));
  put("MobileSubscriberNetworkCode", Value::string("00"));
  put("SIM1IsEmbedded", Value::boolean(false));
  put("SIM2IsEmbedded", Value::boolean(true));
  // One entry, for slot one only. Its card identity, MCC and MNC repeat the
  // IntegratedCircuitCardIdentity, country code and network code set above, so a change to the SIM
  // has to be made in both places.
  put("CarrierBundleInfoArray",
      Value::array({Value::dict({{"CFBundleIdentifier", "com.apple.China_cn"},
                                 {"CFBundleVersion", "51.0"},
                                 {"IntegratedCircuitCardIdentity", "89860012345678901234"},
                                 {"MCC", "460"},
                                 {"MNC", "00"},
                                 {"SIMGID1", gid},
                                 {"SIMGID2", gid},
                                 {"Slot", "kOne"}})}));
  // Baseband
  put("BasebandStatus", Value::string("BBInfoAvailable"));
  put("kCTPostponementStatus", Value::string("Activated"));
  put("kCTPostponementInfoPRIVersion", Value::string("0.1.183"));
  put("BasebandVersion", Value::string("2.52.01"));
  put("BasebandActivationTicketVersion", Value::string("V2"));
  put("BasebandCertId", Value::integer(524245983));
  put("BasebandChipID", Value::integer(1769697));
  put("BasebandMasterKeyHash", Value::string("8CB784FEFCE310AAC36067DC0C059854D074FAA0CC20D4ACB2BBBF3594F39544"));
  put("BasebandRegionSKU", Value::data(Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  put("BasebandSerialNumber", Value::data(Bytes{0x4E, 0x3A, 0x1C, 0x02}));
}

// Handles registry queries, MobileGestalt queries, power actions and Goodbye. Most branches only
// fill in reply, which is sent at the bottom of the loop; the power actions and Goodbye send their
// own answer because something has to follow it.
ServiceHandler diagnosticsService(std::shared_ptr<SimServiceState> st) {
  namespace dr = diagnostics;
  return [st](StreamPtr s) {
    for (;;) {
      auto req = PlistFramer::DecodeMap(*s);
      if (!req) break;
      std::string word = (*req)->getString(dr::kKeyRequest);
      ValuePtr reply;
      if (word == dr::kRequestIORegistry) {
        std::string cls = (*req)->getString(dr::kKeyEntryClass);
        std::string name = (*req)->getString(dr::kKeyEntryName);
        ValuePtr reg;
        // The class is checked before the name, so a request with one of these battery classes
        // gets the battery whatever entry name it also carries.
        if (cls == dr::kClassBattery || cls == "AppleSmartBattery" || cls == "AppleARMPMUCharger") {
          // The figures fit together: AbsoluteCapacity 2566 is 87 percent of NominalChargeCapacity
          // 2950 (2566.5, cut off), in line with CurrentCapacity 87. Keep that relation when
          // changing one of them.
          reg = Value::dict({{"BatteryInstalled", true},
                             {"CurrentCapacity", 87},
                             {"MaxCapacity", 100},
                             {"DesignCapacity", 3227},
                             {"AppleRawMaxCapacity", 2905},
                             {"NominalChargeCapacity", 2950},
                             {"CycleCount", 412},
                             {"Temperature", 2960},
                             {"Voltage", 4012},
                             {"AbsoluteCapacity", 2566},
                             {"BootVoltage", 3925},
                             {"InstantAmperage", 1480},
                             {"IsCharging", true},
                             {"ExternalConnected", true},
                             {"FullyCharged", false},
                             {"AdapterDetails", Value::dict({{"Watts", 20},
                                                             {"Voltage", 9000},
                                                             {"Current", 2220},
                                                             {"Description", "pd charger"},
                                                             {"IsWireless", false}})},
                             {"Serial", "F5D1234ABCDQ"}});
        } else if (!name.empty()) {
          // Reads st->info without the lock, as the MobileGestalt branch does, so info must not
          // change while connections are being served.
          reg = namedRegistryEntry(*st, name);
        }
        // A class or name that matched nothing, or a request with neither, leaves reg null and
        // gets "Failure". The connection stays open.
        reply = reg ? Value::dict({{dr::kKeyStatus, dr::kStatusSuccess},
                                   {dr::kKeyDiagnostics, Value::dict({{"IORegistry", reg}})}})
                    : Value::dict({{dr::kKeyStatus, "Failure"}});
      } else if (word == dr::kRequestMobileGestalt) {
        // From major version 17 on the request itself still succeeds, but the inner dictionary
        // holds only the deprecated status and no values. "16.4" takes the other branch, "17.0"
        // this one.
        if (majorVersion(st->info.productVersion) >= 17) {
          reply = Value::dict({{dr::kKeyStatus, dr::kStatusSuccess},
                               {dr::kKeyDiagnostics,
                                Value::dict({{dr::kKeyMobileGestalt, Value::dict({{dr::kKeyStatus, dr::kGestaltDeprecated}})}})}});
        } else {
          const auto& i = st->info;
          auto known = Value::dict({{"ProductType", i.productType},
                                    {"ProductVersion", i.productVersion},
                                    {"BuildVersion", i.buildVersion},
                                    {"SerialNumber", i.serialNumber},
                                    {"UniqueDeviceID", i.udid},
                                    {"UserAssignedDeviceName", i.name},
                                    {"ModelNumber", "MLPF3"},
                                    {"RegionInfo", "LL/A"},
                                    {"DeviceColor", "1"},
                                    {"DeviceEnclosureColor", "1"},
                                    {"CPUArchitecture", "arm64e"},
                                    {"raw-panel-serial-number", "G9N1305X2Y3Z4+A1B2C3D4E5"},
                                    {"BatteryCurrentCapacity", 87},
                                    {"BatteryIsCharging", false},
                                    {"DiskUsage", Value::dict({{"TotalDiskCapacity", 128'000'000'000ULL},
                                                               {"TotalDataAvailable", 41'200'000'000ULL},
                                                               {"AmountDataAvailable", 41'200'000'000ULL}})}});
          // The inner dictionary starts with a status of its own, followed by the requested keys
          // that are known. Unknown keys and items that are not strings are left out without an
          // error, and a request without a key list gets the status alone.
          std::vector<std::string> keys{std::string(dr::kKeyStatus)};
          std::vector<ValuePtr> values{Value::string(std::string(dr::kStatusSuccess))};
          if (auto want = (*req)->get(dr::kKeyMobileGestaltKeys))
            for (const auto& k : want->items())
              if (k->isString())
                if (auto v = known->get(k->str())) {
                  keys.push_back(k->str());
                  values.push_back(v);
                }
          reply = Value::dict({{dr::kKeyStatus, dr::kStatusSuccess},
                               {dr::kKeyDiagnostics,
                                Value::dict({{dr::kKeyMobileGestalt, Value::dict(std::move(keys), std::move(values))}})}});
        }
      } else if (word == dr::kActionRestart || word == dr::kActionShutdown || word == dr::kActionSleep) {
        // The callback is copied under the lock and called after it is released, so it may use the
        // shared state itself without a deadlock.
        std::function<void(const std::string&)> after;
        {
          std::lock_guard lock(st->mu);
          st->actions.push_back(word);
          after = st->onAction;
        }
        // The device answers before it acts on the request.
        if (!send(*s, Value::dict({{dr::kKeyStatus, dr::kStatusSuccess}}))) break;
        // Runs only if the answer was sent; after a failed send the loop has already ended. The
        // action is recorded in st->actions in either case.
        if (after) after(word);
        // The answer has gone out already and reply is still null here, so the common send below
        // must be skipped.
        continue;
      } else if (word == "Goodbye") {
        (void)send(*s, Value::dict({{dr::kKeyStatus, dr::kStatusSuccess}}));
        break;
      } else {
        reply = Value::dict({{dr::kKeyStatus, "UnknownRequest"}});
      }
      if (!send(*s, reply)) break;
    }
    (void)s->close();
  };
}

// Streams log records and expects no request. The settings are copied once at the start, so later
// changes to the lines or the interval affect new connections only, whereas the process table is
// shared and stays current.
ServiceHandler syslogService(std::shared_ptr<SimServiceState> st) {
  return [st](StreamPtr s) {
    std::vector<std::string> lines;
    std::chrono::milliseconds interval;
    std::shared_ptr<SimProcessTable> procs;
    {
      std::lock_guard lock(st->mu);
      lines = st->syslogLines;
      interval = st->syslogInterval;
      procs = st->processes;
    }
    std::string host = st->info.name;
    std::replace(host.begin(), host.end(), ' ', '-');
    // The recent lines at once, then per interval the next one and a line of every running app,
    // until the host hangs up.
    Context stop = Context::background().withCancel();
    // This side only writes, so a second thread reads to notice when the host hangs up. What it
    // reads is thrown away; an error or a read of 0 bytes cancels stop, which wakes the wait in
    // the loop below. It uses s and stop by reference and so must be joined before the handler
    // returns.
    std::thread watcher([&] {
      uint8_t b[64];
      for (;;) {
        auto n = s->read(b);
        if (!n || *n == 0) break;
      }
      stop.cancel();
    });
    // A record is the line, a newline and a NUL byte, and the NUL is part of what is sent. The
    // result is false once a write fails.
    auto sendLine = [&](const std::string& line) {
      std::string rec = line + "\n";
      rec.push_back('\0');
      return bool(s->write(asBytes(rec)));
    };
    bool open = true;
    for (size_t i = 0; open && i < lines.size(); ++i) open = sendLine(lines[i]);
    // Starts again at the first line and goes round: with eight lines, tick 9 sends the line at
    // index 1. Without lines the loop is not entered, which also keeps the modulo from dividing by
    // zero, and the connection closes at once.
    for (uint64_t tick = 0; open && !lines.empty(); ++tick) {
      // True means the wait was cancelled because the host hung up; otherwise the interval has
      // passed and the next line is due.
      if (stop.waitFor(interval)) break;
      open = sendLine(lines[tick % lines.size()]);
      // The running apps are asked for again on each tick, so an app launched or ended meanwhile
      // appears or disappears in the log. Once a write has failed, the remaining apps are skipped.
      if (procs)
        for (const auto& p : procs->apps())
          if (open)
            open = sendLine("Dec 31 09:01:00 " + host + " " + p.name + "[" + std::to_string(p.pid) +
                            "] <Notice>: " + p.name + " is running, tick " + std::to_string(tick));
    }
    (void)s->close();
    // The watcher may still be blocked in read when the loop ended for another reason, such as a
    // failed write, so close has to come first and end that read. Without the join, destroying the
    // running thread object would terminate the program.
    watcher.join();
  };
}

// Post records the name and sends no reply, Observe answers with a relay, and Shutdown says
// goodbye and ends the connection. Other commands are ignored without a reply.
ServiceHandler notificationService(std::shared_ptr<SimServiceState> st) {
  namespace np = notifyproxy;
  return [st](StreamPtr s) {
    for (;;) {
      auto msg = PlistFramer::DecodeMap(*s);
      if (!msg) break;
      std::string cmd = (*msg)->getString(np::kKeyCommand);
      std::string name = (*msg)->getString(np::kKeyName);
      if (cmd == np::kCommandPost) {
        std::lock_guard lock(st->mu);
        st->posted.push_back(name);
      } else if (cmd == np::kCommandObserve) {
        // The observed name is relayed once, straight away, as if it had just been posted. Names
        // recorded by Post are not passed on to observers.
        if (!send(*s, Value::dict({{np::kKeyCommand, np::kCommandRelay}, {np::kKeyName, name}}))) break;
      } else if (cmd == np::kCommandShutdown) {
        (void)send(*s, Value::dict({{np::kKeyCommand, np::kCommandProxyDeath}}));
        break;
      }
    }
    (void)s->close();
  };
}

namespace {

// The app's Info.plist among the streamed entries ("Payload/<name>.app/Info.plist").
ValuePtr findInfoPlist(const InstallStream& is) {
  // "Payload/Notes.app/Info.plist" has ".app/" at 13, so the rest from 18 must be "Info.plist". In
  // "Payload/Notes.app/PlugIns/A.app/Info.plist" the first ".app/" is also at 13, but the rest is
  // longer, so the plist of a nested bundle is passed over.
  for (const auto& e : is.entries) {
    const std::string& n = e.name;
    if (n.rfind("Payload/", 0) != 0) continue;
    size_t app = n.find(".app/");
    if (app == std::string::npos || n.substr(app + 5) != "Info.plist") continue;
    // The first slash after "Payload/" must be the one that ends ".app/", here at 17 = 13 + 4.
    // This rejects an app that lies in a further folder, such as "Payload/x/Notes.app/Info.plist",
    // where that slash is at 9.
    if (n.find('/', 8) != app + 4) continue;
    auto tree = plist::DecodePlistTree(e.data);
    // An entry that does not decode to a dictionary is skipped and the search goes on; null is
    // returned when no entry is usable.
    if (tree && *tree && (*tree)->isDict()) return *tree;
  }
  return nullptr;
}

}  // namespace

// Handles one install per connection: reads the whole stream, finds the app's Info.plist, reports
// progress, then enters the app in the shared list. No reply is sent until the stream has been
// read to its end marker.
ServiceHandler streamingInstallService(std::shared_ptr<SimServiceState> st) {
  namespace sz = streamzip;
  return [st](StreamPtr s) {
    // Only the app's Info.plist is kept: an app of any size is read through without holding it.
    InstallStreamLimits limits;
    // 8 GiB instead of the default 1 GiB.
    limits.maxTotal = 8ULL << 30;
    // "/Info.plist" has 11 characters, so the size test asks for something in front of it. The
    // test looks at the ending only, so the plists of nested bundles are kept too and
    // findInfoPlist picks the right one.
    limits.keep = [](const std::string& n) { return n.size() > 11 && n.ends_with("/Info.plist"); };
    auto is = readInstallStream(*s, limits);
    // A stream that cannot be read, for example because of a wrong CRC-32 in a stored entry, is
    // closed without any reply and leaves no trace in the shared state.
    if (!is) {
      (void)s->close();
      return;
    }
    ValuePtr info = findInfoPlist(*is);
    {
      std::lock_guard lock(st->mu);
      // Stored as a copy, since the entries are needed again below, and before the package is
      // checked, so a refused package is recorded too. Only the latest eight are held; the oldest
      // goes first.
      st->installs.push_back(*is);
      if (st->installs.size() > 8) st->installs.erase(st->installs.begin());
    }
    auto progress = [&](int pct, const char* status) {
      return send(*s, Value::dict({{sz::kKeyProgressDict, Value::dict({{sz::kKeyPercentComplete, pct},
                                                                        {sz::kKeyStatus, status}})}}));
    };
    // Without a plist or a bundle identifier there is nothing to register. The host sees one
    // progress message, then the error inside a progress dictionary, and the app list stays as it
    // was.
    if (!info || info->getString("CFBundleIdentifier").empty()) {
      (void)progress(5, "InspectingPackage");
      (void)send(*s, Value::dict({{sz::kKeyProgressDict,
                                   Value::dict({{sz::kKeyError, "ApplicationVerificationFailed"},
                                                {sz::kKeyErrorDescription, "The package holds no app with an Info.plist"}})}}));
      (void)s->close();
      return;
    }
    // A failed send ends the progress messages only; the app is still registered below.
    for (auto [pct, word] : {std::pair{10, "CreatingStagingDirectory"}, {30, "ExtractingPackage"},
                             {50, "InspectingPackage"}, {70, "VerifyingApplication"}, {90, "InstallingApplication"}})
      if (!progress(pct, word)) break;
    SimApp app;
    app.bundleId = info->getString("CFBundleIdentifier");
    // The name falls back from CFBundleName to CFBundleExecutable and then to the bundle
    // identifier. appPath and the log lines use it, so it should not be missing.
    app.name = info->getString("CFBundleName", info->getString("CFBundleExecutable", app.bundleId));
    app.displayName = info->getString("CFBundleDisplayName");
    app.version = info->getString("CFBundleVersion");
    app.shortVersion = info->getString("CFBundleShortVersionString");
    // A fixed colour, because the package's own images are read through without being kept.
    app.icon = makePng(8, 8, 0x34, 0xC7, 0x59);
    // Adds up the announced sizes, not the data held, since the data of most entries was dropped
    // while reading.
    for (const auto& e : is->entries) app.diskUsage += e.size;
    {
      std::lock_guard lock(st->mu);
      // Installing an identifier that is already present replaces the old entry, so there is one
      // app per identifier. The new one goes to the end of the list.
      std::erase_if(st->apps, [&](const SimApp& a) { return a.bundleId == app.bundleId; });
      st->apps.push_back(app);
    }
    (void)send(*s, Value::dict({{sz::kKeyStatus, sz::kStatusComplete}}));
    (void)s->close();
  };
}

// Lists, installs and removes profiles in the shared state. Each request gets exactly one reply,
// sent at the bottom of the loop, and an error does not end the connection.
ServiceHandler profileService(std::shared_ptr<SimServiceState> st) {
  namespace pr = profiles;
  return [st](StreamPtr s) {
    for (;;) {
      auto req = PlistFramer::DecodeMap(*s);
      if (!req) break;
      std::string type = (*req)->getString(pr::kKeyRequestType);
      ValuePtr reply;
      // Held for the rest of this round, the send included, and released before the next request
      // is read. Code in the branches below must therefore not lock mu again.
      std::lock_guard lock(st->mu);
      if (type == pr::kRequestGetProfileList) {
        // The reply names each profile three times: in an ordered list, and as key of the manifest
        // and of the metadata dictionary. All three are filled in the same pass so that they hold
        // the same identifiers.
        std::vector<std::string> ids, mk, dk;
        std::vector<ValuePtr> mv, dv;
        for (const auto& p : st->profiles) {
          ids.push_back(p.identifier);
          mk.push_back(p.identifier);
          mv.push_back(Value::dict({{pr::kManifestDescription, p.description}, {pr::kManifestIsActive, true}}));
          dk.push_back(p.identifier);
          dv.push_back(Value::dict({{pr::kMetaPayloadDescription, p.description},
                                    {pr::kMetaPayloadDisplayName, p.displayName},
                                    {pr::kMetaPayloadUUID, p.uuid},
                                    {pr::kMetaPayloadVersion, p.version},
                                    {pr::kMetaPayloadRemovalDisallowed, p.removalDisallowed}}));
        }
        reply = Value::dict({{pr::kKeyOrderedIdentifiers, stringArray(ids)},
                             {pr::kKeyProfileManifest, Value::dict(std::move(mk), std::move(mv))},
                             {pr::kKeyProfileMetadata, Value::dict(std::move(dk), std::move(dv))},
                             {pr::kKeyStatus, pr::kStatusAcknowledged}});
      } else if (type == pr::kRequestInstallProfile) {
        auto payload = (*req)->get(pr::kKeyPayload);
        ValuePtr profile;
        if (payload && payload->isData())
          if (auto t = plist::DecodePlistTree(payload->bytes()); t && *t && (*t)->isDict()) profile = *t;
        // Accepted only if the payload is data that decodes to a dictionary with a
        // PayloadIdentifier, because that identifier is the key for replacing and removing.
        // Everything else gets the error chain.
        if (!profile || profile->getString("PayloadIdentifier").empty()) {
          reply = Value::dict({{pr::kKeyStatus, "Error"},
                               {"ErrorChain", Value::array({Value::dict({{"ErrorDomain", "MCProfileErrorDomain"},
                                                                         {"ErrorCode", 1000},
                                                                         {"LocalizedDescription",
                                                                          "The profile is not valid."}})})}});
        } else {
          // The values follow the order of the fields in SimProfile. A missing version counts as
          // 1, and the payload bytes are stored as received.
          SimProfile p{profile->getString("PayloadIdentifier"), profile->getString("PayloadDisplayName"),
                       profile->getString("PayloadDescription"), profile->getString("PayloadUUID"),
                       profile->getUint("PayloadVersion", 1), profile->getBool("PayloadRemovalDisallowed"),
                       payload->bytes()};
          // A profile with the same identifier is replaced, not added a second time.
          std::erase_if(st->profiles, [&](const SimProfile& q) { return q.identifier == p.identifier; });
          st->profiles.push_back(std::move(p));
          reply = Value::dict({{pr::kKeyStatus, pr::kStatusAcknowledged}});
        }
      } else if (type == pr::kRequestRemoveProfile) {
        std::string id = (*req)->getString(pr::kKeyProfileIdentifier);
        // The size shows whether anything was removed: with two profiles, an unknown identifier
        // leaves 2, which is not below 2, and the reply is "Error".
        size_t before = st->profiles.size();
        std::erase_if(st->profiles, [&](const SimProfile& q) { return q.identifier == id; });
        reply = Value::dict({{pr::kKeyStatus, st->profiles.size() < before ? pr::kStatusAcknowledged : "Error"}});
      } else {
        reply = Value::dict({{pr::kKeyStatus, "Error"}});
      }
      if (!send(*s, reply)) break;
    }
    (void)s->close();
  };
}

// Knows one action, revealing developer mode, which it counts and confirms. Other actions get an
// error and the connection goes on.
ServiceHandler amfiService(std::shared_ptr<SimServiceState> st) {
  return [st](StreamPtr s) {
    for (;;) {
      auto req = PlistFramer::DecodeMap(*s);
      if (!req) break;
      auto action = (*req)->get(amfi::kKeyAction);
      ValuePtr reply;
      // The action may be missing or not a number, so both are tested before the value is read.
      if (action && action->asInt() && *action->asInt() == amfi::kActionRevealDevMode) {
        std::lock_guard lock(st->mu);
        st->devModeReveals++;
        reply = Value::dict({{amfi::kKeySuccess, true}});
      } else {
        reply = Value::dict({{amfi::kKeyError, "unsupported action"}});
      }
      if (!send(*s, reply)) break;
    }
    (void)s->close();
  };
}

// Reads a binary protocol without replies: a 4-byte big-endian command and, for a position,
// latitude and longitude as texts with a 4-byte big-endian length each. "37.33" arrives as 00 00
// 00 05 and five characters.
ServiceHandler legacyLocationService(std::shared_ptr<SimServiceState> st) {
  return [st](StreamPtr s) {
    // Reads one length and its text. False means a short read or a length over the limit; the
    // stream position is then unknown, so the caller ends the connection.
    auto text = [&](std::string& out) -> bool {
      uint8_t len[4];
      if (!readFull(*s, len)) return false;
      uint32_t n = Cursor(ByteView(len, 4)).be32();
      if (n > 64) return false;  // a coordinate is a short decimal text
      auto b = readExactly(*s, n);
      if (!b) return false;
      out = toString(*b);
      return true;
    };
    for (;;) {
      uint8_t cmd[4];
      if (!readFull(*s, cmd)) break;
      uint32_t c = Cursor(ByteView(cmd, 4)).be32();
      // Stop carries no further data. It is not recorded, and the connection stays open for
      // another position.
      if (c == locationlegacy::kCommandStop) continue;
      // The length of an unknown command's data is not known, so the start of the next command
      // could not be found; the connection ends.
      if (c != locationlegacy::kCommandSetPosition) break;
      std::string lat, lon;
      // Both texts are read before the lock is taken, so waiting for the host never blocks the
      // other services.
      if (!text(lat) || !text(lon)) break;
      std::lock_guard lock(st->mu);
      // atof gives 0 for text that is not a number, so such a coordinate is stored as 0.
      st->locations.emplace_back(std::atof(lat.c_str()), std::atof(lon.c_str()));
    }
    (void)s->close();
  };
}

// Runs onMove, if there is one, before the ping goes out, so whatever it sets up is in place by
// the time the host sees the ping. It is called for each connection and must bear being called
// more than once.
ServiceHandler crashMoverService(std::function<void()> onMove) {
  return [onMove = std::move(onMove)](StreamPtr s) {
    if (onMove) onMove();
    (void)s->write(asBytes(crashmover::kPing));
    (void)s->close();
  };
}

// Returns the state in use, so that a test can change it or inspect what the handlers recorded.
// Passing null gives the sample state, filled from the device's own info.
std::shared_ptr<SimServiceState> addDeviceServices(FakeDevice& device, std::shared_ptr<SimServiceState> st) {
  if (!st) st = sampleServiceState(device.info());
  {
    std::lock_guard lock(st->mu);
    // A process table the caller has already set is kept; otherwise the device's own is used.
    if (!st->processes) st->processes = processTableFor(device);
  }
  // Launching looks the app up in the app list; the first user app runs from the start.
  std::weak_ptr<SimServiceState> weak = st;
  // The state owns the process table and the table holds this resolver, so a shared_ptr in the
  // capture would make a cycle that is never freed. With a weak_ptr the lookup finds no app once
  // the state is gone.
  st->processes->setResolver([weak](const std::string& bundleId) -> std::optional<SimLaunchTarget> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    // The resolver locks mu itself, so code that may cause a launch must not hold mu at that
    // moment. This is why the block above releases the lock first.
    std::lock_guard lock(s->mu);
    for (const auto& a : s->apps)
      if (a.bundleId == bundleId) return SimLaunchTarget{a.name, SimServiceState::appPath(a)};
    return std::nullopt;
  });
  // Takes the front of the list without checking its type, so a list supplied by the caller should
  // begin with the app meant to be running. An empty list starts nothing.
  if (!st->apps.empty()) st->processes->seed(st->apps.front().bundleId, kSimSeededAppPid);
  addLockdownDetails(device);
  device.addService(std::string(instproxy::kServiceName), installProxyService(st));
  device.addService(std::string(springboard::kServiceName), springboardService(st));
  device.addService(std::string(diagnostics::kServiceName), diagnosticsService(st));
  device.addService(std::string(syslogrelay::kServiceName), syslogService(st));
  device.addService(std::string(notifyproxy::kServiceName), notificationService(st));
  device.addService(std::string(streamzip::kServiceName), streamingInstallService(st));
  device.addService(std::string(profiles::kServiceName), profileService(st));
  device.addService(std::string(amfi::kServiceName), amfiService(st));
  device.addService(std::string(locationlegacy::kServiceName), legacyLocationService(st));
  // Registered without a callback, so here the service just pings and closes.
  device.addService(std::string(crashmover::kServiceName), crashMoverService());
  return st;
}

}  // namespace tovrax::fakes
