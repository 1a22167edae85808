import { describe, expect, it } from 'vitest';
import { addRecipient, copiedEmail, type RecipientChip } from '../src/views/followUp';

describe('follow-up recipients', () => {
  const ada: RecipientChip = { name: 'Ada', email: 'ada@x.example' };
  it.each<[string, RecipientChip[], string, number, string]>([
    ['an address with a comma', [], 'ben@x.example,', 1, ''],
    ['the same address in capitals', [ada], ' ADA@X.EXAMPLE ', 1, ''],
    ['a name without an at sign', [], 'Carla', 0, 'Carla'],
    ['blank', [], '  ', 0, '  '],
  ])('%s', (_n, chips, typed, count, left) => {
    const r = addRecipient(chips, typed);
    expect(r.chips).toHaveLength(count);
    expect(r.text).toBe(left);
  });

  it('adds the address without its comma', () => {
    expect(addRecipient([], 'ben@x.example,').chips).toEqual([{ name: null, email: 'ben@x.example' }]);
  });

  it('copies only chips with an address', () => {
    const chips = [ada, { name: 'Dev', email: null }, { name: null, email: 'ben@x.example' }];
    expect(copiedEmail(chips, 'Follow-up: Sync', 'Hi all')).toBe('To: Ada <ada@x.example>, ben@x.example\nSubject: Follow-up: Sync\n\nHi all');
  });
});
