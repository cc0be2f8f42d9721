// Management dialog: settings, speech models, keys, known hosts, feedback and diagnostics.
import { t } from '../i18n.js';

export async function openSettings() {
  return t('Verwaltung');
}
