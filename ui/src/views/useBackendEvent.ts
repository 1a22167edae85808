// Subscribes to one back-end event for the life of the component. The latest handler is
// always the one called; a registration that completes after unmount is removed at once.
import { useEffect, useRef } from 'react';
import { listen, type EventMessage, type UnlistenFn } from '../lib/ipc';

export function subscribe<T>(name: string, handler: (payload: T) => void): () => void {
  let gone = false;
  let unlisten: UnlistenFn | null = null;
  try {
    listen<T>(name, (e: EventMessage<T>) => {
      if (!gone) handler(e.payload);
    })
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      })
      .catch(() => {});
  } catch {
    // No bridge: the page runs without events.
  }
  return () => {
    gone = true;
    unlisten?.();
  };
}

export function useBackendEvent<T = unknown>(name: string, handler: (payload: T) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => subscribe<T>(name, (p) => ref.current(p)), [name]);
}
