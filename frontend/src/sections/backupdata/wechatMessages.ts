// Texts of the WeChat view of backup data, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const wxEn = {
  wx_loading: 'Reading the WeChat data…',
  wx_unreadable: 'The WeChat data of this record cannot be read.',
  wx_none: 'This record holds no WeChat account.',
  wx_accounts: 'Accounts',
  wx_account_meta: 'Chats: {0} · messages: {1}',
  wx_tab_chats: 'Chats',
  wx_tab_contacts: 'Contacts',
  wx_list_loading: 'Loading…',
  wx_chats_failed: 'The chats of this account cannot be read.',
  wx_contacts_failed: 'The contacts of this account cannot be read.',
  wx_no_chats: 'This account has no chats.',
  wx_no_contacts: 'This account has no contacts.',
  wx_count: 'Messages: {0}',
  wx_unread: '{0} unread',
  wx_pick: 'Pick a chat on the left.',
  wx_chat_loading: 'Loading the messages…',
  wx_chat_failed: 'The messages of this chat cannot be read.',
  wx_older_failed: 'The older messages of this chat cannot be read.',
  wx_chat_empty: 'This chat holds no messages.',
  wx_older: 'Loading older messages…',
  wx_start: 'Start of the chat',
  wx_me: 'Me',
  wx_picture_loading: 'Loading picture…',
  wx_picture_missing: 'Picture not available',
  wx_voice_play: 'Play voice message',
  wx_voice_loading: 'Loading voice…',
  wx_voice_missing: 'Voice message not available',
  wx_video: 'Video',
  wx_alias: 'WeChat ID: {0}',
  wx_contact_added: 'Added {0}',
}

export const wxZh: typeof wxEn = {
  wx_loading: '正在读取微信数据…',
  wx_unreadable: '无法读取此记录的微信数据。',
  wx_none: '此记录中没有微信账号。',
  wx_accounts: '账号',
  wx_account_meta: '{0} 个会话 · {1} 条消息',
  wx_tab_chats: '会话',
  wx_tab_contacts: '联系人',
  wx_list_loading: '正在加载…',
  wx_chats_failed: '无法读取此账号的会话。',
  wx_contacts_failed: '无法读取此账号的联系人。',
  wx_no_chats: '此账号没有会话。',
  wx_no_contacts: '此账号没有联系人。',
  wx_count: '{0} 条消息',
  wx_unread: '{0} 条未读',
  wx_pick: '请在左侧选择一个会话。',
  wx_chat_loading: '正在加载消息…',
  wx_chat_failed: '无法读取此会话的消息。',
  wx_older_failed: '无法读取此会话更早的消息。',
  wx_chat_empty: '此会话中没有消息。',
  wx_older: '正在加载更早的消息…',
  wx_start: '已到会话开头',
  wx_me: '我',
  wx_picture_loading: '正在加载图片…',
  wx_picture_missing: '图片不可用',
  wx_voice_play: '播放语音消息',
  wx_voice_loading: '正在加载语音…',
  wx_voice_missing: '语音消息不可用',
  wx_video: '视频',
  wx_alias: '微信号：{0}',
  wx_contact_added: '添加于 {0}',
}

export type WxMessageId = keyof typeof wxEn

export function tw(id: WxMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? wxZh : wxEn
  return (table[id] ?? wxEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}
