// Texts of the power-log section, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const powerlogEn = {
  pl_intro: 'The device keeps a power log for each day. Pull them over USB into the archive on this computer; the battery views read their days from here.',
  pl_refresh: 'Refresh from device',
  pl_busy: 'Pulling the power logs from the device…',
  pl_busy_hint: 'The device gathers its logs first; this takes a few seconds.',
  pl_no_device: 'Select a device in the Device section first.',
  pl_days_title: 'Archived days',
  pl_col_day: 'Day',
  pl_col_range: 'Data from – to',
  pl_no_range: 'No readable data range',
  pl_loading: 'Reading the archive…',
  pl_synced: 'Power logs pulled: {0} days in the archive',
  pl_count: '{0} days',
  powerlog_usb_required: 'Power logs can only be pulled over USB. Connect the device with a cable and refresh.',
  powerlog_no_plsql_data: 'No power-log data was found on the device.',
  powerlog_data_dir_missing: 'Nothing is archived for this device yet. Check the data folder in the settings, then refresh from the device.',
}

export const powerlogZh: typeof powerlogEn = {
  pl_intro: '设备每天记录一份电量日志。通过 USB 将其拉取到本机的归档中，电池视图从这里读取各天的数据。',
  pl_refresh: '从设备刷新',
  pl_busy: '正在从设备拉取电量日志…',
  pl_busy_hint: '设备需要先整理日志，这需要几秒钟。',
  pl_no_device: '请先在“设备”页选择一台设备。',
  pl_days_title: '已归档的日期',
  pl_col_day: '日期',
  pl_col_range: '数据起止',
  pl_no_range: '无可读的数据范围',
  pl_loading: '正在读取归档…',
  pl_synced: '电量日志已拉取：归档中共 {0} 天',
  pl_count: '{0} 天',
  powerlog_usb_required: '电量日志仅支持通过 USB 拉取，请使用数据线连接设备后刷新。',
  powerlog_no_plsql_data: '设备上未找到电量日志数据。',
  powerlog_data_dir_missing: '此设备尚无归档。请检查设置中的数据目录，然后从设备刷新。',
}

export type PowerlogMessageId = keyof typeof powerlogEn

// The text of a power-log id in the page's language; {0}... filled from the arguments.
export function tp(id: PowerlogMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? powerlogZh : powerlogEn
  return (table[id] ?? powerlogEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}

// The backend's three power-log failures by their message id; they follow the page's language.
export function isPowerlogFailureId(id: string): id is PowerlogMessageId {
  return id === 'powerlog_usb_required' || id === 'powerlog_no_plsql_data' || id === 'powerlog_data_dir_missing'
}
