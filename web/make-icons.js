#!/usr/bin/env node
'use strict';
// Draws the icons served under /fixed/css/ and writes them into ../css:
//   node web/make-icons.js
// Needs only Node.js for the PNG files. no_image.webp is converted from a drawn
// PNG with cwebp (Debian package "webp"); without cwebp it is left as it is.
// The lock icon is also inlined as a data URL in page.css and pages.css; those
// data URLs are refreshed here so they always match locked_small.png.

const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const childProcess = require('child_process');

const OUT = path.join(__dirname, '..', 'css');

// ---------------------------------------------------------------- PNG writer

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// rgba: Uint8Array of w*h*4 bytes, straight (not premultiplied) alpha.
function encodePng(w, h, rgba) {
  const stride = w * 4;
  const raw = Buffer.alloc((stride + 1) * h);
  const cand = [Buffer.alloc(stride), Buffer.alloc(stride), Buffer.alloc(stride), Buffer.alloc(stride)];
  for (let y = 0; y < h; y++) {
    const row = y * stride;
    // filters 0 (none), 1 (sub), 2 (up), 4 (Paeth); keep the one with the
    // smallest sum of absolute values, the usual heuristic.
    for (let i = 0; i < stride; i++) {
      const x = rgba[row + i];
      const a = i >= 4 ? rgba[row + i - 4] : 0;
      const b = y > 0 ? rgba[row - stride + i] : 0;
      const c = i >= 4 && y > 0 ? rgba[row - stride + i - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      cand[0][i] = x;
      cand[1][i] = (x - a) & 0xff;
      cand[2][i] = (x - b) & 0xff;
      cand[3][i] = (x - pred) & 0xff;
    }
    let best = 0, bestSum = Infinity;
    for (let f = 0; f < 4; f++) {
      let s = 0;
      for (let i = 0; i < stride; i++) { const v = cand[f][i]; s += v < 128 ? v : 256 - v; }
      if (s < bestSum) { bestSum = s; best = f; }
    }
    raw[y * (stride + 1)] = [0, 1, 2, 4][best];
    cand[best].copy(raw, y * (stride + 1) + 1);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 6;  // colour type RGBA
  ihdr[10] = 0; // deflate
  ihdr[11] = 0; // adaptive filtering
  ihdr[12] = 0; // no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw, { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// ------------------------------------------------------------------- shapes
// A shape is { bb: [x0, y0, x1, y1], hit(x, y) -> boolean } in drawing units.

function rect(x0, y0, x1, y1, r = 0) {
  return {
    bb: [x0, y0, x1, y1],
    hit(x, y) {
      if (x < x0 || x > x1 || y < y0 || y > y1) return false;
      if (!r) return true;
      const cx = Math.min(Math.max(x, x0 + r), x1 - r);
      const cy = Math.min(Math.max(y, y0 + r), y1 - r);
      return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
    },
  };
}

function ellipse(cx, cy, rx, ry = rx) {
  return {
    bb: [cx - rx, cy - ry, cx + rx, cy + ry],
    hit(x, y) { return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1; },
  };
}

function poly(pts) {
  const xs = pts.map(p => p[0]), ys = pts.map(p => p[1]);
  return {
    bb: [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)],
    hit(x, y) {
      let inside = false;
      for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
        const [xi, yi] = pts[i], [xj, yj] = pts[j];
        if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
      }
      return inside;
    },
  };
}

// Polylines drawn with a round pen of the given width.
function stroke(lines, width) {
  const segs = [];
  for (const l of lines) {
    if (l.length === 1) segs.push([l[0][0], l[0][1], l[0][0], l[0][1]]);
    for (let i = 1; i < l.length; i++) segs.push([l[i - 1][0], l[i - 1][1], l[i][0], l[i][1]]);
  }
  const r = width / 2, r2 = r * r;
  const all = lines.flat();
  const xs = all.map(p => p[0]), ys = all.map(p => p[1]);
  return {
    bb: [Math.min(...xs) - r, Math.min(...ys) - r, Math.max(...xs) + r, Math.max(...ys) + r],
    hit(x, y) {
      for (const [ax, ay, bx, by] of segs) {
        const dx = bx - ax, dy = by - ay;
        const len2 = dx * dx + dy * dy;
        let t = len2 ? ((x - ax) * dx + (y - ay) * dy) / len2 : 0;
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        const ex = ax + t * dx - x, ey = ay + t * dy - y;
        if (ex * ex + ey * ey <= r2) return true;
      }
      return false;
    },
  };
}

function union(...s) {
  return {
    bb: [Math.min(...s.map(a => a.bb[0])), Math.min(...s.map(a => a.bb[1])),
      Math.max(...s.map(a => a.bb[2])), Math.max(...s.map(a => a.bb[3]))],
    hit(x, y) { return s.some(a => a.hit(x, y)); },
  };
}

function diff(a, b) {
  return { bb: a.bb, hit(x, y) { return a.hit(x, y) && !b.hit(x, y); } };
}

function inter(a, b) {
  return {
    bb: [Math.max(a.bb[0], b.bb[0]), Math.max(a.bb[1], b.bb[1]),
      Math.min(a.bb[2], b.bb[2]), Math.min(a.bb[3], b.bb[3])],
    hit(x, y) { return a.hit(x, y) && b.hit(x, y); },
  };
}

function ring(cx, cy, r, width) {
  return diff(ellipse(cx, cy, r + width / 2), ellipse(cx, cy, r - width / 2));
}

// Points of an elliptic arc; angles in degrees, 0 = right, 90 = down.
function arc(cx, cy, rx, ry, a0, a1, n = 0) {
  const steps = n || Math.max(6, Math.ceil(Math.abs(a1 - a0) / 10));
  const pts = [];
  for (let i = 0; i <= steps; i++) {
    const a = ((a0 + ((a1 - a0) * i) / steps) * Math.PI) / 180;
    pts.push([cx + rx * Math.cos(a), cy + ry * Math.sin(a)]);
  }
  return pts;
}

// ------------------------------------------------------------- stroke font
// Capitals and digits on a grid 6 units high; w is the advance width.

const GLYPHS = {
  ' ': { w: 1.6, l: [] },
  A: { w: 4.4, l: [[[0, 6], [2.2, 0], [4.4, 6]], [[0.8, 4], [3.6, 4]]] },
  D: { w: 4, l: [[[0, 0], [1.6, 0], ...arc(1.6, 3, 2.4, 3, -90, 90), [0, 6], [0, 0]]] },
  E: { w: 3.6, l: [[[3.6, 0], [0, 0], [0, 6], [3.6, 6]], [[0, 3], [3, 3]]] },
  F: { w: 3.6, l: [[[3.6, 0], [0, 0], [0, 6]], [[0, 3], [3, 3]]] },
  G: { w: 4.2, l: [[...arc(2.2, 3, 2.2, 3, 320, 20)], [[4.4, 3.3], [4.4, 5.4]], [[4.4, 3.3], [2.5, 3.3]]] },
  I: { w: 0, l: [[[0, 0], [0, 6]]] },
  K: { w: 4, l: [[[0, 0], [0, 6]], [[4, 0], [0, 3.8]], [[1.4, 2.5], [4, 6]]] },
  L: { w: 3.4, l: [[[0, 0], [0, 6], [3.4, 6]]] },
  M: { w: 5, l: [[[0, 6], [0, 0], [2.5, 4], [5, 0], [5, 6]]] },
  N: { w: 4, l: [[[0, 6], [0, 0], [4, 6], [4, 0]]] },
  O: { w: 4.6, l: [arc(2.3, 3, 2.3, 3, 0, 360, 48)] },
  P: { w: 3.8, l: [[[0, 6], [0, 0], [2.1, 0], ...arc(2.1, 1.6, 1.7, 1.6, -90, 90), [0, 3.2]]] },
  V: { w: 4.4, l: [[[0, 0], [2.2, 6], [4.4, 0]]] },
  2: { w: 4, l: [[...arc(2, 1.8, 2, 1.8, 180, 380), [0, 6], [4, 6]]] },
  3: { w: 4, l: [[...arc(2, 1.55, 1.85, 1.55, 200, 450), [1.3, 3.1]], [[1.3, 2.95], ...arc(2, 4.4, 2.05, 1.6, -90, 155)]] },
  4: { w: 4, l: [[[3, 6], [3, 0], [0, 4.2], [4.2, 4.2]]] },
};

// Text centred on (cx, cy) with cap height h, pen width pen.
function text(str, cx, cy, h, pen, spacing = 1.6) {
  const s = h / 6;
  const glyphs = [...str].map(ch => GLYPHS[ch]);
  if (glyphs.some(g => !g)) throw new Error('no glyph in ' + str);
  const total = glyphs.reduce((a, g) => a + g.w, 0) + spacing * (glyphs.length - 1);
  let x = -total / 2;
  const lines = [];
  for (const g of glyphs) {
    for (const l of g.l) lines.push(l.map(([gx, gy]) => [cx + (x + gx) * s, cy + (gy - 3) * s]));
    x += g.w + spacing;
  }
  return stroke(lines, pen);
}

// ------------------------------------------------------------------ render

function hex(c, a = 1) {
  const v = parseInt(c.slice(1), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255, a];
}

function mix(c0, c1, t) {
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  return c0.map((v, i) => v + (c1[i] - v) * t);
}

function vgrad(y0, y1, top, bottom) {
  return (x, y) => mix(top, bottom, (y - y0) / (y1 - y0));
}

// layers: [shape, colour] pairs, colour [r, g, b, a] or (x, y) => colour.
// The drawing has units w0 x h0 and is rendered at w x h pixels.
function render(w, h, w0, h0, layers, ss = 4) {
  const sx = w / w0, sy = h / h0;
  const acc = new Float64Array(w * h * 4); // premultiplied, 0..1
  for (const [shape, colour] of layers) {
    const px0 = Math.max(0, Math.floor(shape.bb[0] * sx)), px1 = Math.min(w - 1, Math.ceil(shape.bb[2] * sx));
    const py0 = Math.max(0, Math.floor(shape.bb[1] * sy)), py1 = Math.min(h - 1, Math.ceil(shape.bb[3] * sy));
    for (let py = py0; py <= py1; py++) {
      for (let px = px0; px <= px1; px++) {
        let n = 0;
        for (let j = 0; j < ss; j++) {
          const y = (py + (j + 0.5) / ss) / sy;
          for (let i = 0; i < ss; i++) if (shape.hit((px + (i + 0.5) / ss) / sx, y)) n++;
        }
        if (!n) continue;
        const c = typeof colour === 'function' ? colour((px + 0.5) / sx, (py + 0.5) / sy) : colour;
        const a = (c[3] * n) / (ss * ss);
        const k = (py * w + px) * 4;
        acc[k] = (c[0] / 255) * a + acc[k] * (1 - a);
        acc[k + 1] = (c[1] / 255) * a + acc[k + 1] * (1 - a);
        acc[k + 2] = (c[2] / 255) * a + acc[k + 2] * (1 - a);
        acc[k + 3] = a + acc[k + 3] * (1 - a);
      }
    }
  }
  const out = new Uint8Array(w * h * 4);
  for (let k = 0; k < w * h * 4; k += 4) {
    const a = acc[k + 3];
    if (a <= 0) continue;
    out[k] = Math.round((acc[k] / a) * 255);
    out[k + 1] = Math.round((acc[k + 1] / a) * 255);
    out[k + 2] = Math.round((acc[k + 2] / a) * 255);
    out[k + 3] = Math.round(a * 255);
  }
  return out;
}

// ---------------------------------------------------------------- drawings

const WHITE = hex('#ffffff');
const SHADOW = [0, 0, 0, 0.18];

// A sheet of paper with a folded corner, 64 units; optional coloured label.
function documentIcon(label, colour, extra = []) {
  const edge = hex('#8d99a6'), paper = hex('#f7f9fb'), fold = hex('#d5dbe1'), line = hex('#c3cad2');
  const layers = [
    [poly([[12, 5], [44, 5], [57, 18], [57, 63], [12, 63]]), SHADOW],
    [poly([[10, 2], [43, 2], [55, 14], [55, 61], [10, 61]]), edge],
    [poly([[12, 4], [42.2, 4], [53, 14.8], [53, 59], [12, 59]]), paper],
    [poly([[42, 2.8], [42, 15], [54.2, 15]]), fold],
    [stroke([[[42, 3], [42, 15], [54, 15]]], 1.6), edge],
  ];
  const rows = label ? [12, 18, 24] : [22, 28, 34, 40, 46];
  for (const [i, y] of rows.entries()) {
    const x1 = label ? (i === 0 ? 36 : 47) : (i === rows.length - 1 ? 36 : 47);
    layers.push([stroke([[[18, y], [x1, y]]], 2.4), line]);
  }
  layers.push(...extra);
  if (label) {
    layers.push([rect(4, 32, 48, 53, 4), colour]);
    layers.push([text(label, 26, 42.5, 11, 2.8, label.length > 2 ? 1.5 : 1.7), WHITE]);
  }
  return layers;
}

function chip() {
  const body = hex('#37474f'), pin = hex('#b0bec5'), top = hex('#455a64');
  const layers = [];
  for (let i = 0; i < 4; i++) {
    const c = 20 + i * 8;
    layers.push([rect(c - 2, 5, c + 2, 59, 1), pin]);
    layers.push([rect(5, c - 2, 59, c + 2, 1), pin]);
  }
  layers.push([rect(13, 13, 51, 51, 5), body]);
  layers.push([rect(16, 16, 48, 48, 3), top]);
  layers.push([ellipse(21, 21, 2), hex('#263238')]);
  layers.push([text('32', 32, 34, 14, 3.2, 1.4), WHITE]);
  return layers;
}

function windowIcon() {
  return [
    [rect(2, 5, 31, 30, 3), SHADOW],
    [rect(1, 3, 30, 28, 3), hex('#1565c0')],
    [rect(3, 9, 28, 26, 1), hex('#e3f2fd')],
    [ellipse(5.5, 6, 1.2), hex('#ef5350')],
    [ellipse(9, 6, 1.2), hex('#ffca28')],
    [ellipse(12.5, 6, 1.2), hex('#66bb6a')],
    [rect(5, 12, 13, 18, 1), hex('#90caf9')],
    [stroke([[[16, 13], [25, 13]], [[16, 17], [23, 17]], [[6, 22], [25, 22]]], 1.4), hex('#64b5f6')],
  ];
}

function zipIcon() {
  const teeth = [];
  for (let y = 4; y < 17; y += 2.6) {
    teeth.push(rect(13, y, 15.6, y + 1.3));
    teeth.push(rect(16.4, y + 1.3, 19, y + 2.6));
  }
  return [
    [rect(3, 4, 31, 31, 3), SHADOW],
    [rect(2, 2, 30, 29, 3), hex('#f6b93b')],
    [rect(2, 2, 30, 8, 3), hex('#e59e1c')],
    [rect(2, 6, 30, 8), hex('#e59e1c')],
    [union(...teeth), hex('#5d4037')],
    [rect(12.5, 17, 19.5, 26, 2), hex('#5d4037')],
    [rect(14.5, 20.5, 17.5, 23.5, 1), hex('#f6b93b')],
  ];
}

function penguin() {
  const black = hex('#202124'), orange = hex('#f9a825');
  return [
    [ellipse(24, 45.5, 14, 2), [0, 0, 0, 0.15]],
    [ellipse(24, 26, 13.5, 18), black],
    [ellipse(24, 31, 9.5, 12.5), hex('#f5f5f5')],
    [ellipse(20, 14.5, 2.8, 3.4), WHITE],
    [ellipse(28, 14.5, 2.8, 3.4), WHITE],
    [ellipse(20.7, 15.3, 1.3, 1.6), black],
    [ellipse(27.3, 15.3, 1.3, 1.6), black],
    [ellipse(24, 20.3, 4.2, 2.1), orange],
    [ellipse(15.5, 43.5, 6.5, 2.9), orange],
    [ellipse(32.5, 43.5, 6.5, 2.9), orange],
  ];
}

function productIcon(letter, top, bottom, accent) {
  return [
    [rect(5, 6, 61, 62, 14), SHADOW],
    [rect(3, 3, 59, 59, 14), vgrad(3, 59, hex(top), hex(bottom))],
    [rect(3, 3, 59, 31, 14), [255, 255, 255, 0.08]],
    [text(letter, 31, 31, 28, 6.5), WHITE],
    [ellipse(47, 15, 4), hex(accent)],
  ];
}

function ball() {
  const light = hex('#bfe3ff'), dark = hex('#0d47a1');
  return [
    [ellipse(8, 8, 6.5), (x, y) => mix(light, dark, Math.hypot(x - 5.8, y - 5.6) / 9.5)],
  ];
}

function globe() {
  const blue = hex('#1a73e8');
  const inside = ellipse(8, 8, 6.3);
  return [
    [ellipse(8, 8, 6.9), hex('#e8f0fe')],
    [inter(union(
      stroke([[[1, 8], [15, 8]]], 1.1),
      diff(ellipse(8, 8, 3.4, 7), ellipse(8, 8, 2.3, 6))), inside), blue],
    [ring(8, 8, 6.4, 1.3), blue],
  ];
}

// Padlock inside the box (x, y, w, h) of a 16-unit design, scaled by s.
function padlock(ox, oy, s, bodyColour, shackleColour, holeColour) {
  const P = (x, y) => [ox + x * s, oy + y * s];
  const shackle = stroke([[P(4.5, 8), ...arc(ox + 8 * s, oy + 5.5 * s, 3.5 * s, 3.5 * s, 180, 360), P(11.5, 8)]], 1.8 * s);
  return [
    [shackle, shackleColour],
    [rect(...P(2.5, 7), ...P(13.5, 15.2), 1.6 * s), bodyColour],
    [ellipse(...P(8, 10.3), 1.4 * s), holeColour],
    [rect(...P(7.35, 10.3), ...P(8.65, 13), 0.4 * s), holeColour],
  ];
}

function overlay(fg) {
  return [[rect(1, 1, 45, 31, 7), [0, 0, 0, 0.6]], ...fg];
}

function noImage() {
  // kept clear of the middle, where listing tiles put their overlay icon
  const frame = hex('#adb5bd'), light = hex('#ced4da');
  const inside = rect(208, 40, 272, 90, 4);
  return [
    [rect(0, 0, 480, 270), (x, y) => mix(hex('#f1f3f5'), hex('#e2e6ea'), y / 270)],
    [diff(rect(203, 35, 277, 95, 8), inside), frame],
    [inter(poly([[208, 90], [230, 60], [244, 77], [254, 68], [272, 90]]), inside), light],
    [ellipse(256, 54, 6), light],
    [text('NO IMAGE', 240, 212, 22, 4, 1.8), hex('#868e96')],
  ];
}

// ----------------------------------------------------------------- output

function writePng(name, w, h, w0, h0, layers, ss) {
  const file = path.join(OUT, name);
  fs.writeFileSync(file, encodePng(w, h, render(w, h, w0, h0, layers, ss)));
  console.log(`${name} ${w}x${h}`);
  return file;
}

function writeWebp(name, w, h, layers) {
  const tmp = path.join(os.tmpdir(), `make-icons-${process.pid}.png`);
  fs.writeFileSync(tmp, encodePng(w, h, render(w, h, w, h, layers, 3)));
  const r = childProcess.spawnSync('cwebp', ['-quiet', '-q', '85', '-m', '6', tmp, '-o', path.join(OUT, name)], { stdio: 'inherit' });
  fs.unlinkSync(tmp);
  if (r.error || r.status !== 0) console.log(`${name} not made: cwebp missing or failed (apt-get install webp)`);
  else console.log(`${name} ${w}x${h}`);
}

// Point the data URLs of page.css and pages.css at the current lock icon.
function inlineLock(png) {
  const url = 'data:image/png;base64,' + fs.readFileSync(png).toString('base64');
  for (const name of ['page.css', 'pages.css']) {
    const file = path.join(OUT, name);
    if (!fs.existsSync(file)) continue;
    const css = fs.readFileSync(file, 'utf8');
    const next = css.replace(/data:image\/png;base64,[A-Za-z0-9+/=]*/g, url);
    if (next !== css) { fs.writeFileSync(file, next); console.log(`${name}: lock data URL updated`); }
  }
}

function main() {
  fs.mkdirSync(OUT, { recursive: true });
  const green = hex('#2e9d5b'), red = hex('#d93025'), purple = hex('#7b3fe4');

  writePng('32bit.png', 64, 64, 64, 64, chip());
  writePng('32bits.png', 920, 920, 64, 64, chip(), 2);
  writePng('apk.png', 64, 64, 64, 64, documentIcon('APK', green));
  writePng('pdf.png', 64, 64, 64, 64, documentIcon('PDF', red));
  writePng('mp4.png', 64, 64, 64, 64, documentIcon('MP4', purple));
  writePng('blank.png', 64, 64, 64, 64, documentIcon('', null));
  writePng('win.png', 32, 32, 32, 32, windowIcon());
  writePng('zip.png', 32, 32, 32, 32, zipIcon());
  writePng('linux.png', 48, 48, 48, 48, penguin());
  // Product icons: a download named ostrivo-... or drell-... gets its own icon.
  writePng('ostrivo.png', 64, 64, 64, 64, productIcon('O', '#2dd4bf', '#0f766e', '#fbbf24'));
  writePng('drell.png', 64, 64, 64, 64, productIcon('D', '#a78bfa', '#5b21b6', '#34d399'));
  writePng('ball.png', 16, 16, 16, 16, ball(), 6);
  writePng('language.png', 16, 16, 16, 16, globe(), 6);
  const lock = writePng('locked_small.png', 16, 16, 16, 16,
    padlock(0, 0, 1, hex('#f9a825'), hex('#607d8b'), hex('#5d4037')), 6);
  writePng('live.png', 46, 32, 46, 32, [
    [rect(1, 1, 45, 31, 7), hex('#e53935', 0.92)],
    [ellipse(9.5, 16, 3.2), WHITE],
    [text('LIVE', 28.5, 16, 9, 1.9, 1.5), WHITE],
  ]);
  writePng('locked.png', 46, 32, 46, 32, overlay(
    padlock(13.4, 4.8, 1.2, hex('#ffca28'), hex('#eceff1'), hex('#5d4037'))));
  writePng('movie.png', 46, 32, 46, 32, overlay([
    [poly([[18.5, 8], [18.5, 24], [31.5, 16]]), WHITE],
  ]));
  writeWebp('no_image.webp', 480, 270, noImage());
  inlineLock(lock);
}

main();
