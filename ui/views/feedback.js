// The feedback dialog behind the management dialog's error-report button. The report leaves
// only when the user presses "Bericht senden"; the dialog is closed by then, and the answer
// comes as an alert over whatever is shown.
import { api } from '../api.js';
import { t } from '../i18n.js';
import { icon } from '../icons.js';
import { html } from '../html.js';
import { openDialog, alertBox } from '../dialog.js';

export async function openFeedback() {
  api.log('ui', 'feedback_open');
  const { dialog, done } = openDialog(html`<h2>${icon('bug')}${t('Fehler melden')}</h2>
    <p>${t('Beschreibe kurz, was passiert ist oder was nicht wie erwartet funktioniert hat.')}</p>
    <label class="field"><span>${t('Beschreibung')}</span><textarea class="in msg" name="message" rows="4" required 
      placeholder="${t('Was hast du gemacht und was ist stattdessen passiert?')}" autofocus></textarea></label>
    <label class="field"><span>${t('Kontakt für Rückfragen (freiwillig)')}</span><input class="in" type="text" name="contact" 
      placeholder="${t('E-Mail oder Discord-Name')}"></label>
    <label class="check"><input type="checkbox" name="include_logs" checked><span>${t('Technisches Diagnose-Protokoll anhängen')}</span></label>
    <div class="rowf"><span class="hint">${t('Enthält nur technische Abläufe dieser Sitzung – niemals Passwörter, Schlüssel, Server-Adressen, Dateinamen oder Terminal-Inhalte.')}</span>
      <button type="button" class="btn sm preview-log">${t('Protokoll ansehen')}</button></div>
    <div class="fp log-box" hidden></div>
    <div class="acts"><button value="" class="btn" formnovalidate>${t('Abbrechen')}</button>
      <button value="send" class="btn pri">${t('Bericht senden')}</button></div>`);

  const box = dialog.querySelector('.log-box');
  dialog.querySelector('.preview-log').addEventListener('click', async () => {
    if (!box.hidden) {
      box.hidden = true;
      return;
    }
    let text = '';
    try {
      text = String((await api.logPreview()) ?? '');
    } catch {
      text = '';
    }
    box.textContent = text === '' ? '–' : text;
    box.hidden = false;
  });

  const { action, data } = await done;
  if (action !== 'send') return;
  try {
    const id = await api.feedbackSend(data.message ?? '', data.contact ?? '', data.include_logs !== undefined);
    await alertBox(t('Bericht gesendet'), t('Danke! Dein Bericht wurde unter der Nummer {0} übertragen.', id));
  } catch (err) {
    await alertBox(t('Senden fehlgeschlagen'), String(err));
  }
}
