// Texts of the console section, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const consoleEn = {
  con_mode: 'Source',
  con_mode_plain: 'Device log',
  con_mode_applog: 'Launch an app, follow its log',
  con_mode_output: 'Launch an app, capture its output',
  con_app: 'App',
  con_app_pick: 'Choose an app',
  con_key: 'Keyword',
  con_key_hint: 'Lines containing…',
  con_pid: 'Process ID',
  con_start: 'Start',
  con_stop: 'Stop',
  con_pause: 'Pause',
  con_resume: 'Resume',
  con_clear: 'Clear',
  con_export: 'Export…',
  con_exported: 'The log was saved to {0}',
  con_running: 'Streaming',
  con_paused: 'Paused · {0} new lines held',
  con_stopped: 'Stopped',
  con_lines: '{0} lines',
  con_launched: '{0} started (process {1})',
  con_no_device: 'Select a device under Device first.',
  con_empty: 'Start the console to see the device log here.',
  con_waiting: 'Waiting for log lines…',
}

export const consoleZh: typeof consoleEn = {
  con_mode: '来源',
  con_mode_plain: '设备日志',
  con_mode_applog: '启动应用并跟踪其日志',
  con_mode_output: '启动应用并捕获其输出',
  con_app: '应用',
  con_app_pick: '选择应用',
  con_key: '关键字',
  con_key_hint: '包含…的行',
  con_pid: '进程 ID',
  con_start: '开始',
  con_stop: '停止',
  con_pause: '暂停',
  con_resume: '继续',
  con_clear: '清空',
  con_export: '导出…',
  con_exported: '日志已保存到 {0}',
  con_running: '正在接收',
  con_paused: '已暂停 · 已保留 {0} 行新日志',
  con_stopped: '已停止',
  con_lines: '{0} 行',
  con_launched: '{0} 已启动（进程 {1}）',
  con_no_device: '请先在“设备信息”中选择一台设备。',
  con_empty: '开始后将在此显示设备日志。',
  con_waiting: '正在等待日志…',
}

export type ConsoleMessageId = keyof typeof consoleEn

export function tc(id: ConsoleMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? consoleZh : consoleEn
  return (table[id] ?? consoleEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}
