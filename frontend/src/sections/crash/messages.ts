// Texts of the crash-report section, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const crashEn = {
  cr_intro: 'The device moves its newest crash reports into a folder the computer can read. Open one to see it as a crash log.',
  cr_no_device: 'Select a device in the Device section first.',
  cr_refresh: 'Refresh',
  cr_collecting: 'Collecting the newest reports from the device…',
  cr_root: 'Crash reports',
  cr_up: 'Up',
  cr_save: 'Save',
  cr_delete: 'Delete',
  cr_col_name: 'Name',
  cr_col_size: 'Size',
  cr_col_modified: 'Modified',
  cr_empty: 'No crash reports in this folder.',
  cr_loading: 'Reading the reports…',
  cr_selected: '{0} selected',
  cr_view_title: 'Report',
  cr_close: 'Close',
  cr_view_loading: 'Reading the report…',
  cr_confirm_delete: 'Delete {0} reports from the device? This cannot be undone.',
  cr_confirm_delete_one: 'Delete {0} report from the device? This cannot be undone.',
  cr_cancel: 'Cancel',
  cr_saved: 'Saved the selected reports.',
  cr_deleted: 'Deleted {0}, not deleted {1}.',
  cr_wifi_hint: 'Crash reports are read over USB only. Connect the device with a cable and refresh; the list below may be out of date.',
  cr_powerlog_hint: 'A power log: it is read in the Power log section.',
  cr_not_formatted: 'This file is not a crash report that could be formatted; it is shown as it is.',
  cr_fail_collect: 'The device did not hand over its newest reports; the list shows what is already there.',
  cr_fail_list: 'The crash reports could not be read from the device.',
  cr_fail_view: 'This report could not be read from the device.',
  cr_fail_save: 'Saving the reports failed.',
  cr_fail_delete: 'Deleting the reports failed.',
}

export const crashZh: typeof crashEn = {
  cr_intro: '设备会把最新的崩溃日志移到电脑可以读取的文件夹中。打开一份即可按崩溃日志格式查看。',
  cr_no_device: '请先在“设备信息”页选择一台设备。',
  cr_refresh: '刷新',
  cr_collecting: '正在从设备收集最新的崩溃日志…',
  cr_root: '崩溃日志',
  cr_up: '上一级',
  cr_save: '保存',
  cr_delete: '删除',
  cr_col_name: '名称',
  cr_col_size: '大小',
  cr_col_modified: '修改时间',
  cr_empty: '此文件夹中没有崩溃日志。',
  cr_loading: '正在读取崩溃日志…',
  cr_selected: '已选 {0} 项',
  cr_view_title: '日志内容',
  cr_close: '关闭',
  cr_view_loading: '正在读取日志…',
  cr_confirm_delete: '确定从设备删除 {0} 份崩溃日志吗？此操作无法撤销。',
  cr_confirm_delete_one: '确定从设备删除 {0} 份崩溃日志吗？此操作无法撤销。',
  cr_cancel: '取消',
  cr_saved: '所选崩溃日志已保存。',
  cr_deleted: '已删除 {0} 份，未删除 {1} 份。',
  cr_wifi_hint: '崩溃日志仅支持通过 USB 读取。请使用数据线连接设备后刷新；下方列表可能不是最新的。',
  cr_powerlog_hint: '电量日志文件：请在“电量日志”中查看。',
  cr_not_formatted: '此文件不是可以格式化的崩溃日志，按原样显示。',
  cr_fail_collect: '设备未能交出最新的崩溃日志；列表显示的是已有的日志。',
  cr_fail_list: '无法从设备读取崩溃日志。',
  cr_fail_view: '无法从设备读取此崩溃日志。',
  cr_fail_save: '保存崩溃日志失败。',
  cr_fail_delete: '删除崩溃日志失败。',
}

export type CrashMessageId = keyof typeof crashEn

export function tc(id: CrashMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? crashZh : crashEn
  return (table[id] ?? crashEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}

