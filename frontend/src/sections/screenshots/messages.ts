// Texts of the screenshots section, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const screenshotsEn = {
  ss_intro: 'Take screenshots of the selected device. They are kept on this computer, newest first.',
  ss_count: 'Count',
  ss_delay: 'Interval (ms)',
  ss_take: 'Take screenshots',
  ss_stop: 'Stop',
  ss_busy: 'Taking screenshots…',
  ss_open_folder: 'Show folder',
  ss_none: 'No screenshots of this device yet.',
  ss_no_device: 'Select a device in the Device section first.',
  ss_rename: 'Rename',
  ss_delete: 'Delete',
  ss_rename_title: 'Rename screenshot',
  ss_new_name: 'New name',
  ss_save: 'Save',
  ss_cancel: 'Cancel',
  ss_taken: '{0} screenshots saved',
  ss_taken_one: '{0} screenshot saved',
  ss_count_invalid: 'Enter a count of at least 1 and an interval of at least 1 ms.',
}

export const screenshotsZh: Record<keyof typeof screenshotsEn, string> = {
  ss_intro: '为所选设备截图。截图保存在本机，最新的在前。',
  ss_count: '张数',
  ss_delay: '间隔（毫秒）',
  ss_take: '截图',
  ss_stop: '停止',
  ss_busy: '正在截图…',
  ss_open_folder: '显示文件夹',
  ss_none: '此设备还没有截图。',
  ss_no_device: '请先在「设备信息」中选择一台设备。',
  ss_rename: '重命名',
  ss_delete: '删除',
  ss_rename_title: '重命名截图',
  ss_new_name: '新名称',
  ss_save: '保存',
  ss_cancel: '取消',
  ss_taken: '已保存 {0} 张截图',
  ss_taken_one: '已保存 {0} 张截图',
  ss_count_invalid: '张数至少为 1，间隔至少为 1 毫秒。',
}

export type ScreenshotsMessageId = keyof typeof screenshotsEn

export function tss(id: ScreenshotsMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? screenshotsZh : screenshotsEn
  return (table[id] ?? screenshotsEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}
