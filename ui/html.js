// Markup built as text, with one rule: every value placed into a `html` template is escaped,
// unless it is markup itself (the result of another `html` template, of `raw`, or of `icon`).
// So a host name, a file name or a server text can never become an element or an attribute.
//
//   el.innerHTML = html`<b>${host.name}</b>${icon('x')}`;
//   html`<ul>${items.map((i) => html`<li>${i}</li>`)}</ul>`   // arrays are joined
//   html`${wrong && errorHint(text)}`                        // null, undefined, false: nothing
//
// A line break in a template's own text, with the indentation around it, is dropped, so a
// template can span lines without adding white space between elements; inside a tag (between
// two attributes) it stays one space, so an attribute list can span lines too. Markup is joined by
// nesting templates or by arrays, never with `+` (which would turn it back into plain text,
// and plain text is escaped when it is placed into a template).

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Text form of any value, safe inside markup and inside quoted attribute values.
export function esc(value) {
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// Markup that is already safe. Its text form is the markup, so it can be assigned to
// innerHTML or joined like a string.
class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

// Marks text as markup. Only for markup the page writes itself, never for outside text.
export const raw = (text) => new Markup(String(text));

function part(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(part).join('');
  if (value === null || value === undefined || value === false) return '';
  return esc(value);
}

// The template's own text without its line breaks, once per template.
const joined = new WeakMap();
function statics(strings) {
  let s = joined.get(strings);
  if (!s) {
    s = strings.map((x) =>
      x.replace(/[ \t]*\n\s*/g, (gap, at, text) => {
        const before = text[at - 1];
        const after = text[at + gap.length];
        const between = before !== undefined && after !== undefined && before !== '>' && after !== '<';
        return between ? ' ' : '';
      }),
    );
    joined.set(strings, s);
  }
  return s;
}

export function html(strings, ...values) {
  const s = statics(strings);
  let out = s[0];
  for (let i = 0; i < values.length; i++) out += part(values[i]) + s[i + 1];
  return new Markup(out);
}
