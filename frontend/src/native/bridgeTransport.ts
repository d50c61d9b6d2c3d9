// What the bridge (bridge.ts) and the ways a message travels (transports.ts)
// agree on. Both import this; neither imports the other's contract.

/** What a transport reports back to the bridge. */
export interface TransportSink {
  /** A message from the native side, already parsed from JSON. */
  receive(message: unknown): void;
  /** The connection dropped: calls in flight will never be answered. */
  connectionLost(reason: string): void;
}

export interface BridgeTransport {
  /** Called once, before the first send. */
  start(sink: TransportSink): void;
  /** Sends one message as JSON text. May throw if the text cannot be handed over. */
  send(text: string): void;
  /** Stops the transport for good (used when a transport is replaced). */
  stop?(): void;
}
