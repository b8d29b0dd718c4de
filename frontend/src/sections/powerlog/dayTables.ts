// Reading one analysis page's tables of a day: the page's QueryMultiRaw and QueryMultiRawUserApps
// calls with the fixed table lists of tables.ts (never a name from the page's input), their
// progress, and a cache per device, day and page so that a page left while it reads is shown at
// once when the user comes back. An answer for another device or day than the page now shows is
// never applied, and answers asked before the archive was read again are not kept.
import { computed, onBeforeUnmount, ref, shallowRef, toRef, watch, type Ref } from 'vue'
import { apiClient, powerLog } from '../../generated/bindings'
import type { ResultEnvelope } from '../../runtime/calls'
import { message, type NoticeText } from '../../store'
import { language } from '../../i18n'
import { isPowerlogFailureId, tp } from './messages'
import { bluetoothSecondCall, powerlogPageTables } from './tables'
import { dayBefore, dayWindow, type Tables, type Zone } from './pageData'

export type PageId = keyof typeof powerlogPageTables

export interface PageData {
  raw: Tables
  users: Tables
  // Bluetooth: the day before, without the device state.
  before: Tables
}

interface Call {
  run: () => Promise<ResultEnvelope | undefined>
  put: (d: PageData, data: Tables) => void
  // A failure of this call leaves its part empty instead of failing the page.
  optional?: boolean
}

function callsFor(page: PageId, day: string): Call[] {
  const lists = powerlogPageTables[page]
  const calls: Call[] = [{ run: () => powerLog.QueryMultiRaw(day, [...lists.raw]), put: (d, t) => (d.raw = t) }]
  if (lists.userApps.length)
    calls.push({ run: () => powerLog.QueryMultiRawUserApps(day, [...lists.userApps]), put: (d, t) => (d.users = t) })
  if (page === 'BluetoothAccessory') {
    const prev = dayBefore(day)
    if (prev) calls.push({ run: () => powerLog.QueryMultiRaw(prev, [...bluetoothSecondCall]), put: (d, t) => (d.before = t), optional: true })
  }
  return calls
}

const cache = new Map<string, PageData>()
// Reads under way, shared by a page that is left and shown again while its calls run.
interface Flight {
  result: Promise<PageData | { failure: NoticeText }>
  progress: Ref<number>
  total: number
}
const flights = new Map<string, Flight>()
let cacheGeneration = 0
// The archive was read again (a sync): nothing read before stays.
export function forgetPowerlogPages() {
  cache.clear()
  flights.clear()
  cacheGeneration++
}

// Runs the page's calls once per key: the data, or the failure's text.
function fly(key: string, page: PageId, day: string): Flight {
  const running = flights.get(key)
  if (running) return running
  const generation = cacheGeneration
  const calls = callsFor(page, day)
  const progress = ref(0)
  const result = (async () => {
    const out: PageData = { raw: {}, users: {}, before: {} }
    let failed: NoticeText = ''
    await Promise.all(
      calls.map(async (c) => {
        const r = await c.run().catch(() => undefined)
        progress.value++
        if (r && r.Status === 0) c.put(out, (r.Data ?? {}) as Tables)
        else if (!c.optional && !failed) failed = failureText(r)
      }),
    )
    if (generation !== cacheGeneration) return failed ? { failure: failed } : out
    flights.delete(key)
    if (!failed) cache.set(key, out)
    return failed ? { failure: failed } : out
  })()
  const f = { result, progress, total: calls.length }
  flights.set(key, f)
  return f
}

// The backend writes app names into rows in the language it has when it answers. After a switch
// the page tells it the new one once more and waits for that answer, as the switch's own call may
// still be on its way; false when the language changed again meanwhile.
export async function backendSpeaksPageLanguage(): Promise<boolean> {
  const l = language.value
  await apiClient.SetLanguage(l)
  return l === language.value
}

// A failed answer in words, kept as it is made so that it shows in the page's language when it is
// shown: the backend's power-log failures by their id, else the answer's own (translated) text.
export function failureText(r: ResultEnvelope | undefined): NoticeText {
  if (!r) return message(tp, 'pl_page_failed')
  const id = String(r.Error ?? '')
  if (isPowerlogFailureId(id)) return message(tp, id)
  return String(r.Data ?? '') || message(tp, 'pl_page_failed')
}

// The page's data for the device and day the refs name; `done`/`total` count the answered calls.
export function useDayTables(page: PageId, device: Ref<string>, day: Ref<string>) {
  const data = shallowRef<PageData | null>(null)
  const loading = ref(false)
  const done = ref(0)
  const total = ref(0)
  const failure = ref<NoticeText>('')
  // The backend names apps in rows in the language of the call: a page read in the other language is
  // read again.
  const keyOf = () => `${device.value}|${day.value}|${page}|${language.value}`
  let alive = true

  async function load() {
    const key = keyOf()
    failure.value = ''
    const cached = cache.get(key)
    if (cached) {
      data.value = cached
      loading.value = false
      return
    }
    data.value = null
    if (!device.value || !day.value) {
      loading.value = false
      return
    }
    const f = fly(key, page, day.value)
    loading.value = true
    total.value = f.total
    const stop = watch(f.progress, (n) => alive && key === keyOf() && (done.value = n), { immediate: true })
    const r = await f.result
    stop()
    // Another device or day was chosen meanwhile: this answer is not the page's any more.
    if (!alive || key !== keyOf()) return
    loading.value = false
    if ('failure' in r) failure.value = r.failure
    else data.value = r
  }

  watch([device, day], load, { immediate: true })
  watch(language, async () => {
    if (!cache.has(keyOf()) && !(await backendSpeaksPageLanguage())) return
    if (alive) await load()
  })
  onBeforeUnmount(() => {
    alive = false
  })
  return { data, loading, done, total, failure, reload: load }
}

// What every analysis page starts from: its day's data and the day's window, from the page's
// props; `state` is what the page's frame (PlPage) shows while the data comes.
export function usePageDay(page: PageId, props: { device: string; day: string; zone: Zone | null }) {
  const t = useDayTables(page, toRef(props, 'device'), toRef(props, 'day'))
  return {
    state: t,
    data: t.data,
    w: computed(() => dayWindow(props.zone)),
    raw: computed(() => t.data.value?.raw ?? {}),
    users: computed(() => t.data.value?.users ?? {}),
  }
}
export type PageState = ReturnType<typeof useDayTables>
