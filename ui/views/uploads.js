// Per-tab view, built once per tab by createUploads; it takes over its element and the tab's getters.
export function createUploads(el) {
  return { el };
}

// File name of a pasted clipboard image, in local time: bild-2026-11-12-231405.png.
export function imageName(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `bild-${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}.png`;
}
