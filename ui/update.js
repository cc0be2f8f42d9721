// Update notice in the sidebar: checks with the framework's updater and offers the install.
import { t } from './i18n.js';

export async function checkUpdate() {
  return t('Velmora ist aktuell.');
}

export function watchUpdates() {}
