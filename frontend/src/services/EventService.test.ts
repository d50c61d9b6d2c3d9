import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import { EventService } from './EventService';

let native: FakeNative;
let service: EventService;

beforeEach(() => {
  native = installFakeNative();
  service = new EventService();
});

describe('EventService', () => {
  it('after off the removed handler gets no delivery while the other handlers still do', () => {
    const first = vi.fn();
    const second = vi.fn();
    const third = vi.fn();
    service.on('TokenExchanged', first);
    service.on('TokenExchanged', second);
    service.on('TokenExchanged', third);
    native.event('TokenExchanged', { access_token: 'one' });

    service.off('TokenExchanged', second);
    native.event('TokenExchanged', { access_token: 'two' });

    expect(first.mock.calls).toEqual([[{ access_token: 'one' }], [{ access_token: 'two' }]]);
    expect(second.mock.calls).toEqual([[{ access_token: 'one' }]]);
    expect(third.mock.calls).toEqual([[{ access_token: 'one' }], [{ access_token: 'two' }]]);
    expect(service.eventHandlers.get('TokenExchanged')).toEqual([first, third]);
  });

  it('off of a handler registered twice ends one of its two subscriptions', () => {
    const handler = vi.fn();
    service.on('OnPayment', handler);
    service.on('OnPayment', handler);
    service.off('OnPayment', handler);
    native.event('OnPayment', 'payment/callback');
    expect(handler).toHaveBeenCalledTimes(1);
    service.off('OnPayment', handler);
    native.event('OnPayment', 'payment/callback');
    expect(handler).toHaveBeenCalledTimes(1);
    expect(service.eventHandlers.has('OnPayment')).toBe(false);
  });

  it('off of an unknown handler changes nothing', () => {
    const handler = vi.fn();
    service.on('OnPayment', handler);
    service.off('OnPayment', vi.fn());
    service.off('Other', handler);
    native.event('OnPayment');
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it('keeps handlers per event in registration order', () => {
    const a = vi.fn();
    const b = vi.fn();
    service.on('OnPayment', a);
    service.on('OnLoginSuccess', b);
    service.on('OnPayment', b);
    expect(service.eventHandlers.get('OnPayment')).toEqual([a, b]);
    expect(service.eventHandlers.get('OnLoginSuccess')).toEqual([b]);
  });

  it('emit forwards to the shell unchanged and leaves delivery to the native side', () => {
    const local = vi.fn();
    service.on('OnLoginSuccess', local);
    service.emit('OnLoginSuccess', { ok: true }, 3);
    expect(native.sent).toEqual([{ type: 'emit', id: 1, name: 'OnLoginSuccess', data: [{ ok: true }, 3] }]);
    expect(local).not.toHaveBeenCalled();
  });
});
