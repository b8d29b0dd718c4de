// Texts of the backup-data section, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const backupdataEn = {
  bd_intro: 'Pick one of the device’s backup records, then one of its views. The views read the record’s unpacked files on this computer; nothing is sent to the device.',
  bd_no_device: 'Select a device in the Device section first.',
  bd_records_title: 'Backup records',
  bd_loading: 'Reading the backup records…',
  bd_records_unavailable: 'The backup records could not be listed.',
  bd_no_records: 'This device has no backup records on this computer yet.',
  bd_reload: 'Reload',
  bd_pick_record: 'Pick a backup record in the tree on the left.',
  bd_not_unpacked: 'This record is not unpacked yet. Unpack it in the Backups section to read its data.',
  bd_view_empty: 'Nothing to show in this view yet.',
  bd_encrypted: 'Encrypted',
  bd_full: 'Full backup',
  bd_partial: 'Partial backup',
  bd_unknown_kind: 'Backup',
  bd_apps: '{0} apps',
  bd_view_contacts: 'Contacts',
  bd_view_sms: 'Messages',
  bd_view_calls: 'Call history',
  bd_view_notes: 'Notes',
  bd_view_photos: 'Photos',
  bd_view_calendar: 'Calendar',
  bd_view_reminders: 'Reminders',
  bd_view_safari: 'Safari',
  bd_view_health: 'Health',
  bd_view_voicememos: 'Voice memos',
  bd_view_apps: 'Installed apps',
  bd_view_homescreen: 'Home screen',
  bd_view_permissions: 'Privacy permissions',
  bd_view_accounts: 'Accounts',
  bd_view_keychain: 'Keychain',
  bd_view_wechat: 'WeChat',
  bd_view_whatsapp: 'WhatsApp',
}

export const backupdataZh: typeof backupdataEn = {
  bd_intro: '选择设备的一个备份记录，再选择其中的一个视图。视图读取该记录在本机解包后的文件，不会向设备发送任何内容。',
  bd_no_device: '请先在“设备信息”页选择一台设备。',
  bd_records_title: '备份记录',
  bd_loading: '正在读取备份记录…',
  bd_records_unavailable: '无法列出备份记录。',
  bd_no_records: '本机上还没有此设备的备份记录。',
  bd_reload: '重新读取',
  bd_pick_record: '请在左侧的树中选择一个备份记录。',
  bd_not_unpacked: '此记录尚未解包。请在“备份管理”中解包后再读取其数据。',
  bd_view_empty: '此视图暂无可显示的内容。',
  bd_encrypted: '已加密',
  bd_full: '完整备份',
  bd_partial: '部分备份',
  bd_unknown_kind: '备份',
  bd_apps: '{0} 个应用',
  bd_view_contacts: '通讯录',
  bd_view_sms: '信息',
  bd_view_calls: '通话记录',
  bd_view_notes: '备忘录',
  bd_view_photos: '照片',
  bd_view_calendar: '日历',
  bd_view_reminders: '提醒事项',
  bd_view_safari: 'Safari',
  bd_view_health: '健康',
  bd_view_voicememos: '语音备忘录',
  bd_view_apps: '已安装的应用',
  bd_view_homescreen: '主屏幕',
  bd_view_permissions: '隐私权限',
  bd_view_accounts: '账户',
  bd_view_keychain: '钥匙串',
  bd_view_wechat: '微信',
  bd_view_whatsapp: 'WhatsApp',
}

export type BackupdataMessageId = keyof typeof backupdataEn

// The text of a backup-data id in the page's language; {0}... filled from the arguments.
export function tb(id: BackupdataMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? backupdataZh : backupdataEn
  return (table[id] ?? backupdataEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}
