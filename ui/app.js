// Entry module of the page: wires the parts together and starts them. Its imports run first;
// the first of them reaches the translation module, so the language is fixed and the document
// translated before anything here runs.
//
//   store.js            the page's copy of the store, the only code that changes it
//   tabs.js, tab.js     the tab strip; one tab with its pane, views and connection
//   connection.js       a tab's connection as a state machine, with its questions
//   hostlist.js         the host list, the host form flow, import, connecting a host
//   settings-flow.js    settings changes, font-size keys, the voice setup
//   shell.js            window-wide handlers: drag and drop, shortcuts, window buttons
//   startup.js          reading the store at start-up
//   view.js, html.js    the shape of a view; markup with escaped values
//   tooltip.js          the page's own tooltips, kept out of the way of the controls
import * as store from './store.js';
import './tooltip.js';
import { desktop } from './api.js';
import { applySettings } from './views/terminal.js';
import { watchUpdates } from './update.js';
import { wireTabs, wireStrip, allTabs } from './tabs.js';
import { refreshHosts, refreshPings, edit } from './hostlist.js';
import { fontSize, voiceSetup, openManagement } from './settings-flow.js';
import { installShell, confirmUpdate, dropFiles } from './shell.js';
import { readStore } from './startup.js';

export { hostColor, HOST_COLORS, activeTab } from './tabs.js';
export { RESET_TERM_MODES } from './connection.js';
export { dropFiles };

const PING_PERIOD = 5000;
const $ = (id) => document.getElementById(id);

wireTabs({ fontSize, voiceSetup, refreshHosts, refreshPings });
store.onSettings(applySettings);

installShell(desktop.currentWindow(), { 'host-add': () => edit(null), 'settings': () => openManagement() });
wireStrip();
$('host-search').addEventListener('input', refreshHosts);
$('host-search').addEventListener('keydown', (ev) => {
  if (ev.key !== 'Enter' || ev.isComposing) return;
  ev.preventDefault();
  $('host-list').querySelector('.hmain')?.click();
});
desktop.version().then(
  (v) => {
    $('version').textContent = v;
  },
  () => {},
);

await readStore();
refreshHosts();
setInterval(() => {
  for (const tab of allTabs()) if (tab.conn.id !== null) tab.conn.measure();
}, PING_PERIOD);
watchUpdates(confirmUpdate);
