// Texts of the profiles section, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const profilesEn = {
  pf_intro: 'Configuration profiles installed on the selected device. Install one from a file, or drop a .mobileconfig file on the window.',
  pf_install: 'Install from file…',
  pf_remove: 'Remove chosen',
  pf_refresh: 'Refresh',
  pf_busy: 'Talking to the device…',
  pf_col_description: 'Description',
  pf_col_active: 'Active',
  pf_col_payload: 'Payload description',
  pf_yes: 'Yes',
  pf_no: 'No',
  pf_none: 'No profiles are installed.',
  pf_no_device: 'Select a device in the Device section first.',
  pf_installed: 'Profile installed',
  pf_install_failed: 'The profile could not be installed.',
  pf_failed: 'The device did not answer as expected. Try again.',
  pf_removed: '{0} profiles removed',
  pf_removed_one: '{0} profile removed',
  pf_choose: 'Choose {0}',
}

export const profilesZh: Record<keyof typeof profilesEn, string> = {
  pf_intro: '所选设备上安装的描述文件。可从文件安装，也可将 .mobileconfig 文件拖到窗口中。',
  pf_install: '从文件安装…',
  pf_remove: '删除所选',
  pf_refresh: '刷新',
  pf_busy: '正在与设备通信…',
  pf_col_description: '描述',
  pf_col_active: '已生效',
  pf_col_payload: '负载描述',
  pf_yes: '是',
  pf_no: '否',
  pf_none: '没有已安装的描述文件。',
  pf_no_device: '请先在「设备信息」中选择一台设备。',
  pf_installed: '描述文件已安装',
  pf_install_failed: '无法安装该描述文件。',
  pf_failed: '设备未按预期应答，请重试。',
  pf_removed: '已删除 {0} 个描述文件',
  pf_removed_one: '已删除 {0} 个描述文件',
  pf_choose: '选择 {0}',
}

export type ProfilesMessageId = keyof typeof profilesEn

export function tpf(id: ProfilesMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? profilesZh : profilesEn
  return (table[id] ?? profilesEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}
