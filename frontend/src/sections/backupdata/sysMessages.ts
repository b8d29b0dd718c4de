// Texts of the system-data views of backup data (contacts, calendar, reminders, voice memos,
// permissions, calls, browser), in both languages (the same ids in each table).
import { language } from '../../i18n'

export const sysEn = {
  sy_loading: 'Reading…',
  sy_unreadable: 'This data cannot be read from the record. The unpacked files may be damaged or incomplete.',
  sy_none: 'This record holds nothing of this kind.',
  sy_select_all: 'Select all',
  sy_selected: '{0} selected',
  sy_saved: 'Saved to {0}',
  sy_save_failed: 'The file could not be saved. Check that the chosen folder can be written and has free space.',
  sy_working: 'Working…',
  sy_no_title: '(no title)',
  sy_no_name: '(no name)',
  sy_phones: 'Phone',
  sy_emails: 'E-mail',
  sy_urls: 'Web',
  sy_addresses: 'Address',
  sy_organization: 'Company',
  sy_job: 'Job title',
  sy_nickname: 'Nickname',
  sy_note: 'Note',
  sy_pick_contact: 'Pick a contact on the left.',
  sy_export_vcard_chosen: 'Export vCard ({0})',
  sy_export_vcard_all: 'Export all as vCard',
  sy_export_ics: 'Export iCalendar',
  sy_by_date: 'By date',
  sy_by_list: 'By list',
  sy_all_day_none: 'No time',
  sy_priority: 'Priority',
  sy_prio_none: 'None',
  sy_prio_high: 'High',
  sy_prio_medium: 'Medium',
  sy_prio_low: 'Low',
  sy_done: 'Completed',
  sy_open: 'Open',
  sy_flagged: 'Flagged',
  sy_due: 'Due {0}',
  sy_no_list: 'No list',
  sy_copy_chosen: 'Copy to folder ({0})',
  sy_copy_summary: 'Copied {0} of {1} to {2}',
  sy_copy_some_failed: 'Some recordings could not be copied: their files are missing from the record or the folder cannot be written.',
  sy_copy_failed: 'The recordings could not be copied.',
  sy_audio_missing: 'The audio of this recording is not in the record.',
  sy_play: 'Play',
  sy_no_folder: 'Recordings',
  sy_apps: '{0} apps',
  sy_allowed: 'Allowed',
  sy_denied: 'Denied',
  sy_limited: 'Limited',
  sy_asked: 'Ask',
  sy_call_phone: 'Phone',
  sy_call_facetime_video: 'FaceTime Video',
  sy_call_facetime_audio: 'FaceTime Audio',
  sy_call_other: 'Other',
  sy_outgoing: 'Outgoing',
  sy_incoming: 'Incoming',
  sy_missed: 'Missed',
  sy_unknown_number: 'Unknown',
  sy_bookmarks: 'Bookmarks',
  sy_history: 'History',
  sy_tabs: 'Tabs',
  sy_hidden: 'Hidden',
  sy_col_type: 'Type',
  sy_col_direction: 'Direction',
  sy_col_duration: 'Duration',
  sy_col_time: 'Time',
  sy_col_number: 'Number',
  perm_camera: 'Camera',
  perm_photos: 'Photos',
  perm_photos_add: 'Add to photos',
  perm_microphone: 'Microphone',
  perm_contacts: 'Contacts',
  perm_calendar: 'Calendars',
  perm_reminders: 'Reminders',
  perm_motion: 'Motion & fitness',
  perm_bluetooth: 'Bluetooth',
  perm_media: 'Media & Apple Music',
  perm_speech: 'Speech recognition',
  perm_faceid: 'Face ID',
  perm_tracking: 'Tracking',
  perm_homekit: 'Home',
  perm_siri: 'Siri',
  perm_focus: 'Focus',
  perm_nearby: 'Nearby interaction',
  perm_location: 'Location',
}

export const sysZh: typeof sysEn = {
  sy_loading: '正在读取…',
  sy_unreadable: '无法从该记录读取这类数据。解包后的文件可能已损坏或不完整。',
  sy_none: '该记录中没有这类数据。',
  sy_select_all: '全选',
  sy_selected: '已选 {0} 项',
  sy_saved: '已保存到 {0}',
  sy_save_failed: '文件未能保存。请确认所选文件夹可写且有足够空间。',
  sy_working: '处理中…',
  sy_no_title: '（无标题）',
  sy_no_name: '（无姓名）',
  sy_phones: '电话',
  sy_emails: '邮箱',
  sy_urls: '网址',
  sy_addresses: '地址',
  sy_organization: '公司',
  sy_job: '职位',
  sy_nickname: '昵称',
  sy_note: '备注',
  sy_pick_contact: '请在左侧选择一位联系人。',
  sy_export_vcard_chosen: '导出 vCard（{0}）',
  sy_export_vcard_all: '全部导出为 vCard',
  sy_export_ics: '导出 iCalendar',
  sy_by_date: '按日期',
  sy_by_list: '按列表',
  sy_all_day_none: '无时间',
  sy_priority: '优先级',
  sy_prio_none: '无',
  sy_prio_high: '高',
  sy_prio_medium: '中',
  sy_prio_low: '低',
  sy_done: '已完成',
  sy_open: '未完成',
  sy_flagged: '已标记',
  sy_due: '截止 {0}',
  sy_no_list: '无列表',
  sy_copy_chosen: '复制到文件夹（{0}）',
  sy_copy_summary: '已复制 {0}/{1} 个到 {2}',
  sy_copy_some_failed: '部分录音未能复制：记录中缺少其文件，或文件夹不可写。',
  sy_copy_failed: '录音未能复制。',
  sy_audio_missing: '记录中没有这条录音的音频。',
  sy_play: '播放',
  sy_no_folder: '录音',
  sy_apps: '{0} 个应用',
  sy_allowed: '允许',
  sy_denied: '拒绝',
  sy_limited: '有限',
  sy_asked: '询问',
  sy_call_phone: '电话',
  sy_call_facetime_video: 'FaceTime 视频',
  sy_call_facetime_audio: 'FaceTime 音频',
  sy_call_other: '其它',
  sy_outgoing: '呼出',
  sy_incoming: '呼入',
  sy_missed: '未接',
  sy_unknown_number: '未知',
  sy_bookmarks: '书签',
  sy_history: '历史记录',
  sy_tabs: '标签页',
  sy_hidden: '已隐藏',
  sy_col_type: '类型',
  sy_col_direction: '方向',
  sy_col_duration: '时长',
  sy_col_time: '时间',
  sy_col_number: '号码',
  perm_camera: '相机',
  perm_photos: '照片',
  perm_photos_add: '添加到照片',
  perm_microphone: '麦克风',
  perm_contacts: '通讯录',
  perm_calendar: '日历',
  perm_reminders: '提醒事项',
  perm_motion: '运动与健身',
  perm_bluetooth: '蓝牙',
  perm_media: '媒体与 Apple Music',
  perm_speech: '语音识别',
  perm_faceid: '面容 ID',
  perm_tracking: '跟踪',
  perm_homekit: '家庭',
  perm_siri: 'Siri',
  perm_focus: '专注模式',
  perm_nearby: '附近互动',
  perm_location: '定位',
}

export type SysMessageId = keyof typeof sysEn

export function tsy(id: SysMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? sysZh : sysEn
  return (table[id] ?? sysEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}

// Unix seconds as a local date and time in the page's language; "" for 0.
export function fmtTime(seconds: number, dateOnly = false): string {
  if (!seconds) return ''
  const d = new Date(seconds * 1000)
  const opts: Intl.DateTimeFormatOptions = dateOnly
    ? { year: 'numeric', month: 'short', day: 'numeric', weekday: 'short' }
    : { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' }
  return d.toLocaleString(language.value, opts)
}

export function fmtDuration(seconds: number): string {
  const s = Math.max(0, Math.trunc(seconds))
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60
  const pad = (n: number) => String(n).padStart(2, '0')
  return h > 0 ? `${h}:${pad(m)}:${pad(r)}` : `${m}:${pad(r)}`
}

// The readable name of a permission service identifier; unknown ones without their prefix.
const services: Record<string, SysMessageId> = {
  kTCCServiceCamera: 'perm_camera', kTCCServicePhotos: 'perm_photos', kTCCServicePhotosAdd: 'perm_photos_add',
  kTCCServiceMicrophone: 'perm_microphone', kTCCServiceAddressBook: 'perm_contacts',
  kTCCServiceContactsLimited: 'perm_contacts', kTCCServiceContactsFull: 'perm_contacts',
  kTCCServiceCalendar: 'perm_calendar', kTCCServiceReminders: 'perm_reminders', kTCCServiceMotion: 'perm_motion',
  kTCCServiceBluetoothAlways: 'perm_bluetooth', kTCCServiceBluetoothPeripheral: 'perm_bluetooth',
  kTCCServiceBluetoothWhileInUse: 'perm_bluetooth', kTCCServiceMediaLibrary: 'perm_media',
  kTCCServiceSpeechRecognition: 'perm_speech', kTCCServiceFaceID: 'perm_faceid',
  kTCCServiceUserTracking: 'perm_tracking', kTCCServiceWillow: 'perm_homekit', kTCCServiceSiri: 'perm_siri',
  kTCCServiceFocusStatus: 'perm_focus', kTCCServiceNearbyInteraction: 'perm_nearby',
  kTCCServiceLocation: 'perm_location',
}
export function serviceName(id: string): string {
  const key = services[id]
  return key ? tsy(key) : id.replace(/^kTCCService/, '')
}

// A reader's answer as a list, or null when it failed (its raw text is never shown).
export async function readList<T>(call: Promise<{ Status: number; Data: unknown } | null | undefined>): Promise<T[] | null> {
  try {
    const r = await call
    if (!r || r.Status !== 0) return null
    return Array.isArray(r.Data) ? (r.Data as T[]) : []
  } catch {
    return null
  }
}
