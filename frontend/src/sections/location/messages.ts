// Texts of the location section, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const locationEn = {
  loc_intro: 'Place the selected device at a simulated position until you stop it.',
  loc_latitude: 'Latitude',
  loc_longitude: 'Longitude',
  loc_apply: 'Set position',
  loc_address: 'Address',
  loc_address_hint: 'Street, city…',
  loc_search: 'Find and set',
  loc_stop: 'Stop simulation',
  loc_busy: 'Talking to the device…',
  loc_set: 'The device is now at {0}',
  loc_found: 'Found: {0} (longitude, latitude)',
  loc_stopped: 'The device shows its real position again',
  loc_no_device: 'Select a device in the Device section first.',
  loc_address_empty: 'Enter an address first.',
  loc_coords_empty: 'Enter a latitude and a longitude first.',
}

export const locationZh: Record<keyof typeof locationEn, string> = {
  loc_intro: '将所选设备定位到模拟位置，直到停止模拟。',
  loc_latitude: '纬度',
  loc_longitude: '经度',
  loc_apply: '设置位置',
  loc_address: '地址',
  loc_address_hint: '街道、城市…',
  loc_search: '查找并设置',
  loc_stop: '停止模拟',
  loc_busy: '正在与设备通信…',
  loc_set: '设备已定位到 {0}',
  loc_found: '查找结果：{0}（经度,纬度）',
  loc_stopped: '设备已恢复真实位置',
  loc_no_device: '请先在「设备信息」中选择一台设备。',
  loc_address_empty: '请先输入地址。',
  loc_coords_empty: '请先输入纬度和经度。',
}

export type LocationMessageId = keyof typeof locationEn

export function tl(id: LocationMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? locationZh : locationEn
  return (table[id] ?? locationEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}
