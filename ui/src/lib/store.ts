// The shell's key-value store: one JSON file of key to value in the app data folder,
// held open by the back end and named by a resource id.
import { invoke } from './ipc';

export class Store {
  private constructor(readonly rid: number, readonly path: string) {}

  static async load(path: string): Promise<Store> {
    const rid = await invoke<number>('plugin:store|load', { path });
    return new Store(rid, path);
  }

  // The value, or undefined when the key is absent.
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid: this.rid, key });
    return exists ? value : undefined;
  }
  set(key: string, value: unknown): Promise<void> {
    return invoke('plugin:store|set', { rid: this.rid, key, value });
  }
  has(key: string): Promise<boolean> {
    return invoke('plugin:store|has', { rid: this.rid, key });
  }
  delete(key: string): Promise<boolean> {
    return invoke('plugin:store|delete', { rid: this.rid, key });
  }
  clear(): Promise<void> {
    return invoke('plugin:store|clear', { rid: this.rid });
  }
  reset(): Promise<void> {
    return invoke('plugin:store|reset', { rid: this.rid });
  }
  keys(): Promise<string[]> {
    return invoke('plugin:store|keys', { rid: this.rid });
  }
  values(): Promise<unknown[]> {
    return invoke('plugin:store|values', { rid: this.rid });
  }
  entries(): Promise<[string, unknown][]> {
    return invoke('plugin:store|entries', { rid: this.rid });
  }
  length(): Promise<number> {
    return invoke('plugin:store|length', { rid: this.rid });
  }
  reload(): Promise<void> {
    return invoke('plugin:store|reload', { rid: this.rid });
  }
  save(): Promise<void> {
    return invoke('plugin:store|save', { rid: this.rid });
  }
}
