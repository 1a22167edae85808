// Search as the user types: one request 180 ms after the last change; an emptied field
// clears at once and asks nothing.
import { api } from '../lib/api';

export interface SearchHit {
  meeting_id: string;
  title: string;
  started_at: number;
  snippet: string;
  rank: number;
}

export const DEBOUNCE_MS = 180;

export interface FindState {
  hits: SearchHit[];
  searching: boolean;
  searched: boolean;
}

export class Finder {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;

  constructor(private changed: (s: Partial<FindState>) => void) {}

  change(query: string): void {
    this.cancel();
    const q = query.trim();
    if (!q) {
      this.changed({ hits: [], searched: false, searching: false });
      return;
    }
    const gen = this.generation;
    this.changed({ searching: true });
    this.timer = setTimeout(async () => {
      this.timer = null;
      let hits: SearchHit[] = [];
      try {
        const r = await api.searchMeetings<SearchHit[]>(q);
        hits = Array.isArray(r) ? r : [];
      } catch {
        hits = [];
      }
      if (gen !== this.generation) return;
      this.changed({ hits, searched: true, searching: false });
    }, DEBOUNCE_MS);
  }

  cancel(): void {
    this.generation++;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
