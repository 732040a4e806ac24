// The page's side of the native shell's bridge. The shell injects one object at document
// start; the page runs "in the shell" exactly when that object exists.

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  registerCallback(fn: (value: unknown) => void): number;
  unregisterCallback(id: number): void;
}

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

function bridge(): Bridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__VELKOR_BRIDGE__;
}

export function inShell(): boolean {
  return bridge() !== undefined;
}

function requireBridge(): Bridge {
  const found = bridge();
  if (!found) throw new Error('not running in the shell');
  return found;
}

/** Invokes a command; the promise rejects with the command's error value. */
export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return requireBridge().invoke(cmd, args) as Promise<T>;
}

/** Subscribes to an event sent to any target; resolves with the function that ends it. */
export async function listen<T>(
  event: string,
  handler: (event: ShellEvent<T>) => void
): Promise<UnlistenFn> {
  const shell = requireBridge();
  const handlerId = shell.registerCallback((value) => handler(value as ShellEvent<T>));
  let eventId: number;
  try {
    eventId = (await shell.invoke('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: handlerId
    })) as number;
  } catch (error) {
    shell.unregisterCallback(handlerId);
    throw error;
  }
  return async () => {
    shell.unregisterCallback(handlerId);
    await shell.invoke('plugin:event|unlisten', { event, eventId });
  };
}

export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}
