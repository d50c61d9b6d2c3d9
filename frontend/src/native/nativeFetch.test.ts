import { beforeEach, describe, expect, it } from 'vitest';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { streamText } from 'ai';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import { nativeFetch } from './nativeFetch';

let native: FakeNative;

beforeEach(() => {
  native = installFakeNative().handle('main.App.HttpStreamStart', () => null).handle('main.App.HttpStreamCancel', () => true);
});

/** The id and request of the n-th HttpStreamStart call. */
function started(n = 0): { id: string; request: Record<string, unknown> } {
  const call = native.calls('main.App', 'HttpStreamStart')[n];
  if (!call) throw new Error(`no HttpStreamStart call #${n}`);
  return { id: call.args[0] as string, request: call.args[1] as Record<string, unknown> };
}

/** Lets the page's promises and the fake's replies run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('nativeFetch', () => {
  it('hands the request to the native side and builds the response from its events', async () => {
    const pending = nativeFetch('https://llm.example/v1/chat/completions?x=1', {
      method: 'post',
      headers: { Authorization: 'Bearer sk-1', 'Content-Type': 'application/json' },
      body: '{"stream":true}',
    });
    await settle();
    const { id, request } = started();
    expect(request).toEqual({
      url: 'https://llm.example/v1/chat/completions?x=1',
      method: 'POST',
      headers: { authorization: 'Bearer sk-1', 'content-type': 'application/json' },
      body: '{"stream":true}',
    });

    native.httpStream('someone-else', 'head', { status: 500 });
    native.httpStream(id, 'head', { status: 200, statusText: 'OK', headers: [['Content-Type', 'text/event-stream'], ['X-A', '1'], ['X-A', '2']] });
    const response = await pending;
    expect(response.status).toBe(200);
    expect(response.ok).toBe(true);
    expect(response.statusText).toBe('OK');
    expect(response.headers.get('content-type')).toBe('text/event-stream');
    expect(response.headers.get('x-a')).toBe('1, 2');
    expect(response.url).toBe('https://llm.example/v1/chat/completions?x=1');

    // "п" split between two chunks, as a network packet may split it.
    native.httpStream(id, 'chunk', { text: 'data: a' });
    native.httpStream(id, 'chunk', { bytes: new Uint8Array([0xd0]) });
    native.httpStream(id, 'chunk', { bytes: new Uint8Array([0xbf, 0x0a]) });
    native.httpStream(id, 'end');
    await expect(response.text()).resolves.toBe('data: aп\n');
  });

  it.each([
    ['no body', undefined, {}],
    ['text', 'hi', { body: 'hi', headers: { 'content-type': 'text/plain;charset=UTF-8' } }],
    ['bytes', new Uint8Array([0, 255, 1]), { bodyBase64: 'AP8B', headers: {} }],
    [
      'form fields',
      new URLSearchParams({ a: '1 2' }),
      { bodyBase64: btoa('a=1+2'), headers: { 'content-type': 'application/x-www-form-urlencoded;charset=UTF-8' } },
    ],
  ])('sends a body of %s as the native side takes it', async (_label, body, expected) => {
    void nativeFetch('http://127.0.0.1:8080/v1', { method: body === undefined ? 'GET' : 'POST', body });
    await settle();
    expect(started().request).toMatchObject({ headers: {}, ...expected });
    if (body === undefined) expect(started().request).not.toHaveProperty('body');
  });

  it('rejects with a TypeError when the request fails before its head', async () => {
    native.handle('main.App.HttpStreamStart', () => {
      throw new Error('HttpStreamStart: only http and https addresses are allowed, not file:');
    });
    await expect(nativeFetch('file:///etc/passwd')).rejects.toEqual(
      new TypeError('Failed to fetch: HttpStreamStart: only http and https addresses are allowed, not file:'),
    );

    native.handle('main.App.HttpStreamStart', () => null);
    const timedOut = nativeFetch('http://10.0.0.1/');
    await settle();
    native.httpStream(started(1).id, 'error', { message: 'timeout' });
    await expect(timedOut).rejects.toEqual(new TypeError('Failed to fetch: timeout'));

    const dropped = nativeFetch('http://10.0.0.1/');
    await settle();
    native.dropConnection();
    await expect(dropped).rejects.toEqual(new TypeError('Failed to fetch: Native bridge connection closed'));
  });

  it('errors the body when the request fails after its head', async () => {
    const pending = nativeFetch('http://127.0.0.1:8080/v1');
    await settle();
    const { id } = started();
    native.httpStream(id, 'head', { status: 200 });
    const response = await pending;
    const reader = response.body!.getReader();
    native.httpStream(id, 'chunk', { text: 'data: 1\n\n' });
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('data: 1\n\n');
    native.httpStream(id, 'error', { message: 'transfer closed with outstanding read data remaining' });
    await expect(reader.read()).rejects.toEqual(new TypeError('transfer closed with outstanding read data remaining'));
  });

  it('an abort cancels the native request and rejects with an AbortError, before or after the head', async () => {
    const before = new AbortController();
    const early = nativeFetch('http://127.0.0.1:8080/v1', { signal: before.signal });
    await settle();
    before.abort();
    await expect(early).rejects.toMatchObject({ name: 'AbortError' });
    expect(native.calls('main.App', 'HttpStreamCancel').map((c) => c.args)).toEqual([[started(0).id]]);
    native.httpStream(started(0).id, 'head', { status: 200 });  // too late: nobody listens

    const after = new AbortController();
    const pending = nativeFetch('http://127.0.0.1:8080/v1', { signal: after.signal });
    await settle();
    const { id } = started(1);
    native.httpStream(id, 'head', { status: 200 });
    const response = await pending;
    after.abort();
    await expect(response.text()).rejects.toMatchObject({ name: 'AbortError' });
    expect(native.calls('main.App', 'HttpStreamCancel').map((c) => c.args)).toEqual([[started(0).id], [id]]);

    const aborted = new AbortController();
    aborted.abort();
    await expect(nativeFetch('http://127.0.0.1:8080/v1', { signal: aborted.signal })).rejects.toMatchObject({ name: 'AbortError' });
    expect(native.calls('main.App', 'HttpStreamStart')).toHaveLength(2);
  });

  it('serves the ai SDK as its fetch: a streamed chat completion', async () => {
    native.handle('main.App.HttpStreamStart', (id: string, request: { body: string }) => {
      expect(JSON.parse(request.body)).toMatchObject({ model: 'local-model', stream: true });
      setTimeout(() => {
        native.httpStream(id, 'head', { status: 200, headers: [['Content-Type', 'text/event-stream']] });
        for (const text of ['При', 'вет']) {
          const chunk = { id: 'c1', object: 'chat.completion.chunk', created: 1, model: 'local-model', choices: [{ index: 0, delta: { content: text }, finish_reason: null }] };
          native.httpStream(id, 'chunk', { text: `data: ${JSON.stringify(chunk)}\n\n` });
        }
        native.httpStream(id, 'chunk', { text: 'data: [DONE]\n\n' });
        native.httpStream(id, 'end');
      }, 0);
      return null;
    });
    const provider = createOpenAICompatible({ name: 'custom', baseURL: 'http://127.0.0.1:8080/v1', apiKey: 'sk-1', fetch: nativeFetch });
    const result = streamText({ model: provider.chatModel('local-model'), prompt: 'Скажи привет' });
    await expect(result.text).resolves.toBe('Привет');
    expect(started().request).toMatchObject({
      url: 'http://127.0.0.1:8080/v1/chat/completions',
      method: 'POST',
      headers: { authorization: 'Bearer sk-1' },
    });
  });
});
