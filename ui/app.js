// Entry module of the page. Its first import is the backend bridge, whose first import is the
// translation module, so the language is fixed and the document translated before anything
// here runs. Tabs, the connection flow, shortcuts and the store's editing build on this start.
import { api } from './api.js';
import { lang } from './i18n.js';
import { renderHosts } from './views/hosts.js';

const DEFAULT_STORE = () => ({
  version: 1,
  hosts: [],
  settings: {
    scrollback: 10000, font_size: 14, paste_dir: '~/velmora-paste', voice_model: '', voice_lang: '', language: '',
  },
});

let store = DEFAULT_STORE();
const bridge = window.__VELMORA__;
const win = bridge.window.getCurrentWindow();

function refreshHosts() {
  const filter = document.getElementById('host-search').value;
  renderHosts(document.getElementById('host-list'), store.hosts, filter, {
    onConnect: () => {}, onEdit: () => {}, state: () => '', ping: () => undefined, active: null,
  });
}

function bindWindowButtons() {
  for (const btn of document.querySelectorAll('[data-win]')) {
    btn.addEventListener('click', () => {
      const op = btn.dataset.win;
      if (typeof win[op] === 'function') win[op]();
    });
  }
}

bindWindowButtons();
document.addEventListener('contextmenu', (ev) => ev.preventDefault());
document.getElementById('host-search').addEventListener('input', refreshHosts);

bridge.app.getVersion().then((v) => { document.getElementById('version').textContent = v; }, () => {});

try {
  store = await api.storeLoad();
} catch {
  store = DEFAULT_STORE();
}
refreshHosts();
api.log('sys', 'ui_ready', {
  lang,
  hosts: store.hosts.length,
  window: [window.innerWidth, window.innerHeight, window.devicePixelRatio],
});
