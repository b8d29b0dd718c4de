// Texts of the Data section's type list, table view and Export menu, in both languages.
import { language } from '../../i18n'
import { failureText, message, type NoticeText } from '../../store'
import type { ResultEnvelope } from '../../runtime/calls'

export const dataEn = {
  dt_view_safari_history: 'Safari history',
  dt_view_safari_tabs: 'Safari tabs',
  dt_mode_view: 'View',
  dt_mode_table: 'Table',
  dt_loading: 'Reading…',
  dt_unreadable: 'This data could not be read from the record.',
  dt_retry: 'Try again',
  dt_no_reason: 'The unpacked files may be damaged or incomplete.',
  dt_none: 'This record holds nothing of this kind.',
  dt_rows: '{0} items',
  dt_selected: '{0} selected',
  dt_select_all: 'Select all',
  dt_select_row: 'Select this item',
  dt_more: 'Show {0} more',
  dt_yes: 'Yes',
  dt_no: 'No',
  dt_export: 'Export',
  dt_export_pick: 'Select items to export first.',
  dt_working: 'Exporting…',
  dt_fmt_html: 'HTML page',
  dt_fmt_excel: 'Excel workbook',
  dt_fmt_csv: 'CSV',
  dt_fmt_txt: 'Text (TXT)',
  dt_fmt_json: 'JSON',
  dt_fmt_sql: 'SQL script',
  dt_fmt_ics: 'iCalendar (.ics)',
  dt_fmt_vcf: 'vCard (.vcf)',
  dt_fmt_files: 'Files into a folder',
  dt_fmt_images: 'Pictures of the pages',
  dt_saved: 'Saved to {0}',
  dt_copied_all: 'Copied {0} of {1} files to {2}',
  dt_copied_some: 'Only {0} of {1} files were copied to {2}. The first copy that failed: {3}',
  dt_copied_none: 'No file could be copied: {0}',
  dt_failed: 'The export failed. Check that the chosen folder can be written and has free space, then try again.',
  dt_show_folder: 'Show in folder',
  dt_images_hint: 'The pictures of the home screen pages are saved here, in the home screen view: choose “Save pages as images”.',
  dt_keychain_warn_title: 'Passwords in plain text',
  dt_keychain_warn: 'The exported file holds the keychain’s passwords as plain, readable text. Keep it somewhere private and delete it when you no longer need it.',
  dt_keychain_go: 'Export anyway',
  dt_cancel: 'Cancel',
  dt_password: 'Backup password',
  dt_password_needed: 'This record is encrypted. Enter its backup password to read the keychain.',
  dt_password_wrong: 'The backup password is not right. Try again.',
  dt_read: 'Read',
}

export const dataZh: typeof dataEn = {
  dt_view_safari_history: 'Safari 历史记录',
  dt_view_safari_tabs: 'Safari 标签页',
  dt_mode_view: '视图',
  dt_mode_table: '表格',
  dt_loading: '正在读取…',
  dt_unreadable: '无法从此记录读取这些数据。',
  dt_retry: '重试',
  dt_no_reason: '解包的文件可能已损坏或不完整。',
  dt_none: '此记录中没有这类数据。',
  dt_rows: '共 {0} 项',
  dt_selected: '已选 {0} 项',
  dt_select_all: '全选',
  dt_select_row: '选择此项',
  dt_more: '再显示 {0} 项',
  dt_yes: '是',
  dt_no: '否',
  dt_export: '导出',
  dt_export_pick: '请先选择要导出的项目。',
  dt_working: '正在导出…',
  dt_fmt_html: 'HTML 网页',
  dt_fmt_excel: 'Excel 工作簿',
  dt_fmt_csv: 'CSV',
  dt_fmt_txt: '文本 (TXT)',
  dt_fmt_json: 'JSON',
  dt_fmt_sql: 'SQL 脚本',
  dt_fmt_ics: 'iCalendar (.ics)',
  dt_fmt_vcf: 'vCard (.vcf)',
  dt_fmt_files: '文件复制到文件夹',
  dt_fmt_images: '主屏幕页面图片',
  dt_saved: '已保存到 {0}',
  dt_copied_all: '已复制 {0}/{1} 个文件到 {2}',
  dt_copied_some: '只复制了 {0}/{1} 个文件到 {2}。第一个失败的复制：{3}',
  dt_copied_none: '没有文件被复制：{0}',
  dt_failed: '导出失败。请确认所选文件夹可写且空间充足，然后重试。',
  dt_show_folder: '在文件夹中显示',
  dt_images_hint: '主屏幕页面的图片在此主屏幕视图中保存：请点击“将各页存为图片”。',
  dt_keychain_warn_title: '密码将以明文导出',
  dt_keychain_warn: '导出的文件会以明文保存钥匙串中的密码，任何人都能读取。请妥善保管，不再需要时请删除。',
  dt_keychain_go: '仍然导出',
  dt_cancel: '取消',
  dt_password: '备份密码',
  dt_password_needed: '此记录已加密。请输入备份密码以读取钥匙串。',
  dt_password_wrong: '备份密码不正确，请重试。',
  dt_read: '读取',
}

export type DataMessageId = keyof typeof dataEn

export function td(id: DataMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? dataZh : dataEn
  return (table[id] ?? dataEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}

// The data types of a record in the page's order, and the formats each one offers.
export const dataTypeKeys = [
  'sms', 'contacts', 'photos', 'safari', 'safari-history', 'safari-tabs', 'calendar', 'callhistory', 'notes',
  'reminders', 'voicememos', 'health', 'tcc', 'installed-apps', 'homescreen', 'accounts', 'keychain',
] as const
export type DataTypeKey = (typeof dataTypeKeys)[number]

const tableFormats = ['excel', 'csv', 'txt', 'json', 'sql'] as const
export type ExportFormat = 'html' | 'ics' | 'vcf' | 'files' | 'images' | (typeof tableFormats)[number]

// What an export's answer tells the user: a written file, or how many files a folder export copied
// (null when the save dialog was cancelled). `folder` is what "show in folder" opens.
export type ExportOutcome = { kind: 'ok' | 'partial' | 'bad'; text: NoticeText; folder?: string }
export function exportOutcome(d: unknown): ExportOutcome | null {
  if (d === null || d === undefined || d === '') return null
  if (typeof d === 'string') return { kind: 'ok', text: message(td, 'dt_saved', d), folder: d }
  const s = d as { Copied?: number; Total?: number; DestDir?: string; Error?: string }
  const copied = s.Copied ?? 0, total = s.Total ?? 0, dest = s.DestDir ?? ''
  // The summary's first copy error says why; without one the page's own words stand in.
  const why = () => (s.Error?.trim() ? s.Error : td('dt_no_reason'))
  if (total > 0 && copied === 0) return { kind: 'bad', text: () => td('dt_copied_none', why()) }
  if (copied < total || s.Error) return { kind: 'partial', text: () => td('dt_copied_some', copied, total, dest, why()), folder: dest }
  return { kind: 'ok', text: message(td, 'dt_copied_all', copied, total, dest), folder: dest }
}

export function formatsOf(key: string): ExportFormat[] {
  switch (key) {
    case 'sms':
    case 'notes':
      return ['html', ...tableFormats]
    case 'contacts':
      return ['vcf', ...tableFormats]
    case 'calendar':
    case 'reminders':
      return ['ics', ...tableFormats]
    case 'photos':
    case 'voicememos':
      return ['files', ...tableFormats]
    case 'homescreen':
      return ['images', ...tableFormats]
    default:
      return [...tableFormats]
  }
}

// Column heads of the table view: the records' field names in the page's language; others as named.
const fieldsEn: Record<string, string> = {
  ID: 'ID', Title: 'Title', URL: 'URL', Name: 'Name', FirstName: 'First name', LastName: 'Last name',
  Organization: 'Company', Phone: 'Phone', Nickname: 'Nickname', JobTitle: 'Job title', Department: 'Department',
  Note: 'Note', Notes: 'Notes', HasAvatar: 'Picture', AvatarID: 'Picture ID', Text: 'Text', Peer: 'Contact',
  Sender: 'Sender', Receiver: 'Receiver', IsFromMe: 'Sent by me', Service: 'Service', Date: 'Time',
  PluginApp: 'App', RichTitle: 'Link title', Snippet: 'Preview', Body: 'Text', Modified: 'Modified',
  Start: 'Start', End: 'End', IsUser: 'Own calendar', Address: 'Number', Duration: 'Duration',
  Originated: 'Outgoing', Answered: 'Answered', CallType: 'Call type', VisitTime: 'Visited', Folder: 'Folder',
  Hidden: 'Hidden', OrderIndex: 'Order', Client: 'App ID', ClientName: 'App', AuthValue: 'Access',
  LastModified: 'Changed', BundleID: 'Bundle ID', DisplayName: 'Name', Version: 'Version', AppType: 'Type',
  List: 'List', Completed: 'Completed', Flagged: 'Flagged', Priority: 'Priority', Due: 'Due', Created: 'Created',
  CompletedAt: 'Completed at', Path: 'File', Filename: 'File name', OriginalName: 'Original name',
  Directory: 'Folder', Width: 'Width', Height: 'Height', Size: 'Size', Kind: 'Kind', IsLive: 'Live Photo',
  LivePlayable: 'Clip plays', Description: 'Description', Username: 'User name', Identifier: 'Identifier',
  Type: 'Type', TypeID: 'Type ID', OwningBundle: 'Owning app ID', OwningName: 'Owning app', Active: 'Enabled',
  Authenticated: 'Signed in', Visible: 'Visible', Class: 'Class', Account: 'Account', Label: 'Label',
  AccessGroup: 'Access group', Protection: 'Protection', Secret: 'Password', IsLogin: 'Website login',
  DataType: 'Type code', Category: 'Category', Unit: 'Unit', Count: 'Records', Source: 'Source',
  DeviceClass: 'Device class', ProductType: 'Model', WallpaperSource: 'Wallpaper', Table: 'Table',
  Detail: 'Details', Value: 'Latest month', Mode: 'Summed as', Segments: 'Parts',
}
const fieldsZh: Record<string, string> = {
  ID: 'ID', Title: '标题', URL: '网址', Name: '名称', FirstName: '名', LastName: '姓', Organization: '公司',
  Phone: '电话', Nickname: '昵称', JobTitle: '职位', Department: '部门', Note: '备注', Notes: '备注',
  HasAvatar: '头像', AvatarID: '头像 ID', Text: '内容', Peer: '联系人', Sender: '发送者', Receiver: '接收者',
  IsFromMe: '由我发送', Service: '服务', Date: '时间', PluginApp: '应用', RichTitle: '链接标题', Snippet: '摘要',
  Body: '正文', Modified: '修改时间', Start: '开始', End: '结束', IsUser: '本地日历', Address: '号码', Duration: '时长',
  Originated: '呼出', Answered: '已接听', CallType: '通话类型', VisitTime: '访问时间', Folder: '文件夹', Hidden: '隐藏',
  OrderIndex: '顺序', Client: '应用 ID', ClientName: '应用', AuthValue: '授权', LastModified: '修改时间',
  BundleID: 'Bundle ID', DisplayName: '名称', Version: '版本', AppType: '类型', List: '列表', Completed: '已完成',
  Flagged: '已标记', Priority: '优先级', Due: '截止', Created: '创建时间', CompletedAt: '完成时间', Path: '文件',
  Filename: '文件名', OriginalName: '原文件名', Directory: '文件夹', Width: '宽', Height: '高', Size: '大小',
  Kind: '类别', IsLive: '实况照片', LivePlayable: '可播放', Description: '描述', Username: '用户名',
  Identifier: '标识符', Type: '类型', TypeID: '类型 ID', OwningBundle: '所属应用 ID', OwningName: '所属应用',
  Active: '已启用', Authenticated: '已登录', Visible: '可见', Class: '类别', Account: '账户', Label: '标签',
  AccessGroup: '访问组', Protection: '保护级别', Secret: '密码', IsLogin: '网站登录', DataType: '类型代码',
  Category: '类别', Unit: '单位', Count: '记录数', Source: '来源', DeviceClass: '设备类别', ProductType: '型号',
  WallpaperSource: '墙纸', Table: '数据表', Detail: '说明', Value: '最近一个月', Mode: '汇总方式', Segments: '段落',
}
export function fieldLabel(k: string): string {
  return (language.value === 'zh-CN' ? fieldsZh : fieldsEn)[k] ?? k
}

// A read of the record's data: its answer's Data, or what the user is told of its failure, kept to
// be shown through `shown` (the answer's own text; the page's words when it gave none).
export type ReadResult = { ok: true; data: unknown } | { ok: false; failure: NoticeText }
export async function readData(call: Promise<ResultEnvelope | null | undefined>): Promise<ReadResult> {
  let r: ResultEnvelope | null | undefined
  try {
    r = await call
  } catch {
    r = null
  }
  if (r && r.Status === 0) return { ok: true, data: r.Data }
  return { ok: false, failure: failureText(r, message(td, 'dt_no_reason')) }
}

// What a file export's answer tells: the file written, nothing when its dialog was cancelled, or
// why it failed.
export type SaveNote = { ok: true; path: string } | { ok: false; failure: NoticeText }
export async function saveAnswer(call: Promise<ResultEnvelope | null | undefined>): Promise<SaveNote | null> {
  const r = await readData(call)
  if (!r.ok) return { ok: false, failure: r.failure }
  return typeof r.data === 'string' && r.data ? { ok: true, path: r.data } : null
}
