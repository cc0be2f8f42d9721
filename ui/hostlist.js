// The host list of the sidebar wired to the store and the tabs: drawing it, the host form
// flow, the import from the SSH configuration, and connecting a host.
import { api } from './api.js';
import { t } from './i18n.js';
import { alertBox } from './dialog.js';
import { renderHosts, updatePings, editHost } from './views/hosts.js';
import * as store from './store.js';
import { activeTab, hostState, hostPing, labelTabs, openTab, recentTab, rehome, selectTab } from './tabs.js';

const $ = (id) => document.getElementById(id);

/** Redraws the host list, filtered by the search field. */
export function refreshHosts() {
  const shown = activeTab();
  renderHosts($('host-list'), store.hosts(), $('host-search').value, {
    onConnect: connect,
    onEdit: (h) => edit(h),
    state: hostState,
    ping: hostPing,
    active: shown ? shown.host : null,
  });
}

/** Refreshes only the response times, so hover, focus and running clicks stay. */
export function refreshPings() {
  updatePings($('host-list'), hostPing);
}

/**
 * The host form flow for `host` (null: a new host). Resolves to the saved host record, or
 * null (cancelled, removed, import chosen).
 */
export async function edit(host, hint = '') {
  await store.loaded;
  const res = await editHost(host, store.hosts(), hint);
  if (!res) return null;
  if (res.import) {
    await importHosts();
    return null;
  }
  let result = null;
  if (res.remove) {
    store.removeHost(host);
    api.secretForget(host, store.hosts()).catch(() => {});
  } else {
    store.putHost(host, res.host);
    if (host) rehome(host, res.host);
    result = res.host;
  }
  labelTabs();
  refreshHosts();
  await store.save();
  return result;
}

/** Adds the hosts of the user's SSH configuration that are not stored yet, and reports. */
export async function importHosts() {
  try {
    const res = await api.hostsImport(store.hosts().map((h) => h.name));
    if (res.hosts.length > 0) {
      store.addHosts(res.hosts);
      refreshHosts();
      await store.save();
    }
    const parts = [res.hosts.length > 0 ? t('Importiert: {0}', res.hosts.map((h) => h.name).join(', ')) : t('Keine neuen Hosts in der SSH-Config gefunden.')];
    if (res.skipped.length > 0) parts.push(t('Ausgelassen, weil sie einen Sprung-Host (ProxyJump) brauchen: {0}', res.skipped.join(', ')));
    await alertBox(t('Import'), parts.join('\n\n'));
  } catch (err) {
    await alertBox(t('Import fehlgeschlagen'), String(err));
  }
}

/**
 * The connect action of a host row: asks for a missing user first; shows a tab of the host
 * that is connecting or has just connected; else opens a tab and connects it.
 */
export async function connect(host) {
  if (!host.user) {
    host = await edit(host, t('Zum Verbinden fehlt noch der Benutzer.'));
    if (!host) return;
  }
  const busy = recentTab(host);
  if (busy) {
    selectTab(busy);
    return;
  }
  openTab(host).conn.attach();
}
