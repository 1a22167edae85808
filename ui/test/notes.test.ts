import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { NotesMarkdown } from '../src/views/NotesMarkdown';
import { regenerationFailure } from '../src/views/regenerate';

const html = (text: string) => renderToStaticMarkup(createElement(NotesMarkdown, { text }));

describe('NotesMarkdown', () => {
  it('keeps safe link addresses and empties the others', () => {
    const out = html('[a](https://x.example/p) [b](javascript:alert(1)) [c](Mailto:me@x.example) [d](data:text/html,hi) [e](./rel)');
    expect(out).toContain('href="https://x.example/p"');
    expect(out).toContain('href="Mailto:me@x.example"');
    expect(out).toContain('href="./rel"');
    expect(out).not.toMatch(/javascript:|data:text/);
  });

  it('shows raw HTML as text and never loads an image', () => {
    const out = html('Hi <script>alert(1)</script>\n\n<img src=x onerror="alert(2)">\n\n![chart of Q3](https://x.example/c.png)');
    expect(out).not.toMatch(/<script|<img/);
    expect(out).toContain('&lt;script&gt;alert(1)&lt;/script&gt;');
    expect(out).toContain('&lt;img src=x onerror=&quot;alert(2)&quot;&gt;');
    expect(out).toContain('chart of Q3');
  });

  it('renders tables and task lists, and says when there are no notes', () => {
    const out = html('| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done');
    expect(out).toContain('<table>');
    expect(out).toContain('type="checkbox"');
    expect(html('  ')).toBe('<div class="notes"><p><em>No notes.</em></p></div>');
  });
});

describe('regenerationFailure', () => {
  it.each([
    ['a new polish', '## Summary\n- New', 'rough', null],
    ['a blank answer', '  \n ', 'rough', 'Error: the model returned nothing'],
    ['the rough notes echoed back', ' rough notes \n', 'rough notes', 'Error: the model returned nothing'],
    ['the no-model notice', "_Notes polishing is unavailable — the local LLM model hasn't finished downloading yet._", '', "Notes polishing is unavailable — the local LLM model hasn't finished downloading yet."],
    ['the load-failure notice', '_Notes polishing is unavailable — the local model could not be loaded._\n', '', 'Notes polishing is unavailable — the local model could not be loaded.'],
    ['notes that only mention the notice', 'Intro\n_Notes polishing is unavailable — x._', '', null],
  ])('%s', (_what, answer, rough, want) => {
    expect(regenerationFailure(answer, rough)).toBe(want);
  });
});
