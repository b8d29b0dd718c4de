// Words of the host's USB multiplexer daemon protocol: packet constants, request and event message
// types, property-list keys, result codes, and where the daemon listens.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrax::usbmux {

// Packet header: four little-endian 32-bit fields (length, version, message type, tag).
inline constexpr uint32_t kHeaderSize = 16;
inline constexpr uint32_t kVersionPlist = 1;
inline constexpr uint32_t kMessageTypePlist = 8;
// Largest payload accepted from the daemon.
inline constexpr uint32_t kMaxPayload = 16 * 1024 * 1024;

// Default daemon address on this host, and the environment variable that overrides it (a socket path,
// host:port, or an address with its scheme, e.g. unix:///tmp/usbmuxd or tcp://127.0.0.1:27015).
inline constexpr std::string_view kDefaultSocketAddress = "unix:///var/run/usbmuxd";
inline constexpr const char* kSocketAddressEnv = "USBMUXD_SOCKET_ADDRESS";

// "MessageType" values.
inline constexpr std::string_view kListDevices = "ListDevices";
inline constexpr std::string_view kListen = "Listen";
inline constexpr std::string_view kConnect = "Connect";
inline constexpr std::string_view kReadPairRecord = "ReadPairRecord";
inline constexpr std::string_view kDeletePairRecord = "DeletePairRecord";
inline constexpr std::string_view kSavePairRecord = "SavePairRecord";
inline constexpr std::string_view kReadBUID = "ReadBUID";
inline constexpr std::string_view kResult = "Result";
inline constexpr std::string_view kAttached = "Attached";
inline constexpr std::string_view kDetached = "Detached";
inline constexpr std::string_view kPaired = "Paired";

// Keys.
inline constexpr std::string_view kKeyMessageType = "MessageType";
inline constexpr std::string_view kKeyProgName = "ProgName";
inline constexpr std::string_view kKeyClientVersionString = "ClientVersionString";
inline constexpr std::string_view kKeyBundleID = "BundleID";
inline constexpr std::string_view kKeyLibUSBMuxVersion = "kLibUSBMuxVersion";
inline constexpr std::string_view kKeyDeviceID = "DeviceID";
inline constexpr std::string_view kKeyPortNumber = "PortNumber";
inline constexpr std::string_view kKeyNumber = "Number";
inline constexpr std::string_view kKeyDeviceList = "DeviceList";
inline constexpr std::string_view kKeyProperties = "Properties";
inline constexpr std::string_view kKeyPairRecordID = "PairRecordID";
inline constexpr std::string_view kKeyPairRecordData = "PairRecordData";
inline constexpr std::string_view kKeyConnType = "ConnType";
// Device property keys.
inline constexpr std::string_view kKeyConnectionSpeed = "ConnectionSpeed";
inline constexpr std::string_view kKeyConnectionType = "ConnectionType";
inline constexpr std::string_view kKeyLocationID = "LocationID";
inline constexpr std::string_view kKeyProductID = "ProductID";
inline constexpr std::string_view kKeySerialNumber = "SerialNumber";

// "ConnectionType" values.
inline constexpr std::string_view kConnectionUSB = "USB";
inline constexpr std::string_view kConnectionNetwork = "Network";

// Values this client sends.
inline constexpr std::string_view kProgName = "tovrax";
inline constexpr std::string_view kClientVersionString = "tovrax-1.0";
inline constexpr std::string_view kBundleID = "dev.tovrax.workbench";
inline constexpr uint32_t kLibUSBMuxVersion = 3;
inline constexpr int64_t kListenConnType = 1;

// "Number" result codes.
inline constexpr uint32_t kResultOK = 0;
inline constexpr uint32_t kResultBadCommand = 1;
inline constexpr uint32_t kResultBadDevice = 2;
inline constexpr uint32_t kResultConnectionRefused = 3;
inline constexpr uint32_t kResultBadVersion = 6;

}  // namespace tovrax::usbmux
