// The tables the power-log analysis pages read, as the generator writes them: each table's name as
// the device's log names it and its columns in order (after the integer "ID" every table has).
// Columns the generator fills from the time alone, so overlapping files agree on their common rows.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace tovrax::fakes::pltables {

// Holds table descriptions as plain data: a name and a list of column names, with no column types
// or row values. The views point at string literals, so they stay valid for the whole run; a name
// built at run time would need storage that lives as long. The definitions are inline, so the
// sources that include them share one object per table. A table's time columns show the shape of
// its rows: a lone timestamp, a timestamp with a timestampEnd or a timeInterval, or, in one array
// table, no time at all.
struct TableDef {
  std::string_view name;
  std::vector<std::string_view> columns;
};

// ---- wireless ----
inline const TableDef kWifiScans{"PLWifiAgent_EventBackward_CumulativeUserScanDurations",
                                 {"timestamp", "UserScanDuration", "ScanCount"}};
inline const TableDef kTelephonyRegistration{"PLBBAgent_EventForward_TelephonyRegistration",
                                             {"timestamp", "Status", "RAT", "Operator"}};
// Has no "PL" prefix, and carries a timeInterval although "Aggregate" is not in its name, so the
// shape of its rows has to be read from the columns and not from the name.
inline const TableDef kBasebandActivity{"BasebandMetrics_TelephonyActivity_1_2",
                                        {"timestamp", "timeInterval", "DataActiveDuration", "VoiceCallDuration"}};
// RAT is also a column of kTelephonyRegistration; the signal bars are found here, the status and
// operator there.
inline const TableDef kTelephonyActivity{"PLBBAgent_EventPoint_TelephonyActivity",
                                         {"timestamp", "SignalBars", "RAT"}};
inline const TableDef kWifiLocationScans{"PLLocationAgent_EventPoint_WifiLocationScanRequesters",
                                         {"timestamp", "Client", "Count"}};
// The process column is procName here but ProcessName in kVtSession. SQL ignores case in column
// names, but these two differ by more than case, so a query written for one fails on the other.
inline const TableDef kNetworkBitmap{"PLProcessNetworkAgent_EventBackward_NetworkBitmap",
                                     {"timestamp", "procName", "Interface", "Bitmap"}};

// ---- CPU, memory and the app detail ----
inline const TableDef kCoalitionInterval{"PLCoalitionAgent_EventInterval_CoalitionInterval",
                                         {"timestamp", "timestampEnd", "BundleID", "LaunchdName", "cpu_time",
                                          "gpu_time", "interrupt_wakeups", "bytesread", "byteswritten"}};
// Shares BundleID and LaunchdName with kCoalitionInterval, but has no timestampEnd: a footprint
// belongs to one moment, while the interval table's counters span a period.
inline const TableDef kCoalitionMemory{"PLCoalitionAgent_EventPoint_CoalitionMemory",
                                       {"timestamp", "BundleID", "LaunchdName", "PhysicalFootprint"}};
inline const TableDef kVtSession{"PLVideoAgent_EventBackward_VTSession",
                                 {"timestamp", "ProcessName", "Codec", "Width", "Height", "Duration"}};
inline const TableDef kAudioApp{"PLAudioAgent_EventPoint_AudioApp", {"timestamp", "BundleID", "Operation"}};
// A row covers timeInterval and carries a Count, so totals come from summing Count and not from
// counting rows.
inline const TableDef kNotifications{"PLSpringBoardAgent_Aggregate_SBNotifications_Aggregate",
                                     {"timestamp", "timeInterval", "BundleID", "Count"}};
inline const TableDef kLocationClients{"PLLocationAgent_EventForward_ClientStatus",
                                       {"timestamp", "Client", "Type", "InUseLevel", "LocationDesiredAccuracy"}};
inline const TableDef kCamera{"PLCameraAgent_EventForward_Camera", {"timestamp", "BundleID", "State", "Camera"}};
inline const TableDef kNowPlaying{"PLAudioAgent_EventForward_NowPlaying", {"timestamp", "BundleID", "IsPlaying"}};
// Names the app by BundleID, where kVtSession has a ProcessName, so the two video tables have no
// column in common that identifies the app.
inline const TableDef kVideo{"PLVideoAgent_EventForward_Video", {"timestamp", "BundleID", "State"}};

// ---- display and audio ----
inline const TableDef kAmbientLight{"PLSensorAgent_EventPoint_ALS", {"timestamp", "Lux"}};
inline const TableDef kAudioRouting{"PLAudioAgent_EventForward_Routing", {"timestamp", "Route", "Operation"}};

// ---- Bluetooth and accessories ----
inline const TableDef kBtConnected{"PLBluetoothAgent_EventInterval_ConnectedDevices",
                                   {"timestamp", "timestampEnd", "DeviceName", "DeviceType"}};
inline const TableDef kXpcAccessory{"PLXPCAgent_EventForward_Accessory", {"timestamp", "Accessory", "Connected"}};
inline const TableDef kAccessory{"PLAccessoryAgent_EventPoint_Accessory",
                                 {"timestamp", "AccessoryName", "Manufacturer", "Event"}};
inline const TableDef kBtWakeups{"PLBluetoothAgent_EventBackward_BTWakeupVSE", {"timestamp", "WakeupCount"}};
inline const TableDef kBtState{"PLBluetoothAgent_EventForward_DeviceState", {"timestamp", "State"}};
// Has the device columns of kBtConnected without its timestampEnd, so how long a device was
// connected can be read from that table but not from this one.
inline const TableDef kBtPaired{"PLBluetoothAgent_EventForward_PairedDevices",
                                {"timestamp", "DeviceName", "DeviceType"}};

// ---- cloud sync ----
inline const TableDef kSentPushes{"PLPushAgent_Aggregate_SentPushes", {"timestamp", "timeInterval", "Topic", "Count"}};
// Gives the connected time within an interval; the separate connection events, with their type,
// are in kApsdEvents.
inline const TableDef kApsdConnected{"PLPushAgent_Aggregate_APSDConnected",
                                     {"timestamp", "timeInterval", "ConnectedDuration"}};
inline const TableDef kApsdEvents{"PLPushAgent_EventPoint_APSDConnectedEvent",
                                  {"timestamp", "Connected", "ConnectionType"}};
inline const TableDef kCkksSyncing{"PLXPCAgent_EventBackward_CKKSSyncing", {"timestamp", "View", "Duration"}};
inline const TableDef kCloudKit{"PLXPCAgent_EventPoint_CloudKit", {"timestamp", "Container", "Operation", "Count"}};
// Carries both the app and the topic for a single push, while kSentPushes has just a topic and a
// count per interval.
inline const TableDef kReceivedPush{"PLPushAgent_EventPoint_ReceivedPush",
                                    {"timestamp", "BundleID", "Topic", "ConnectionType", "Priority", "IsDropped"}};

// ---- location and sensors ----
inline const TableDef kLocationTech{"PLLocationAgent_EventForward_TechStatus", {"timestamp", "GPS", "WiFi", "Cell"}};
inline const TableDef kGpsPower{"PLLocationAgent_EventBackward_GPSPower", {"timestamp", "Power"}};
inline const TableDef kMotion{"PLSensorAgent_EventPoint_MotionActivity", {"timestamp", "Activity", "Confidence"}};

// ---- sleep, wake and the lock screen ----
inline const TableDef kPowerState{"PLSleepWakeAgent_EventForward_PowerState", {"timestamp", "State", "Event"}};
// An array table: its rows belong to the power-state row whose ID they carry, and have no time.
inline const TableDef kPowerStateReason{"PLSleepWakeAgent_EventForward_PowerState_Array_Reason",
                                        {"FK_ID", "Reason"}};
inline const TableDef kScreenLock{"PLSpringBoardAgent_EventForward_SBLock", {"timestamp", "Locked"}};

}  // namespace tovrax::fakes::pltables
