// A tiny event bus with typed handlers, in the shape of everyday TypeScript code.
import { EventEmitter } from "events";
import type { Logger } from "./logger";
import * as path from 'path';
export { formatEvent } from "./format";

export interface Event {
  name: string;
  payload?: unknown;
}

export type Handler<E extends Event = Event> = (event: E) => void | Promise<void>;

export enum Priority {
  Low,
  Normal,
  High,
}

abstract class Disposable {
  abstract dispose(): void;
}

export class EventBus extends EventEmitter implements Iterable<string>, Disposable {
  private readonly handlers = new Map<string, Handler[]>();

  constructor(private logger?: Logger) {
    super();
  }

  on(name: string, handler: Handler): this {
    const list = this.handlers.get(name) ?? [];
    list.push(handler);
    this.handlers.set(name, list);
    return this;
  }

  async publish(event: Event): Promise<number> {
    const list = this.handlers.get(event.name) || [];
    for (const handler of list) {
      try {
        await handler(event);
      } catch (err) {
        this.logger?.error(`handler failed: ${String(err)}`);
      }
    }
    return list.length;
  }

  *[Symbol.iterator](): Iterator<string> {
    yield* this.handlers.keys();
  }

  dispose(): void {
    this.handlers.clear();
  }
}

class NamedBus extends EventBus implements Disposable {
  readonly file = path.join("a", "b");
}

export const useBus = (): EventBus => new EventBus();
const config = require("./config.json");
