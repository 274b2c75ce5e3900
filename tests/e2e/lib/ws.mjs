// The one WebSocket client of the suites: the npm `ws` package, an
// implementation independent of the server's.
//
//   const c = await openSocket(srv.httpPort);               // ws://127.0.0.1:port/ws
//   const s = await openSocket(srv.httpsPort, { tls: true }); // wss://, server name localhost
//   await c.waitFor((client) => client.messages.length >= 2, 'two messages');
//   const m = await c.waitForMessage((msg) => msg.text.includes('x'), 'an x');
//   c.close(1001);
//   const { code } = await c.waitForClose();

import WebSocket from 'ws';

const DEFAULT_WAIT_MS = 8000;

/** The URL of `path` on `port` of the loopback address, ws:// or (tls) wss://. */
export function socketUrl(port, { tls = false, path = '/ws' } = {}) {
  return `${tls ? 'wss' : 'ws'}://127.0.0.1:${port}${path}`;
}

/**
 * Open a WebSocket to `port` and resolve, once it is open, with a client that
 * records what arrives:
 *
 *   messages   - [{ text, isBinary }] in the order they came
 *   closeInfo  - null while open, then { code, reason }
 *   waitFor(test, what, timeoutMs)        - until test(client) holds
 *   waitForMessage(pred, what, timeoutMs) - the first message (already there
 *                                           or still to come) with pred(message)
 *   waitForClose(timeoutMs)               - the close, as { code, reason }
 *   send(data), close(code, reason), terminate()
 *   pauseReading(), resumeReading()       - stop and restart reading the socket
 *
 * Rejects when the connection or the upgrade fails (error.status holds the
 * HTTP status of a refused upgrade). Over TLS any certificate is accepted and
 * the server name is `servername` (localhost unless given).
 */
export function openSocket(port, { tls = false, path = '/ws', servername = 'localhost', ...wsOptions } = {}) {
  const url = socketUrl(port, { tls, path });
  const ws = new WebSocket(url, {
    perMessageDeflate: false,
    ...(tls ? { rejectUnauthorized: false, servername } : {}),
    ...wsOptions,
  });
  const waiters = new Set();
  const wake = () => { for (const w of [...waiters]) w(); };

  const client = {
    ws,
    url,
    messages: [],
    closeInfo: null,

    /**
     * Resolve once `test(client)` holds. Rejects after `timeoutMs`, when the
     * test throws, or when the connection has closed and the test still fails
     * (nothing can change after the close).
     */
    waitFor(test, what = 'a condition', timeoutMs = DEFAULT_WAIT_MS) {
      return new Promise((resolve, reject) => {
        const finish = (fn, value) => { waiters.delete(check); clearTimeout(timer); fn(value); };
        const check = () => {
          let ok;
          try { ok = test(client); } catch (err) { finish(reject, err); return; }
          if (ok) finish(resolve, client);
          else if (client.closeInfo) {
            finish(reject, new Error(`connection closed (${JSON.stringify(client.closeInfo)}) before ${what}`));
          }
        };
        // What did arrive tells a lost message from one that came in another shape.
        const timer = setTimeout(() => {
          const last = client.messages.at(-1)?.text ?? '';
          finish(reject, new Error(`timed out waiting for ${what} (${client.messages.length} messages arrived; ` +
            `the last: ${JSON.stringify(last.slice(0, 300))})`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    },

    /** The first message for which `pred(message, index)` holds. */
    async waitForMessage(pred, what = 'a matching message', timeoutMs = DEFAULT_WAIT_MS) {
      let found;
      await client.waitFor((c) => {
        found = c.messages.find(pred);
        return found !== undefined;
      }, what, timeoutMs);
      return found;
    },

    /** The close of the connection (by either side): { code, reason }. */
    async waitForClose(timeoutMs = DEFAULT_WAIT_MS) {
      await client.waitFor((c) => c.closeInfo !== null, 'the close of the connection', timeoutMs);
      return client.closeInfo;
    },

    send(data) { ws.send(data); },
    /** Send a close frame with `code`; waitForClose() sees the handshake end. */
    close(code, reason) { ws.close(code, reason); },
    /** Drop the connection without a close frame. */
    terminate() { ws.terminate(); },
    /** Leave what arrives in the kernel's buffers until resumeReading(). */
    pauseReading() { ws._socket.pause(); },
    resumeReading() { ws._socket.resume(); },
  };

  ws.on('message', (data, isBinary) => {
    client.messages.push({ text: data.toString('utf8'), isBinary });
    wake();
  });
  ws.on('close', (code, reason) => {
    client.closeInfo = { code, reason: reason.toString() };
    wake();
  });
  // After the open, errors end in a close, which is what the tests look at.
  ws.on('error', () => {});

  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(client));
    ws.once('unexpected-response', (req, res) => {
      const err = new Error(`upgrade refused: ${res.statusCode}`);
      err.status = res.statusCode;
      req.destroy();
      reject(err);
    });
    ws.once('error', reject);
  });
}
