// Waiting for something the program does on its own time.

// Polls `probe` (which may be async) until it returns a truthy value and
// resolves with that value; rejects once `timeoutMs` has passed, naming `what`
// (a text, or a function that gives it at that moment).
export async function eventually(probe, { timeoutMs = 10000, intervalMs = 50, what = 'the awaited condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${typeof what === 'function' ? what() : what}: not within ${timeoutMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}
