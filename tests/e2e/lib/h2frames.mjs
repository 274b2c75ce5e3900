// Hand-made HTTP/2 frames over tls.connect, for what a well-behaved client
// (Node's http2 module) never sends: floods, resets at once, endless header
// blocks. Only the few frame types and HPACK forms the attacks need.

import tls from 'node:tls';

export const TYPE = { DATA: 0, HEADERS: 1, PRIORITY: 2, RST_STREAM: 3, SETTINGS: 4, PUSH_PROMISE: 5, PING: 6, GOAWAY: 7, WINDOW_UPDATE: 8, CONTINUATION: 9 };
export const FLAG = { END_STREAM: 1, ACK: 1, END_HEADERS: 4, PADDED: 8, PRIORITY: 0x20 };
export const ERROR = {
  NO_ERROR: 0, PROTOCOL_ERROR: 1, FLOW_CONTROL_ERROR: 3, STREAM_CLOSED: 5, FRAME_SIZE_ERROR: 6, REFUSED_STREAM: 7, CANCEL: 8, ENHANCE_YOUR_CALM: 11,
};
const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');

export function frame(type, flags, streamId, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head.writeUInt8(type, 3);
  head.writeUInt8(flags, 4);
  head.writeUInt32BE(streamId, 5);
  return Buffer.concat([head, payload]);
}

export function settings(entries = {}) {
  const payload = Buffer.alloc(6 * Object.keys(entries).length);
  Object.entries(entries).forEach(([id, value], i) => {
    payload.writeUInt16BE(Number(id), i * 6);
    payload.writeUInt32BE(value, i * 6 + 2);
  });
  return frame(TYPE.SETTINGS, 0, 0, payload);
}

export function rstStream(streamId, code = ERROR.CANCEL) {
  const payload = Buffer.alloc(4);
  payload.writeUInt32BE(code);
  return frame(TYPE.RST_STREAM, 0, streamId, payload);
}

/** PRIORITY: `streamId` depends on `dependsOn` (weight 16, not exclusive). */
export function priority(streamId, dependsOn) {
  const payload = Buffer.alloc(5);
  payload.writeUInt32BE(dependsOn);
  payload[4] = 15;
  return frame(TYPE.PRIORITY, 0, streamId, payload);
}

export const ping = (n = 0) => frame(TYPE.PING, 0, 0, Buffer.alloc(8, n & 0xff));

// An HPACK string literal without Huffman coding (lengths below 127).
function literal(text) {
  const bytes = Buffer.from(text);
  if (bytes.length >= 127) {
    // Length as a 7-bit prefix integer continued in 7-bit groups.
    const groups = [0x7f];
    let rest = bytes.length - 127;
    while (rest >= 128) { groups.push((rest & 0x7f) | 0x80); rest >>= 7; }
    groups.push(rest);
    return Buffer.concat([Buffer.from(groups), bytes]);
  }
  return Buffer.concat([Buffer.from([bytes.length]), bytes]);
}

/** A header field not added to the dynamic table (literal name and value). */
export const field = (name, value) => Buffer.concat([Buffer.from([0x00]), literal(name), literal(value)]);
/** A header field added to the dynamic table. */
export const indexedField = (name, value) => Buffer.concat([Buffer.from([0x40]), literal(name), literal(value)]);
/** The first entry of the dynamic table (index 62). */
export const firstDynamicEntry = Buffer.from([0x80 | 62]);

/** GET `path` as a header block: :method GET, :scheme https, :path, :authority. */
export function requestBlock(path = '/', method = 'GET', authority = 'localhost') {
  const methodField = method === 'GET' ? Buffer.from([0x82]) : Buffer.concat([Buffer.from([0x02]), literal(method)]);
  return Buffer.concat([methodField, Buffer.from([0x87]), Buffer.concat([Buffer.from([0x04]), literal(path)]),
    Buffer.concat([Buffer.from([0x01]), literal(authority)])]);
}

/** WINDOW_UPDATE: `increment` more bytes of DATA may come on the stream (0: the connection). */
export function windowUpdate(streamId, increment) {
  const payload = Buffer.alloc(4);
  payload.writeUInt32BE(increment);
  return frame(TYPE.WINDOW_UPDATE, 0, streamId, payload);
}

/**
 * A TLS connection that chose "h2", the preface and SETTINGS sent. Collects
 * the frames the server sends: `frames`, `goaway` (its error code) and
 * `closed` (a promise that settles when the server closes).
 */
export async function rawH2(port, initialSettings = {}) {
  const socket = tls.connect({ host: '127.0.0.1', port, servername: 'localhost', rejectUnauthorized: false, ALPNProtocols: ['h2'] });
  await new Promise((resolve, reject) => { socket.once('secureConnect', resolve); socket.once('error', reject); });
  if (socket.alpnProtocol !== 'h2') throw new Error(`the server chose ${socket.alpnProtocol}, not h2`);
  const conn = { socket, frames: [], goaway: null, bytes: 0 };
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    conn.bytes += chunk.length;
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 9) {
      const length = pending.readUIntBE(0, 3);
      if (pending.length < 9 + length) break;
      const f = { type: pending[3], flags: pending[4], stream: pending.readUInt32BE(5) & 0x7fffffff, payload: pending.subarray(9, 9 + length) };
      pending = pending.subarray(9 + length);
      if (f.type === TYPE.GOAWAY) conn.goaway = f.payload.readUInt32BE(4);
      conn.frames.push(f);
    }
  });
  conn.closed = new Promise((resolve) => { socket.on('close', resolve); });
  socket.on('error', () => {});
  socket.write(Buffer.concat([PREFACE, settings(initialSettings)]));
  conn.send = (data) => new Promise((resolve) => {
    if (socket.destroyed) return resolve(false);
    socket.write(data, () => resolve(true));
  });
  conn.close = () => socket.destroy();
  return conn;
}
