// Texts of the WhatsApp view of backup data, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const waEn = {
  wa_loading: 'Reading WhatsApp data…',
  wa_unreadable: 'The WhatsApp data of this record cannot be read. The unpacked files may be damaged or incomplete.',
  wa_none: 'This record holds no WhatsApp chats.',
  wa_tab_chats: 'Chats',
  wa_tab_calls: 'Calls',
  wa_owner: 'Account owner',
  wa_search: 'Filter chats',
  wa_group: 'Group',
  wa_pick: 'Pick a chat on the left.',
  wa_messages_loading: 'Loading messages…',
  wa_messages_failed: 'The messages of this chat cannot be read.',
  wa_no_messages: 'This chat holds no messages that can be shown.',
  wa_older_loading: 'Loading older messages…',
  wa_older: 'Load older messages',
  wa_me: 'Me',
  wa_kind_image: 'Photo',
  wa_kind_video: 'Video',
  wa_kind_audio: 'Voice message',
  wa_kind_sticker: 'Sticker',
  wa_kind_live: 'Live Photo',
  wa_kind_call: 'Call',
  wa_attachment: 'Attachment',
  wa_picture_loading: 'Loading picture…',
  wa_picture_missing: 'Picture not available',
  wa_audio_loading: 'Loading voice message…',
  wa_audio_missing: 'Voice message not available',
  wa_group_welcome: 'Welcome to the group “{0}”',
  wa_member_joined: '{0} joined the group',
  wa_call_incoming: 'Incoming call',
  wa_call_outgoing: 'Outgoing call',
  wa_call_missed: 'Missed call',
  wa_video_call_incoming: 'Incoming video call',
  wa_video_call_outgoing: 'Outgoing video call',
  wa_video_call_missed: 'Missed video call',
  wa_call_unanswered: 'Call not answered',
  wa_biz_title: 'Business profile',
  wa_biz_category: 'Category',
  wa_biz_description: 'About',
  wa_biz_address: 'Address',
  wa_biz_website: 'Website',
  wa_biz_email: 'E-mail',
  wa_biz_since: 'On WhatsApp',
  wa_calls_loading: 'Reading the call history…',
  wa_calls_failed: 'The call history of this record cannot be read.',
  wa_calls_none: 'This record holds no WhatsApp calls.',
  wa_calls_count: '{0} calls',
  wa_calls_details: 'Details',
  wa_calls_total: 'Total {0}',
  wa_calls_unknown: 'Unknown',
}

export const waZh: typeof waEn = {
  wa_loading: '正在读取 WhatsApp 数据…',
  wa_unreadable: '无法读取此记录的 WhatsApp 数据。解包的文件可能已损坏或不完整。',
  wa_none: '此记录中没有 WhatsApp 聊天。',
  wa_tab_chats: '聊天',
  wa_tab_calls: '通话',
  wa_owner: '账号本人',
  wa_search: '筛选聊天',
  wa_group: '群组',
  wa_pick: '请在左侧选择一个聊天。',
  wa_messages_loading: '正在加载消息…',
  wa_messages_failed: '无法读取此聊天的消息。',
  wa_no_messages: '此聊天中没有可显示的消息。',
  wa_older_loading: '正在加载更早的消息…',
  wa_older: '加载更早的消息',
  wa_me: '我',
  wa_kind_image: '照片',
  wa_kind_video: '视频',
  wa_kind_audio: '语音消息',
  wa_kind_sticker: '贴纸',
  wa_kind_live: '实况照片',
  wa_kind_call: '通话',
  wa_attachment: '附件',
  wa_picture_loading: '正在加载图片…',
  wa_picture_missing: '图片不可用',
  wa_audio_loading: '正在加载语音消息…',
  wa_audio_missing: '语音消息不可用',
  wa_group_welcome: '欢迎加入群组“{0}”',
  wa_member_joined: '{0} 加入了群组',
  wa_call_incoming: '来电',
  wa_call_outgoing: '去电',
  wa_call_missed: '未接来电',
  wa_video_call_incoming: '视频来电',
  wa_video_call_outgoing: '视频去电',
  wa_video_call_missed: '未接视频来电',
  wa_call_unanswered: '对方未接听',
  wa_biz_title: '商家资料',
  wa_biz_category: '类别',
  wa_biz_description: '简介',
  wa_biz_address: '地址',
  wa_biz_website: '网站',
  wa_biz_email: '电子邮件',
  wa_biz_since: '加入 WhatsApp',
  wa_calls_loading: '正在读取通话记录…',
  wa_calls_failed: '无法读取此记录的通话记录。',
  wa_calls_none: '此记录中没有 WhatsApp 通话。',
  wa_calls_count: '{0} 次通话',
  wa_calls_details: '详情',
  wa_calls_total: '共 {0}',
  wa_calls_unknown: '未知',
}

export type WhatsAppMessageId = keyof typeof waEn

export function tw(id: WhatsAppMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? waZh : waEn
  return (table[id] ?? waEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}

// A Unix time as hour and minute in the page's language, "" for none.
export function waClock(unix: number): string {
  if (!unix) return ''
  return new Date(unix * 1000).toLocaleString(language.value, { hour: '2-digit', minute: '2-digit' })
}

// How a call is worded, by whether it was missed, incoming and video.
export function callWords(c: { Missed: boolean; Incoming: boolean; Video: boolean }): string {
  if (c.Missed && c.Incoming) return tw(c.Video ? 'wa_video_call_missed' : 'wa_call_missed')
  if (c.Missed) return tw('wa_call_unanswered')
  if (c.Video) return tw(c.Incoming ? 'wa_video_call_incoming' : 'wa_video_call_outgoing')
  return tw(c.Incoming ? 'wa_call_incoming' : 'wa_call_outgoing')
}
