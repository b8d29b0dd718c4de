// Texts of the performance-monitor section, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const monitorEn = {
  mon_drop_hint: 'Drop a saved monitor recording (.json) onto the window to view it again.',
  mon_opening: 'Opening the recording…',
  mon_opened_title: 'Recording opened',
  mon_file: 'File',
  mon_size: 'Size',
  mon_col_kind: 'Metric',
  mon_col_points: 'Data points',
  mon_points_all: '{0}',
  mon_points_kept: '{0} of {1}',
  mon_open_failed: 'The recording could not be opened',
  mon_kind_system: 'CPU, memory and disk',
  mon_kind_gpu: 'GPU and frame rate',
  mon_kind_network: 'Network',
  mon_kind_energy: 'Energy',
  mon_kind_core: 'Frame timing',
  SAMPLED_OPENFILE_MONITOR: 'Large recording — simplified view ({0} of {1} data points)',
  monitor_file_too_large: 'This record is abnormally large and exceeds the safe limit for opening.',
}

export const monitorZh: typeof monitorEn = {
  mon_drop_hint: '将保存的监控记录文件（.json）拖入窗口即可重新查看。',
  mon_opening: '正在打开记录…',
  mon_opened_title: '记录已打开',
  mon_file: '文件',
  mon_size: '大小',
  mon_col_kind: '指标',
  mon_col_points: '数据点',
  mon_points_all: '{0}',
  mon_points_kept: '{0} / {1}',
  mon_open_failed: '无法打开该记录',
  mon_kind_system: 'CPU、内存和磁盘',
  mon_kind_gpu: 'GPU 与帧率',
  mon_kind_network: '网络',
  mon_kind_energy: '能耗',
  mon_kind_core: '帧耗时',
  SAMPLED_OPENFILE_MONITOR: '记录较大，已简化显示（显示 {1} 个数据点中的 {0} 个）',
  monitor_file_too_large: '该记录文件异常过大，超出了可安全打开的上限。',
}

export type MonitorMessageId = keyof typeof monitorEn

// The text of a monitor id in the page's language; {0}... filled from the arguments.
export function tm(id: MonitorMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? monitorZh : monitorEn
  return (table[id] ?? monitorEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}
