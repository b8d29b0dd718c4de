// Texts of the device-files section, in both languages (the same ids in each table).
import { language } from '../../i18n'
import { formatDateTime } from '../../format'

export const filesEn = {
  fl_tab_user: 'User files',
  fl_tab_system: 'System files',
  fl_root: 'Media',
  fl_system_root: 'Device',
  fl_no_device: 'Select a device in the Device section first.',
  fl_up: 'Up',
  fl_refresh: 'Refresh',
  fl_new_folder: 'New folder',
  fl_upload: 'Upload files',
  fl_download: 'Download',
  fl_delete: 'Delete',
  fl_remove_empty: 'Remove empty folders',
  fl_col_name: 'Name',
  fl_col_type: 'Type',
  fl_col_size: 'Size',
  fl_col_modified: 'Modified',
  fl_col_created: 'Created',
  fl_type_dir: 'Folder',
  fl_type_file: 'File',
  fl_type_link: 'Link',
  fl_type_other: 'Other',
  fl_empty: 'This folder is empty.',
  fl_loading: 'Reading the folder…',
  fl_selected: '{0} selected',
  fl_drop_hint: 'Drop files here to upload them into this folder.',
  fl_system_hint: 'Names only: the developer tools list any path of the device.',
  fl_folder_name: 'Name of the new folder',
  fl_create: 'Create',
  fl_cancel: 'Cancel',
  fl_confirm_delete: 'Delete {0} items from the device? This cannot be undone.',
  fl_confirm_delete_one: 'Delete {0} item from the device? This cannot be undone.',
  fl_name_invalid: 'A folder name cannot be empty, ".", ".." or contain "/".',
  fl_pulling: 'Downloading {0} of {1}: {2}',
  fl_pushing: 'Uploading {0} items…',
  fl_pushing_one: 'Uploading {0} item…',
  fl_working: 'Working…',
  fl_pulled: 'Downloaded {0} items.',
  fl_pulled_one: 'Downloaded {0} item.',
  fl_pull_cancelled: 'Download stopped after {0} of {1} items.',
  fl_pull_cancelled_one: 'Download stopped after {0} of {1} item.',
  fl_pushed: 'Uploaded {0} items.',
  fl_pushed_one: 'Uploaded {0} item.',
  fl_deleted: 'Deleted {0} items.',
  fl_deleted_one: 'Deleted {0} item.',
  fl_drop_system: 'The dropped files were not uploaded: files go into a folder of User files; System files can only be browsed.',
  fl_drop_busy: 'The dropped files were not uploaded: wait until the current work on the device has finished, then drop them again.',
  fl_created: 'Folder created.',
  fl_cleaned: 'Empty folders removed.',
  fl_fail_list: 'This folder could not be read from the device.',
  fl_fail_pull: 'Downloading from the device failed.',
  fl_fail_push: 'Uploading to the device failed. Check that the files still exist and are regular files or folders.',
  fl_fail_delete: 'Some items could not be deleted.',
  fl_fail_mkdir: 'The folder could not be created.',
  fl_fail_clean: 'Empty folders could not be removed.',
}

export const filesZh: typeof filesEn = {
  fl_tab_user: '用户文件',
  fl_tab_system: '系统文件',
  fl_root: '媒体',
  fl_system_root: '设备',
  fl_no_device: '请先在“设备信息”页选择一台设备。',
  fl_up: '上一级',
  fl_refresh: '刷新',
  fl_new_folder: '新建文件夹',
  fl_upload: '上传文件',
  fl_download: '下载',
  fl_delete: '删除',
  fl_remove_empty: '删除空文件夹',
  fl_col_name: '名称',
  fl_col_type: '类型',
  fl_col_size: '大小',
  fl_col_modified: '修改时间',
  fl_col_created: '创建时间',
  fl_type_dir: '文件夹',
  fl_type_file: '文件',
  fl_type_link: '链接',
  fl_type_other: '其他',
  fl_empty: '此文件夹为空。',
  fl_loading: '正在读取文件夹…',
  fl_selected: '已选 {0} 项',
  fl_drop_hint: '将文件拖到此处即可上传到当前文件夹。',
  fl_system_hint: '仅显示名称：通过开发者工具列出设备上的任意路径。',
  fl_folder_name: '新文件夹名称',
  fl_create: '创建',
  fl_cancel: '取消',
  fl_confirm_delete: '确定从设备删除 {0} 项吗？此操作无法撤销。',
  fl_confirm_delete_one: '确定从设备删除 {0} 项吗？此操作无法撤销。',
  fl_name_invalid: '文件夹名称不能为空、“.”、“..”，也不能包含“/”。',
  fl_pulling: '正在下载第 {0} / {1} 项：{2}',
  fl_pushing: '正在上传 {0} 项…',
  fl_pushing_one: '正在上传 {0} 项…',
  fl_working: '正在处理…',
  fl_pulled: '已下载 {0} 项。',
  fl_pulled_one: '已下载 {0} 项。',
  fl_pull_cancelled: '已在 {1} 项中的第 {0} 项后停止下载。',
  fl_pull_cancelled_one: '已在 {1} 项中的第 {0} 项后停止下载。',
  fl_pushed: '已上传 {0} 项。',
  fl_pushed_one: '已上传 {0} 项。',
  fl_deleted: '已删除 {0} 项。',
  fl_deleted_one: '已删除 {0} 项。',
  fl_drop_system: '拖入的文件未上传：文件只能放入「用户文件」中的文件夹，「系统文件」仅供浏览。',
  fl_drop_busy: '拖入的文件未上传：请等设备上当前的操作完成后再拖入。',
  fl_created: '文件夹已创建。',
  fl_cleaned: '空文件夹已删除。',
  fl_fail_list: '无法从设备读取此文件夹。',
  fl_fail_pull: '从设备下载失败。',
  fl_fail_push: '上传到设备失败。请确认文件仍然存在，并且是普通文件或文件夹。',
  fl_fail_delete: '部分项目未能删除。',
  fl_fail_mkdir: '无法创建文件夹。',
  fl_fail_clean: '无法删除空文件夹。',
}

export type FilesMessageId = keyof typeof filesEn

// The text of an id in the page's language; {0}... filled from the arguments.
export function tf(id: FilesMessageId, ...args: (string | number)[]): string {
  const table = language.value === 'zh-CN' ? filesZh : filesEn
  return (table[id] ?? filesEn[id] ?? id).replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}

// A file time (nanoseconds) in the page's one date form.
export function formatTime(ns: number): string {
  return ns ? formatDateTime(ns / 1e9) : ''
}

export interface AfcEntry {
  Name: string
  Type: string
  Mode: number
  Size: number
  Blocks: number
  Nlink: number
  MTimeNs: number
  BTimeNs: number
  LinkTarget: string
}

export type SortKey = 'Name' | 'Type' | 'Size' | 'MTimeNs' | 'BTimeNs'

// Folders first, then by the chosen column.
export function sortEntries(list: AfcEntry[], key: SortKey, ascending: boolean): AfcEntry[] {
  const dir = ascending ? 1 : -1
  return [...list].sort((a, b) => {
    const fa = a.Type === 'S_IFDIR' ? 0 : 1
    const fb = b.Type === 'S_IFDIR' ? 0 : 1
    if (fa !== fb) return fa - fb
    const va = a[key]
    const vb = b[key]
    const c = typeof va === 'number' && typeof vb === 'number' ? va - vb : String(va).localeCompare(String(vb))
    return c === 0 ? a.Name.localeCompare(b.Name) : c * dir
  })
}
