// Per-tab view, built once per tab by createVoice; it takes over its element and the tab's getters.
import { t } from '../i18n.js';

export function createVoice(el) {
  return { el, label: t('Terminal') };
}
