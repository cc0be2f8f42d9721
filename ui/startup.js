// Reading the store at start-up: the record of a ready page, or, for an unreadable store file,
// the offer to set it aside and start with an empty host list.
import { api } from './api.js';
import { t, lang } from './i18n.js';
import { alertBox, ask } from './dialog.js';
import * as store from './store.js';

export async function readStore() {
  const failure = await store.read();
  if (failure === null) {
    api.log('sys', 'ui_ready', { lang, hosts: store.hosts().length, window: [window.innerWidth, window.innerHeight, window.devicePixelRatio] });
    return;
  }
  api.log('sys', 'store_corrupt', { error: failure });
  const title = t('Gespeicherte Hosts nicht lesbar');
  if (
    await ask(
      title,
      `${failure}\n\n${t('Velmora kann die Datei beiseitelegen und mit leerer Hostliste neu anfangen. Sie bleibt als Kopie im selben Ordner liegen.')}`,
      t('Neu anfangen'),
    )
  ) {
    try {
      await api.storeReset();
    } catch (e) {
      await alertBox(title, String(e));
    }
  }
}
