// Texts of the chat and contacts Export menus, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const cxEn = {
  cx_export: 'Export',
  cx_export_ticked: 'Export ticked ({0})',
  cx_export_all: 'Export all',
  cx_working: 'Exporting…',
  cx_html: 'HTML page',
  cx_excel: 'Excel workbook',
  cx_csv: 'CSV table',
  cx_txt: 'Text table',
  cx_json: 'JSON',
  cx_sql: 'SQL script',
  cx_saved: 'Saved to {0}',
  cx_show_folder: 'Show in folder',
  cx_failed: 'The export did not succeed.',
  cx_tick: 'Tick {0}',
}
export const cxZh: typeof cxEn = {
  cx_export: '导出',
  cx_export_ticked: '导出勾选的 ({0})',
  cx_export_all: '全部导出',
  cx_working: '正在导出…',
  cx_html: 'HTML 网页',
  cx_excel: 'Excel 工作簿',
  cx_csv: 'CSV 表格',
  cx_txt: '文本表格',
  cx_json: 'JSON',
  cx_sql: 'SQL 脚本',
  cx_saved: '已保存到 {0}',
  cx_show_folder: '在文件夹中显示',
  cx_failed: '导出未成功。',
  cx_tick: '勾选 {0}',
}
export type ChatExportMessageId = keyof typeof cxEn

export function tx(id: ChatExportMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? cxZh : cxEn
  return (table[id] ?? cxEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}

export type ChatFormat = 'html' | 'excel' | 'csv' | 'txt' | 'json' | 'sql'
export const chatFormats: ChatFormat[] = ['html', 'excel', 'csv', 'txt', 'json', 'sql']
export const contactFormats: ChatFormat[] = ['excel', 'csv', 'txt', 'json', 'sql']
