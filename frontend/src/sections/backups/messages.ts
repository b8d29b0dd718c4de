// Texts of the backups section, in both languages (the same ids in each table).
import { language } from '../../i18n'

export const backupsEn = {
  bk_intro: 'Back up the selected device to this computer, unpack a backup to read its data, or restore one onto the device.',
  bk_no_device: 'Select a device in the Device section first.',
  bk_full: 'Full backup',
  bk_partial: 'Partial backup…',
  bk_records_title: 'Backups of this device',
  bk_no_records: 'This device has no backups on this computer yet.',
  bk_loading: 'Reading the backups…',
  bk_reload: 'Reload',
  bk_col_date: 'Date',
  bk_col_type: 'Type',
  bk_col_version: 'iOS',
  bk_col_encrypted: 'Encrypted',
  bk_col_apps: 'Apps',
  bk_col_unpacked: 'Unpacked',
  bk_col_actions: 'Actions',
  bk_kind_full: 'Full',
  bk_kind_partial: 'Partial',
  bk_kind_unknown: 'Unknown',
  bk_yes: 'Yes',
  bk_no: 'No',
  bk_unknown: '—',
  bk_unpack: 'Unpack',
  bk_unpack_again: 'Unpack again',
  bk_restore: 'Restore',
  bk_cancel: 'Cancel',
  bk_close: 'Close',
  bk_ok: 'OK',
  bk_checking_space: 'Checking the free space on this computer…',
  bk_space_short: 'Not enough free space: the device holds {0}, but only {1} are free at {2}.',
  bk_backing_up: 'Backing up the device…',
  bk_backing_up_hint: 'Keep the device unlocked and connected. The device may ask for its passcode.',
  bk_waiting_device: 'Waiting for the device to start…',
  bk_elapsed: 'Elapsed {0}',
  bk_remaining: 'About {0} left',
  bk_backup_done: 'The backup is finished.',
  bk_backup_cancelled: 'The backup was cancelled.',
  bk_cancelled_other_device: 'Another device was selected: the backup operation on {0} was cancelled.',
  bk_move_title: 'Move data to another device',
  bk_move_text: 'Export everything of one kind from this backup, in the format another device or app imports.',
  bk_move_unpack_first: 'Unpack this backup first to export its contacts, calendars, reminders, photos and voice memos.',
  bk_move_export: 'Export…',
  bk_move_busy: 'Exporting… {0}',
  bk_unpacking: 'Unpacking the backup…',
  bk_unpacking_hint: 'The device writes the backup’s files to this computer.',
  bk_unpack_done: 'The backup is unpacked.',
  bk_pruning: 'Trimming the backup to your choices…',
  bk_pruning_hint: 'Files of the apps and data you did not choose are removed from this backup.',
  bk_extracting: 'Gathering each app’s data…',
  bk_extracting_hint: 'Every app’s files are placed in a folder of its own.',
  bk_prepare_title: 'Prepare the partial backup',
  bk_prepare_text: 'This backup is encrypted. Enter its backup password to trim it to your choices and unpack it.',
  bk_unpack_password: 'Backup password',
  bk_unpack_title: 'Unpack an encrypted backup',
  bk_unpack_text: 'This backup is encrypted. Enter its backup password to unpack it.',
  bk_restore_title: 'Restore this backup?',
  bk_restore_text: 'The backup from {0} will be written onto “{1}”. Everything on the device is replaced by the backup, and the device restarts when it is done.',
  bk_restore_confirm: 'Restore and restart',
  bk_restoring: 'Restoring the device…',
  bk_restoring_hint: 'Do not disconnect the device until it has restarted.',
  bk_restore_done: 'The backup was restored. The device restarts now.',
  bk_restore_205: 'The device left out some items that it could not restore (205). The rest of the backup was restored.',
  bk_enc_title: 'Backup encryption',
  bk_enc_on: 'Backups of this device are encrypted with a password.',
  bk_enc_off: 'Backups of this device are not encrypted.',
  bk_enc_unknown: 'Whether backups are encrypted could not be read.',
  bk_enc_checking: 'Reading the encryption setting…',
  bk_set_password: 'Set password',
  bk_change_password: 'Change password',
  bk_remove_password: 'Remove password',
  bk_old_password: 'Current password',
  bk_new_password: 'New password',
  bk_repeat_password: 'Repeat the new password',
  bk_password_mismatch: 'The two new passwords differ.',
  bk_password_empty: 'Enter a password.',
  bk_password_saving: 'Waiting for the device…',
  bk_password_hint: 'The device may ask for its passcode to change the backup password.',
  bk_password_done: 'The backup password was changed.',
  bk_partial_title: 'Partial backup',
  bk_partial_text: 'Choose the data and the apps to back up.',
  bk_partial_categories: 'Data',
  bk_partial_apps: 'Apps',
  bk_partial_enc_only: 'Only with encrypted backups',
  bk_partial_start: 'Back up the chosen items',
  bk_partial_none: 'Choose at least one item.',
  bk_partial_loading: 'Reading the device’s apps…',
  bk_partial_no_apps: 'No apps were found on the device.',
  cat_sms: 'Messages',
  cat_contacts: 'Contacts',
  cat_photos: 'Photos',
  cat_safari: 'Safari',
  cat_callhistory: 'Call history',
  cat_keychain: 'Passwords',
  cat_calendar: 'Calendar',
  cat_notes: 'Notes',
  cat_tcc: 'Privacy permissions',
  cat_reminders: 'Reminders',
  cat_voicememos: 'Voice memos',
  cat_books: 'Books',
  cat_accounts: 'Accounts',
  cat_health: 'Health',
  cat_homekit: 'Home',
  cat_settings: 'Settings',
}

export const backupsZh: typeof backupsEn = {
  bk_intro: '将所选设备备份到本机，解包备份以读取其数据，或将备份恢复到设备。',
  bk_no_device: '请先在“设备”页选择一台设备。',
  bk_full: '完整备份',
  bk_partial: '部分备份…',
  bk_records_title: '此设备的备份',
  bk_no_records: '本机上还没有此设备的备份。',
  bk_loading: '正在读取备份…',
  bk_reload: '重新读取',
  bk_col_date: '日期',
  bk_col_type: '类型',
  bk_col_version: 'iOS',
  bk_col_encrypted: '加密',
  bk_col_apps: '应用',
  bk_col_unpacked: '已解包',
  bk_col_actions: '操作',
  bk_kind_full: '完整',
  bk_kind_partial: '部分',
  bk_kind_unknown: '未知',
  bk_yes: '是',
  bk_no: '否',
  bk_unknown: '—',
  bk_unpack: '解包',
  bk_unpack_again: '重新解包',
  bk_restore: '恢复',
  bk_cancel: '取消',
  bk_close: '关闭',
  bk_ok: '确定',
  bk_checking_space: '正在检查本机的可用空间…',
  bk_space_short: '可用空间不足：设备占用 {0}，但 {2} 只有 {1} 可用。',
  bk_backing_up: '正在备份设备…',
  bk_backing_up_hint: '请保持设备解锁并连接。设备可能会要求输入锁屏密码。',
  bk_waiting_device: '正在等待设备开始…',
  bk_elapsed: '已用时 {0}',
  bk_remaining: '约剩 {0}',
  bk_backup_done: '备份已完成。',
  bk_backup_cancelled: '备份已取消。',
  bk_cancelled_other_device: '已选择另一台设备：{0} 上的备份操作已取消。',
  bk_move_title: '将数据迁移到其他设备',
  bk_move_text: '从此备份导出某一类的全部数据，格式可供其他设备或应用导入。',
  bk_move_unpack_first: '请先解包此备份，才能导出其中的通讯录、日历、提醒事项、照片和语音备忘录。',
  bk_move_export: '导出…',
  bk_move_busy: '正在导出… {0}',
  bk_unpacking: '正在解包备份…',
  bk_unpacking_hint: '设备正在把备份中的文件写入本机。',
  bk_unpack_done: '备份已解包。',
  bk_pruning: '正在按所选内容精简备份…',
  bk_pruning_hint: '未选择的应用和数据的文件将从此备份中移除。',
  bk_extracting: '正在整理各应用的数据…',
  bk_extracting_hint: '每个应用的文件都会放入各自的文件夹。',
  bk_prepare_title: '准备部分备份',
  bk_prepare_text: '此备份已加密。请输入备份密码，以按所选内容精简并解包。',
  bk_unpack_password: '备份密码',
  bk_unpack_title: '解包加密的备份',
  bk_unpack_text: '此备份已加密。请输入备份密码以解包。',
  bk_restore_title: '恢复此备份？',
  bk_restore_text: '{0} 的备份将写入“{1}”。设备上的所有内容都会被备份替换，完成后设备会重新启动。',
  bk_restore_confirm: '恢复并重启',
  bk_restoring: '正在恢复设备…',
  bk_restoring_hint: '在设备重新启动之前请勿断开连接。',
  bk_restore_done: '备份已恢复，设备正在重新启动。',
  bk_restore_205: '设备跳过了一些无法恢复的项目（205），备份的其余部分已恢复。',
  bk_enc_title: '备份加密',
  bk_enc_on: '此设备的备份已使用密码加密。',
  bk_enc_off: '此设备的备份未加密。',
  bk_enc_unknown: '无法读取备份是否加密。',
  bk_enc_checking: '正在读取加密设置…',
  bk_set_password: '设置密码',
  bk_change_password: '更改密码',
  bk_remove_password: '移除密码',
  bk_old_password: '当前密码',
  bk_new_password: '新密码',
  bk_repeat_password: '再次输入新密码',
  bk_password_mismatch: '两次输入的新密码不一致。',
  bk_password_empty: '请输入密码。',
  bk_password_saving: '正在等待设备…',
  bk_password_hint: '更改备份密码时，设备可能会要求输入锁屏密码。',
  bk_password_done: '备份密码已更改。',
  bk_partial_title: '部分备份',
  bk_partial_text: '选择要备份的数据和应用。',
  bk_partial_categories: '数据',
  bk_partial_apps: '应用',
  bk_partial_enc_only: '仅限加密备份',
  bk_partial_start: '备份所选项目',
  bk_partial_none: '请至少选择一项。',
  bk_partial_loading: '正在读取设备上的应用…',
  bk_partial_no_apps: '设备上没有找到应用。',
  cat_sms: '短信',
  cat_contacts: '通讯录',
  cat_photos: '照片',
  cat_safari: 'Safari 浏览器',
  cat_callhistory: '通话记录',
  cat_keychain: '密码',
  cat_calendar: '日历',
  cat_notes: '备忘录',
  cat_tcc: '隐私权限',
  cat_reminders: '提醒事项',
  cat_voicememos: '语音备忘录',
  cat_books: '图书',
  cat_accounts: '账户',
  cat_health: '健康',
  cat_homekit: '家庭',
  cat_settings: '设置',
}

export type BackupsMessageId = keyof typeof backupsEn

// The text of an id in the page's language; {0}... filled from the arguments.
export function tk(id: BackupsMessageId | string, ...args: (string | number)[]): string {
  const table = (language.value === 'zh-CN' ? backupsZh : backupsEn) as Record<string, string>
  const en = backupsEn as Record<string, string>
  return (table[id] ?? en[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}

// A failed answer's text for the page: the backend's translated message, never the raw error.
export function failureText(r: { Data: unknown; Error: string } | undefined, fallback: string): string {
  const data = r && typeof r.Data === 'string' ? r.Data.trim() : ''
  return data || fallback
}

// The restore hint the device's code 205 gets (a number of its own, not part of a longer one).
export function mentions205(r: { Data: unknown; Error: string } | undefined): boolean {
  if (!r) return false
  return /(^|[^0-9])205([^0-9]|$)/.test(String(r.Error ?? '')) || /(^|[^0-9])205([^0-9]|$)/.test(String(r.Data ?? ''))
}

// Seconds as h:mm:ss or m:ss.
export function clock(seconds: number): string {
  const s = Math.max(0, Math.round(seconds))
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const r = String(s % 60).padStart(2, '0')
  return h ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`
}

// A byte count in the units a user reads.
export function bytes(n: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let v = Math.max(0, n)
  let i = 0
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000
    i++
  }
  return `${v >= 10 || i === 0 ? Math.round(v) : v.toFixed(1)} ${units[i]}`
}

// "2026-12-31_16-20-05[-2]" as "2026-12-31 16:20:05"; other names as they are.
export function recordDate(name: string): string {
  const m = /^(\d{4}-\d{2}-\d{2})_(\d{2})-(\d{2})-(\d{2})/.exec(name)
  return m ? `${m[1]} ${m[2]}:${m[3]}:${m[4]}` : name
}
