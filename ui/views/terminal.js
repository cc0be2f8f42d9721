// Per-tab view, built once per tab by createTerminal; it takes over its element and the tab's getters.
import { t } from '../i18n.js';

export function createTerminal(el) {
  return { el, label: t('Terminal') };
}
