import { injectable } from 'inversify';
import { EventsEmit, EventsOn, type EventHandler } from '../native';

/** Subscription to and emission of the shell's named events. */
@injectable()
export class EventService {
  /** Handlers registered through this service, per event, in registration order. */
  readonly eventHandlers = new Map<string, EventHandler[]>();
  /** Shell unsubscribe functions, index-aligned with `eventHandlers`. */
  private readonly subscriptions = new Map<string, Array<() => void>>();

  on(name: string, handler: EventHandler): void {
    const handlers = this.eventHandlers.get(name) ?? [];
    const cancels = this.subscriptions.get(name) ?? [];
    handlers.push(handler);
    cancels.push(EventsOn(name, handler));
    this.eventHandlers.set(name, handlers);
    this.subscriptions.set(name, cancels);
  }

  off(name: string, handler: EventHandler): void {
    const handlers = this.eventHandlers.get(name);
    const cancels = this.subscriptions.get(name);
    if (!handlers || !cancels) return;
    const index = handlers.indexOf(handler);
    if (index < 0) return;
    handlers.splice(index, 1);
    const [cancel] = cancels.splice(index, 1);
    cancel?.();
    if (handlers.length === 0) {
      this.eventHandlers.delete(name);
      this.subscriptions.delete(name);
    }
  }

  /** Raises the event for listeners of both layers; local handlers get it back from the native side. */
  emit(name: string, ...data: unknown[]): void {
    EventsEmit(name, ...data);
  }
}
