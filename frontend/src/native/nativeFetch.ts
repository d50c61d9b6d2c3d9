// fetch() through the native layer, for endpoints the page cannot reach itself
// (a self-hosted model server that sends no CORS headers to the page's
// origin). The native side makes the request (main.App.HttpStreamStart) and
// reports its progress as "http_stream" events for this page alone:
//
//   {id, kind: 'head', status, statusText, headers}  → the promise resolves with the Response
//   {id, kind: 'chunk', data}                        → bytes (base64) for the Response's body stream
//   {id, kind: 'end'}                                → the body stream closes
//   {id, kind: 'error', message}                     → before the head: the promise rejects with
//                                                      TypeError("Failed to fetch: <message>");
//                                                      after it: the body stream errors
//
// As with fetch, an abort (init.signal) cancels the native request and rejects
// the promise, or errors the body stream, with the signal's reason (an
// AbortError DOMException unless the caller gave another); so does cancelling
// the body stream. A dropped bridge connection fails the request: the native
// side has cancelled it.

import { App } from './bindings';
import { nativeBridge } from './bridge';
import type { HttpStreamEvent, HttpStreamRequest } from './types';

export const HTTP_STREAM_EVENT = 'http_stream';

// Answers that never have a body (fetch's "null body status").
const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);
// Methods fetch writes in upper case whatever case they were given in.
const NORMALISED_METHODS = new Set(['DELETE', 'GET', 'HEAD', 'OPTIONS', 'POST', 'PUT']);

function newId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return 'f' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function base64FromBytes(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function bytesFromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

function isStreamEvent(value: unknown): value is HttpStreamEvent {
  return typeof value === 'object' && value !== null && typeof (value as { id?: unknown }).id === 'string';
}

/** The request as the native side takes it; bodies other than text travel as base64 bytes. */
async function nativeRequest(input: RequestInfo | URL, init: RequestInit): Promise<HttpStreamRequest> {
  const source = input instanceof Request ? input : null;
  const base = typeof location !== 'undefined' ? location.href : undefined;
  const url = new URL(source ? source.url : String(input), base).href;
  let method = init.method ?? source?.method ?? 'GET';
  if (NORMALISED_METHODS.has(method.toUpperCase())) method = method.toUpperCase();
  const headers = new Headers(init.headers ?? source?.headers);

  const request: HttpStreamRequest = { url, method };
  const body = init.body !== undefined ? init.body : source && source.body !== null ? await source.arrayBuffer() : null;
  if (body !== null && body !== undefined) {
    if (typeof body === 'string') {
      request.body = body;
      if (!headers.has('content-type')) headers.set('content-type', 'text/plain;charset=UTF-8');
    } else {
      // The platform turns every other kind of body into bytes, with the type that goes with them.
      const encoded = new Response(body);
      request.bodyBase64 = base64FromBytes(new Uint8Array(await encoded.arrayBuffer()));
      const type = encoded.headers.get('content-type');
      if (type !== null && !headers.has('content-type')) headers.set('content-type', type);
    }
  }
  request.headers = Object.fromEntries(headers.entries());
  return request;
}

function responseHeaders(pairs: Array<[string, string]>): Headers {
  const headers = new Headers();
  for (const [name, value] of pairs) {
    try {
      headers.append(name, value);
    } catch {
      console.warn(`nativeFetch: dropped the response header "${name}", which a page cannot hold`);
    }
  }
  return headers;
}

/** fetch(), made by the native layer. Same signature and contract as the platform's fetch. */
export async function nativeFetch(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
  const signal = init.signal ?? (input instanceof Request ? input.signal : null);
  if (signal?.aborted) throw abortReason(signal);
  const request = await nativeRequest(input, init);
  if (signal?.aborted) throw abortReason(signal);

  const id = newId();
  const bridge = nativeBridge();
  return new Promise<Response>((resolve, reject) => {
    let body: ReadableStreamDefaultController<Uint8Array> | null = null;
    let hasHead = false;
    let done = false;

    const finish = () => {
      done = true;
      offEvents();
      offLost();
      signal?.removeEventListener('abort', onAbort);
    };
    const fail = (error: unknown) => {
      if (done) return;
      finish();
      if (!hasHead) {
        reject(error);
        return;
      }
      try {
        body?.error(error);
      } catch {
        // the body was already closed or cancelled
      }
    };
    const cancelNative = () => {
      App.HttpStreamCancel(id).catch((err: unknown) => console.warn('nativeFetch: cancel failed:', err));
    };
    const onAbort = () => {
      if (done) return;
      cancelNative();
      fail(abortReason(signal!));
    };

    const onEvent = (event: unknown) => {
      if (done || !isStreamEvent(event) || event.id !== id) return;
      switch (event.kind) {
        case 'head': {
          if (hasHead) return;
          hasHead = true;
          const stream = NULL_BODY_STATUS.has(event.status) || request.method === 'HEAD'
            ? null
            : new ReadableStream<Uint8Array>({
                start(controller) {
                  body = controller;
                },
                cancel() {
                  if (done) return;
                  finish();
                  cancelNative();
                },
              });
          let response: Response;
          try {
            response = new Response(stream, {
              status: event.status,
              statusText: event.statusText,
              headers: responseHeaders(event.headers),
            });
          } catch (err) {
            hasHead = false;
            cancelNative();
            fail(new TypeError(`Failed to fetch: ${err instanceof Error ? err.message : String(err)}`));
            return;
          }
          Object.defineProperty(response, 'url', { value: request.url });
          resolve(response);
          return;
        }
        case 'chunk':
          if (hasHead && body) body.enqueue(bytesFromBase64(event.data));
          return;
        case 'end':
          finish();
          if (!hasHead) {
            reject(new TypeError('Failed to fetch: the answer ended before its head'));
            return;
          }
          body?.close();
          return;
        case 'error':
          fail(new TypeError(hasHead ? event.message : `Failed to fetch: ${event.message}`));
          return;
      }
    };

    // Listening first: the events may come before the call's own reply.
    const offEvents = bridge.on(HTTP_STREAM_EVENT, onEvent);
    const offLost = bridge.onConnectionLost((reason) => fail(new TypeError(hasHead ? reason : `Failed to fetch: ${reason}`)));
    signal?.addEventListener('abort', onAbort, { once: true });
    App.HttpStreamStart(id, request).catch((err: unknown) =>
      fail(new TypeError(`Failed to fetch: ${err instanceof Error ? err.message : String(err)}`)),
    );
  });
}
