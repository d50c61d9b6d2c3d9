// Shell functions: named events in both directions and the system browser.

import { nativeBridge, type EventHandler } from './bridge';

/**
 * Subscribes `handler` to the named event, for every delivery until removed.
 * Returns a function that ends exactly this subscription.
 */
export function EventsOn(name: string, handler: EventHandler): () => void {
  return nativeBridge().on(name, handler);
}

/** Removes `handler` from the event, or every handler of it when none is given. */
export function EventsOff(name: string, handler?: EventHandler): void {
  nativeBridge().off(name, handler);
}

/**
 * Raises a named event. It reaches native listeners and, sent back by the
 * native side, the page's own listeners.
 */
export function EventsEmit(name: string, ...data: unknown[]): void {
  nativeBridge().emit(name, data);
}

/** Opens the address in the system browser. */
export function BrowserOpenURL(url: string): Promise<void> {
  return nativeBridge().call<void>('runtime', 'BrowserOpenURL', [url]);
}
