// The power-log tables each analysis page reads of a day: `raw` through QueryMultiRaw, `userApps`
// through QueryMultiRawUserApps. Bluetooth and accessories make a second call without the device
// state table.
export const powerlogPageTables = {
  Wireless: {
    raw: ['PLWifiAgent_EventBackward_CumulativeUserScanDurations', 'PLBBAgent_EventForward_TelephonyRegistration', 'BasebandMetrics_TelephonyActivity_1_2', 'PLBBAgent_EventPoint_TelephonyActivity', 'PLLocationAgent_EventPoint_WifiLocationScanRequesters', 'PLProcessNetworkAgent_EventInterval_UsageDiff', 'PLProcessNetworkAgent_EventPoint_Connection', 'PLApplicationAgent_EventNone_AllApps', 'PLProcessNetworkAgent_EventBackward_NetworkBitmap'],
    userApps: ['PLProcessNetworkAgent_EventInterval_UsageDiff', 'PLProcessNetworkAgent_EventBackward_NetworkBitmap'],
  },
  CpuProcess: {
    raw: ['PLCoalitionAgent_EventInterval_CoalitionInterval', 'PLCoalitionAgent_EventPoint_CoalitionMemory'],
    userApps: [],
  },
  AppDetail: {
    raw: ['PLCoalitionAgent_EventPoint_CoalitionMemory', 'PLVideoAgent_EventBackward_VTSession', 'PLAudioAgent_EventPoint_AudioApp', 'PLAccountingOperator_Aggregate_RootNodeEnergy', 'PLAccountingOperator_EventNone_Nodes', 'PLProcessNetworkAgent_EventPoint_Connection', 'PLApplicationAgent_EventNone_AllApps'],
    userApps: ['PLAppTimeService_Aggregate_AppRunTime', 'PLCoalitionAgent_EventInterval_CoalitionInterval', 'PLProcessNetworkAgent_EventInterval_UsageDiff', 'PLSpringBoardAgent_Aggregate_SBNotifications_Aggregate', 'PLApplicationAgent_EventForward_Application', 'PLLocationAgent_EventForward_ClientStatus', 'PLCameraAgent_EventForward_Camera', 'PLAudioAgent_EventForward_NowPlaying', 'PLVideoAgent_EventForward_Video'],
  },
  AppEnergy: {
    raw: ['PLAccountingOperator_Aggregate_RootNodeEnergy', 'PLAccountingOperator_EventNone_Nodes', 'PLProcessNetworkAgent_EventPoint_Connection', 'PLApplicationAgent_EventNone_AllApps'],
    userApps: ['PLApplicationAgent_EventForward_Application', 'PLAppTimeService_Aggregate_AppRunTime', 'PLProcessNetworkAgent_EventInterval_UsageDiff'],
  },
  DisplayAv: {
    raw: ['PLDisplayAgent_EventForward_Display', 'PLSensorAgent_EventPoint_ALS', 'PLAudioAgent_EventForward_Routing'],
    userApps: ['PLCameraAgent_EventForward_Camera'],
  },
  BluetoothAccessory: {
    raw: ['PLBluetoothAgent_EventInterval_ConnectedDevices', 'PLXPCAgent_EventForward_Accessory', 'PLAccessoryAgent_EventPoint_Accessory', 'PLBluetoothAgent_EventBackward_BTWakeupVSE', 'PLBluetoothAgent_EventForward_DeviceState', 'PLBluetoothAgent_EventForward_PairedDevices'],
    userApps: [],
  },
  CloudSync: {
    raw: ['PLPushAgent_Aggregate_SentPushes', 'PLPushAgent_Aggregate_APSDConnected', 'PLPushAgent_EventPoint_APSDConnectedEvent', 'PLXPCAgent_EventBackward_CKKSSyncing', 'PLXPCAgent_EventPoint_CloudKit'],
    userApps: ['PLPushAgent_EventPoint_ReceivedPush', 'PLSpringBoardAgent_Aggregate_SBNotifications_Aggregate'],
  },
  LocationSensor: {
    raw: ['PLLocationAgent_EventForward_TechStatus', 'PLLocationAgent_EventForward_ClientStatus', 'PLLocationAgent_EventBackward_GPSPower', 'PLSensorAgent_EventPoint_MotionActivity'],
    userApps: [],
  },
  SystemNotify: {
    raw: ['PLSleepWakeAgent_EventForward_PowerState', 'PLSleepWakeAgent_EventForward_PowerState_Array_Reason', 'PLSpringBoardAgent_EventForward_SBLock'],
    userApps: [],
  },
} as const satisfies Record<string, { raw: readonly string[]; userApps: readonly string[] }>

// The second Bluetooth call leaves the device state out.
export const bluetoothSecondCall = powerlogPageTables.BluetoothAccessory.raw.filter((t) => t !== 'PLBluetoothAgent_EventForward_DeviceState')
