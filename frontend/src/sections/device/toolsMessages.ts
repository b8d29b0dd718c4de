// Texts of the device section's tools panel, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const toolsEn = {
  tl_title: 'Tools',
  tl_devmode: 'Developer Mode',
  tl_devmode_on: 'On',
  tl_devmode_off: 'Off',
  tl_devmode_checking: 'Checking…',
  tl_reveal: 'Show the switch on the device',
  tl_revealed: 'The Developer Mode switch is now shown on the device under Settings > Privacy & Security.',
  tl_images: 'Developer disk image',
  tl_images_none: 'None mounted',
  tl_images_some: '{0} mounted',
  tl_mount: 'Mount',
  tl_mounting: 'Mounting… the image may be downloaded first.',
  tl_mounted: 'The developer disk image is mounted',
  tl_name: 'Device name',
  tl_rename: 'Rename',
  tl_renamed: 'The device is now called {0}',
  tl_name_empty: 'Enter a name.',
  tl_wifi: 'Reach over Wi-Fi',
  tl_wifi_hint: 'Lets this computer reach the device over the network.',
  tl_reboot: 'Restart device',
  tl_reboot_title: 'Restart {0}?',
  tl_reboot_text: 'The device restarts now and is away for a while.',
  tl_reboot_yes: 'Restart',
  tl_cancel: 'Cancel',
  tl_rebooting: 'The device is restarting',
}

export const toolsZh: Record<keyof typeof toolsEn, string> = {
  tl_title: '工具',
  tl_devmode: '开发者模式',
  tl_devmode_on: '已开启',
  tl_devmode_off: '未开启',
  tl_devmode_checking: '检查中…',
  tl_reveal: '在设备上显示开关',
  tl_revealed: '设备的「设置 > 隐私与安全性」中已显示开发者模式开关。',
  tl_images: '开发者磁盘镜像',
  tl_images_none: '未挂载',
  tl_images_some: '已挂载 {0} 个',
  tl_mount: '挂载',
  tl_mounting: '正在挂载…可能需要先下载镜像。',
  tl_mounted: '开发者磁盘镜像已挂载',
  tl_name: '设备名称',
  tl_rename: '重命名',
  tl_renamed: '设备已重命名为 {0}',
  tl_name_empty: '请输入名称。',
  tl_wifi: '通过 Wi-Fi 连接',
  tl_wifi_hint: '允许本机通过网络连接此设备。',
  tl_reboot: '重启设备',
  tl_reboot_title: '重启 {0}？',
  tl_reboot_text: '设备将立即重启，一段时间内不可用。',
  tl_reboot_yes: '重启',
  tl_cancel: '取消',
  tl_rebooting: '设备正在重启',
}

export type ToolsMessageId = keyof typeof toolsEn

export function tt(id: ToolsMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? toolsZh : toolsEn
  return (table[id] ?? toolsEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}
