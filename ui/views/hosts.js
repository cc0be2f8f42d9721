// Host list of the sidebar. Every host field is outside text and is escaped on insertion.
import { t } from '../i18n.js';
import { esc } from '../dialog.js';
import { icon } from '../icons.js';

function pingLabel(ms) {
  if (ms === undefined) return { text: '', cls: '' };
  if (ms === null) return { text: '> 5 s', cls: 'r' };
  const cls = ms < 200 ? 'g' : ms < 1000 ? 'a' : 'r';
  return { text: `${ms} ms`, cls };
}

function login(host) {
  const user = host.user === '' ? '?' : host.user;
  return `${user}@${host.address}${host.port === 22 ? '' : `:${host.port}`}`;
}

export function renderHosts(list, hosts, filter, { onConnect, onEdit, state, ping, active }) {
  const needle = filter.trim().toLowerCase();
  const shown = hosts.filter((h) => `${h.name} ${h.user} ${h.address}`.toLowerCase().includes(needle));
  list.replaceChildren();
  if (shown.length === 0) {
    const none = document.createElement('div');
    none.className = 'none';
    none.innerHTML = hosts.length > 0
      ? esc(t('Kein Treffer für „{0}“', filter.trim()))
      : `${esc(t('Noch keine Hosts.'))}<br>${esc(t('„Neuer Host“ legt einen an oder importiert deine SSH-Config.'))}`;
    list.append(none);
    return;
  }
  for (const host of shown) {
    const row = document.createElement('div');
    row.className = host === active ? 'host on' : 'host';
    const p = pingLabel(ping(host));
    row.innerHTML = `<button type="button" class="hmain" title="${esc(t('Verbinden'))}">`
      + `<span class="hst"><span class="dot ${esc(state(host))}"></span><span class="ms ${p.cls}">${esc(p.text)}</span></span>`
      + `<span class="hs"><span class="n">${esc(host.name)}</span><span class="a">${esc(login(host))}</span></span></button>`
      + `<button type="button" class="ib edit" title="${esc(t('Bearbeiten'))}" aria-label="${esc(t('{0} bearbeiten', host.name))}">${icon('edit')}</button>`;
    row.querySelector('.hmain').addEventListener('click', () => onConnect(host));
    row.querySelector('.edit').addEventListener('click', () => onEdit(host));
    list.append(row);
  }
}

// Filled in with the host form.
export async function editHost() {
  return null;
}
