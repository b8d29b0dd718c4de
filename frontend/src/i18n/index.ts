// The page's language and its text lookup.
import { ref } from 'vue'
import { enUS, zhCN, type MessageId } from './messages'

export type Language = 'en-US' | 'zh-CN'

const stored = (() => {
  try {
    return localStorage.getItem('tovrax.language')
  } catch {
    return null
  }
})()

function initialLanguage(): Language {
  if (stored === 'en-US' || stored === 'zh-CN') return stored
  return (navigator.language || '').toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US'
}

export const language = ref<Language>(initialLanguage())

export function setPageLanguage(l: Language): void {
  language.value = l
  document.documentElement.lang = l
  try {
    localStorage.setItem('tovrax.language', l)
  } catch {
    /* private mode: the choice lasts for this page only */
  }
}

// The text of an id in the page's language; {0}, {1}... are filled from the arguments.
export function t(id: MessageId | string, ...args: (string | number)[]): string {
  const table: Record<string, string> = language.value === 'zh-CN' ? zhCN : enUS
  const text = table[id] ?? (enUS as Record<string, string>)[id] ?? id
  return text.replace(/\{(\d+)\}/g, (_, i) => String(args[Number(i)] ?? ''))
}
