// The program's channel to the page. In a plain browser it is missing: calls fail instead of throwing at load.

type Handler = (event: { event: string; payload: unknown }) => void;

interface Bridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  shell(service: string, operation: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: Handler): Promise<() => Promise<void>>;
}

const MISSING = "window.orvalstream is not available";

function bridge(): Bridge | null {
  return (window as unknown as { orvalstream?: Bridge }).orvalstream ?? null;
}

export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING);
  return b.invoke(command, args ?? {}) as Promise<T>;
}

export function shell<T>(service: string, operation: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING);
  return b.shell(service, operation, args ?? {}) as Promise<T>;
}

export function listen(event: string, handler: Handler): Promise<() => Promise<void>> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING);
  return b.listen(event, handler);
}
