import { createApp } from 'vue'
import App from './App.vue'
import './style.css'
import { language } from './i18n'
import * as bindings from './generated/bindings'
import { runtime } from './runtime/runtime'
import { EventsOff, EventsOn, EventsOnce, EventsOnMultiple } from './runtime/events'

// The call stubs and the runtime, reachable from the developer console (and end-to-end tests):
// window.go.app.CheckConfig(), window.runtime.WindowMinimise().
const { methodIds: _ids, ...services } = bindings
Object.assign(window, { go: services, runtime: { ...runtime, EventsOn, EventsOnce, EventsOnMultiple, EventsOff } })

// A file dropped on the page must not replace it; the window reports dropped files itself.
for (const type of ['dragover', 'drop']) window.addEventListener(type, (e) => e.preventDefault())

document.documentElement.lang = language.value
createApp(App).mount('#app')
