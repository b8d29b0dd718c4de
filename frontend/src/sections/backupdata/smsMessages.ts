// Texts of the Messages view of backup data, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const smsEn = {
  sms_loading: 'Reading the messages…',
  sms_unreadable: 'The messages of this record could not be read.',
  sms_none: 'This record holds no messages.',
  sms_conversations: 'Conversations',
  sms_unknown_peer: 'Unknown number',
  sms_count: '{0} messages',
  sms_pick: 'Pick a conversation on the left.',
  sms_select_all: 'Select all',
  sms_selected: '{0} selected',
  sms_export_html: 'Export HTML',
  sms_exporting: 'Exporting…',
  sms_exported: 'Saved to {0}',
  sms_export_failed: 'The messages could not be exported: {0}',
  sms_picture_loading: 'Loading picture…',
  sms_picture_missing: 'Picture not available',
  sms_audio_missing: 'Audio not available',
  sms_attachment: 'Attachment',
  sms_unnamed: 'Unnamed file',
  sms_sticker: 'Sticker',
  sms_video: 'Video',
  sms_me: 'Me',
  sms_search: 'Filter conversations',
}

export const smsZh: typeof smsEn = {
  sms_loading: '正在读取信息…',
  sms_unreadable: '无法读取此记录的信息。',
  sms_none: '此记录中没有信息。',
  sms_conversations: '会话',
  sms_unknown_peer: '未知号码',
  sms_count: '{0} 条消息',
  sms_pick: '请在左侧选择一个会话。',
  sms_select_all: '全选',
  sms_selected: '已选 {0} 个',
  sms_export_html: '导出 HTML',
  sms_exporting: '正在导出…',
  sms_exported: '已保存到 {0}',
  sms_export_failed: '无法导出信息：{0}',
  sms_picture_loading: '正在加载图片…',
  sms_picture_missing: '图片不可用',
  sms_audio_missing: '音频不可用',
  sms_attachment: '附件',
  sms_unnamed: '未命名文件',
  sms_sticker: '贴纸',
  sms_video: '视频',
  sms_me: '我',
  sms_search: '筛选会话',
}

export type SmsMessageId = keyof typeof smsEn

export function ts(id: SmsMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? smsZh : smsEn
  return (table[id] ?? smsEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}
