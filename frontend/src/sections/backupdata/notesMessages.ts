// Texts of the Notes view of backup data, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const notesEn = {
  nt_loading: 'Reading the notes…',
  nt_unreadable: 'The notes of this record could not be read.',
  nt_none: 'This record holds no notes.',
  nt_list: 'Notes',
  nt_untitled: '(Untitled)',
  nt_pick: 'Pick a note on the left.',
  nt_body_loading: 'Loading the whole note…',
  nt_body_unreadable: 'The whole note could not be read, so its preview is shown.',
  nt_select_all: 'Select all',
  nt_selected: '{0} selected',
  nt_export_chosen: 'Export selected ({0})',
  nt_export_all: 'Export all as HTML',
  nt_export_this: 'Export this note',
  nt_exporting: 'Exporting…',
  nt_exported: 'Saved to {0}',
  nt_export_failed: 'The notes could not be exported: {0}',
}

export const notesZh: typeof notesEn = {
  nt_loading: '正在读取备忘录…',
  nt_unreadable: '无法读取此记录的备忘录。',
  nt_none: '此记录中没有备忘录。',
  nt_list: '备忘录',
  nt_untitled: '（无标题）',
  nt_pick: '请在左侧选择一条备忘录。',
  nt_body_loading: '正在加载完整内容…',
  nt_body_unreadable: '无法读取这条备忘录的完整内容，下面显示的是摘要。',
  nt_select_all: '全选',
  nt_selected: '已选 {0} 条',
  nt_export_chosen: '导出所选（{0}）',
  nt_export_all: '全部导出为 HTML',
  nt_export_this: '导出这条备忘录',
  nt_exporting: '正在导出…',
  nt_exported: '已保存到 {0}',
  nt_export_failed: '无法导出备忘录：{0}',
}

export type NotesMessageId = keyof typeof notesEn

export function tn(id: NotesMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? notesZh : notesEn
  return (table[id] ?? notesEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}
