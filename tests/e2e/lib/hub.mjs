// What the WebSocket hub sends: text messages of JSON documents, several
// joined by line feeds when they waited for a slow reader.

/** Where the chain-status file lies in the working directory. */
export const CHAIN_FILE = 'c:/tmp/chain.txt';

const parsed = new WeakMap();

/** The JSON documents of one message (parsed once per message). */
export function docsOf(message) {
  let docs = parsed.get(message);
  if (!docs) {
    docs = message.text.split('\n').map((t) => JSON.parse(t));
    parsed.set(message, docs);
  }
  return docs;
}

/** Every document a client (see lib/ws.mjs) has received, in order. */
export function documents(client) {
  return client.messages.flatMap(docsOf);
}

/** The documents of one DataType. */
export function ofType(client, type) {
  return documents(client).filter((d) => d.DataType === type);
}

export const chainInfos = (client) => ofType(client, 'DrellChainInfo');
export const ticks = (client) => ofType(client, 'TimeTick');
