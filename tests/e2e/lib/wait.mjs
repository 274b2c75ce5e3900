// Waiting on something a test can observe (a file's content, a descriptor
// count, a socket's state), instead of sleeping and hoping it has happened.
//
//   const n = await waitFor(() => count() > 3 && count(), 5000, 'more than three', { seen: count });

/**
 * Resolve with the first truthy value of `probe()` (which may be async),
 * asked every `intervalMs`. Rejects after `timeoutMs` with an error that
 * names `what` it waited for and, when `seen` is given, what `seen()` shows
 * at that moment; rejects at once when `probe` throws.
 */
export async function waitFor(probe, timeoutMs, what, { intervalMs = 50, seen } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() >= deadline) {
      let detail = '';
      if (seen) {
        try { detail = ` (seen: ${JSON.stringify(await seen())})`; } catch (err) { detail = ` (seen: ${err.message})`; }
      }
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${detail}`);
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}
