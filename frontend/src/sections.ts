// The sections of the workbench, in the order the navigation shows them.
import type { MessageId } from './i18n/messages'

export interface Section {
  id: string
  group: 'device' | 'backup'
  title: MessageId
  description: MessageId
  icon: string // SVG path data on a 24x24 grid, drawn as a stroke
}

export const sections: Section[] = [
  { id: 'device', group: 'device', title: 'section_device', description: 'desc_device', icon: 'M8 2.5h8a2 2 0 0 1 2 2v15a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2v-15a2 2 0 0 1 2-2zM11 18.5h2' },
  { id: 'apps', group: 'device', title: 'section_apps', description: 'desc_apps', icon: 'M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z' },
  { id: 'files', group: 'device', title: 'section_files', description: 'desc_files', icon: 'M3 6.5a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z' },
  { id: 'console', group: 'device', title: 'section_console', description: 'desc_console', icon: 'M3 5h18v14H3zM7 10l3 2-3 2M12 15h5' },
  { id: 'crash', group: 'device', title: 'section_crash', description: 'desc_crash', icon: 'M12 3l9.5 16.5h-19zM12 10v4M12 17h.01' },
  { id: 'screenshots', group: 'device', title: 'section_screenshots', description: 'desc_screenshots', icon: 'M4 7h3l2-2.5h6L17 7h3v12H4zM12 10.5a3 3 0 1 0 0 6 3 3 0 0 0 0-6z' },
  { id: 'location', group: 'device', title: 'section_location', description: 'desc_location', icon: 'M12 21s-6.5-6.2-6.5-11a6.5 6.5 0 0 1 13 0c0 4.8-6.5 11-6.5 11zM12 7.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z' },
  { id: 'profiles', group: 'device', title: 'section_profiles', description: 'desc_profiles', icon: 'M12 3l7.5 3v5.5c0 4.5-3.2 8.2-7.5 9.5-4.3-1.3-7.5-5-7.5-9.5V6zM9 12l2 2 4-4' },
  { id: 'monitor', group: 'device', title: 'section_monitor', description: 'desc_monitor', icon: 'M3 12h4l2.5-6 4 12 2.5-6H21' },
  { id: 'powerlog', group: 'device', title: 'section_powerlog', description: 'desc_powerlog', icon: 'M3 8h15v8H3zM18 10.5h2.5v3H18zM7 10.5l-1.5 3h3L7 16' },
  { id: 'backups', group: 'backup', title: 'section_backups', description: 'desc_backups', icon: 'M4 14.5a4.5 4.5 0 0 1 3.3-8.2 6 6 0 0 1 11.2 2.2A3.8 3.8 0 0 1 18 17.5H7M12 11v8M9 16l3 3 3-3' },
  { id: 'backupdata', group: 'backup', title: 'section_backupdata', description: 'desc_backupdata', icon: 'M5 5h14v4H5zM5 11h14v4H5zM5 17h14v2H5M8 7h.01M8 13h.01' },
]
