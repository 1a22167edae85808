import { describe, expect, it } from 'vitest';
import { completions, knownNames, moveHighlight } from '../src/views/nameCompletion';

const KNOWN = ['Joanna Smithers', 'José Ortega', 'John Jones', 'Ana', 'Anabel Lee', 'Anders', 'Annika', 'Antje', 'Anouk', 'Anton'];

describe('name completion', () => {
  it.each([
    ['sm jo', ['Joanna Smithers']],
    ['jo sm', ['Joanna Smithers']],
    ['jo jo', ['John Jones']],
    ['jose', ['José Ortega']],
    ['ORT', ['José Ortega']],
    ['ana', ['Anabel Lee']],
    ['an', ['Ana', 'Anabel Lee', 'Anders', 'Annika', 'Antje', 'Anouk']],
    ['  ', []],
    ['-', []],
    ['zz', []],
  ])('%j offers %j', (typed, want) => {
    expect(completions(typed, KNOWN)).toEqual(want);
  });

  it('collects resolved labels and hints sorted, then people names not already there', () => {
    const entries = [
      { speaker: 'Zoe', resolved: true, hints: [] },
      { speaker: 'Speaker 2', resolved: false, hints: [{ name: 'Ben', source: 'screen', support: 2 }, { name: 'Zoe', source: 'calendar', support: 1 }] },
    ];
    expect(knownNames(entries, ['ben', 'Carla', 'Adam'])).toEqual(['Ben', 'Zoe', 'Carla', 'Adam']);
  });

  it('wraps the highlight', () => {
    expect([moveHighlight(0, 3, -1), moveHighlight(2, 3, 1), moveHighlight(1, 3, 1), moveHighlight(0, 0, 1)]).toEqual([2, 0, 2, 0]);
  });
});
