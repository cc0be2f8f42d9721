// Per-tab view, built once per tab by createFiles; it takes over its element and the tab's getters.
import { t } from '../i18n.js';

export function createFiles(el) {
  return { el, label: t('Terminal') };
}
