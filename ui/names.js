// Names from outside the page (files, hosts, tunnels, keys) as the page shows them. A name is
// anything a server or a user chose, so it may hold characters that change how the text
// around it is laid out: a right-to-left override would reverse the rest of a sentence and
// hide a file's real extension, a line break would split a status line, runs of spaces would
// collapse. The page shows such characters as visible marks and sets every name apart from
// the text around it; the name itself (what is sent to the backend) is never changed.

// Characters that steer the direction of the text around them: the embeddings, overrides,
// isolates and marks of the Unicode bidirectional algorithm.
const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/gu;
// C0 and C1 control characters and DEL.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/gu;

const FSI = '\u2068';
const PDI = '\u2069';

const hex = (c) => c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');

/**
 * The name with its direction controls written out as ⟨U+202E⟩ and its control characters
 * as their visible pictures (a line feed as ␊): what the user needs to see of it, on one line.
 * @param {unknown} name
 */
export function visible(name) {
  return String(name)
    .replace(BIDI, (c) => `⟨U+${hex(c)}⟩`)
    .replace(CONTROL, (c) => {
      const code = c.codePointAt(0);
      if (code < 0x20) return String.fromCodePoint(0x2400 + code);
      if (code === 0x7f) return '\u2421';
      return `⟨U+${hex(c)}⟩`;
    });
}

/**
 * A name to set into a sentence or a tooltip: visible() between the isolate marks, so the name
 * and the sentence around it keep their own directions whatever the name holds.
 * @param {unknown} name
 */
export const isolated = (name) => `${FSI}${visible(name)}${PDI}`;

// Elements of the class `clip` are cut with an ellipsis where they lack room; hovering one,
// or the button that holds it (a button's children take no pointer events), shows its whole
// text as the tooltip. The tooltip is set only while the text is cut and never replaces a
// tooltip of the page's own.
function onHover(ev) {
  const at = ev.target;
  if (!(at instanceof Element)) return;
  const clip = at.classList.contains('clip') ? at : at.tagName === 'BUTTON' ? at.querySelector('.clip') : null;
  if (!clip) return;
  const own = at.dataset.tip !== undefined && at.dataset.clipTip === undefined;
  if (own) return;
  if (clip.scrollWidth > clip.clientWidth + 1) {
    at.dataset.tip = clip.textContent;
    at.dataset.clipTip = '';
  } else if (at.dataset.clipTip !== undefined) {
    delete at.dataset.tip;
    delete at.dataset.clipTip;
  }
}

if (typeof document !== 'undefined') document.addEventListener('mouseover', onHover, true);
