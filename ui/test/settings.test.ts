import { beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/lib/ipc';
import { DEFAULT_NOTES_PROMPT } from '../src/lib/prompt';
import { DEFAULT_SETTINGS, loadSettings, ownerAliasList, resetSettingsSession, saveSettings, SETTINGS_KEYS } from '../src/lib/settings';
import { FakeBridge } from './fake_bridge';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
  resetSettingsSession();
});

describe('loadSettings', () => {
  it('gives every default on a fresh install and opens settings.json once', async () => {
    const s = await loadSettings();
    expect(s).toEqual(DEFAULT_SETTINGS);
    expect(SETTINGS_KEYS).toHaveLength(24);
    expect(s.whisperId).toBe('');
    expect(s.retroHotkey).toBe('ctrl+alt+super+KeyR');
    expect(s.polishPrompt).toBe(DEFAULT_NOTES_PROMPT);
    await loadSettings();
    expect(bridge.commands('plugin:store|load')).toEqual([{ cmd: 'plugin:store|load', args: { path: 'settings.json' } }]);
  });

  it.each([
    // key, stored, read
    ['transcriptionLanguage', '', 'auto'],
    ['retroHotkey', '', 'ctrl+alt+super+KeyR'],
    ['whisperId', '', ''],
    ['ownerName', null, ''],
    ['polishPrompt', '', ''],
    ['polishPrompt', null, DEFAULT_NOTES_PROMPT],
    ['transcriptionLanguage', 'de', 'de'],
    ['diarizationEnabled', false, false],
    ['diarizationEnabled', null, true],
    ['customLlmPath', '', ''],
    ['autoRecordLeadMinutes', 'x', 'x'],
    ['retroBufferMin', 0, 0],
  ])('%s stored as %j reads %j', async (key, stored, read) => {
    bridge.memory.set(key, stored);
    const s = (await loadSettings()) as unknown as Record<string, unknown>;
    expect(s[key]).toEqual(read);
  });

  it('rejects when the store cannot open, and opens again at the next access', async () => {
    let fail = true;
    bridge.handlers.set('plugin:store|load', () => {
      if (fail) throw 'parse store settings.json: bad JSON';
      return 1;
    });
    await expect(loadSettings()).rejects.toBe('parse store settings.json: bad JSON');
    fail = false;
    await expect(loadSettings()).resolves.toEqual(DEFAULT_SETTINGS);
  });
});

describe('saveSettings', () => {
  it('writes in call order: back-to-back saves of one key end with the second value', async () => {
    const a = saveSettings({ ownerName: 'Ada' });
    const b = saveSettings({ ownerName: 'Grace', whisperId: undefined });
    await Promise.all([a, b]);
    expect(bridge.disk).toEqual({ ownerName: 'Grace' });
    const seq = bridge.calls.map((c) => c.cmd.replace('plugin:store|', ''));
    expect(seq).toEqual(['load', 'reload', 'set', 'save', 'reload', 'set', 'save']);
  });

  it('keeps what another writer saved, skips undefined and writes null', async () => {
    bridge.disk = { llmId: 'qwen2.5-7b-q4' };
    await saveSettings({ customLlmPath: null, ownerName: undefined });
    expect(bridge.disk).toEqual({ llmId: 'qwen2.5-7b-q4', customLlmPath: null });
  });

  it('a failing save rejects only its caller; the next write still runs', async () => {
    let saves = 0;
    const realSave = bridge.handlers.get('plugin:store|save')!;
    bridge.handlers.set('plugin:store|save', (a) => {
      saves += 1;
      if (saves === 2) throw 'disk full';
      return realSave(a);
    });
    bridge.handlers.set('plugin:store|reload', () => {
      throw 'reload failed';
    });
    const results = await Promise.allSettled([
      saveSettings({ ownerName: 'one' }),
      saveSettings({ ownerName: 'two' }),
      saveSettings({ llmId: 'three' }),
    ]);
    expect(results.map((r) => r.status)).toEqual(['fulfilled', 'rejected', 'fulfilled']);
    expect((results[1] as PromiseRejectedResult).reason).toBe('disk full');
    expect(bridge.disk).toEqual({ ownerName: 'two', llmId: 'three' });
  });

  it('loads see keys set by a write in progress', async () => {
    let release!: () => void;
    const realSave = bridge.handlers.get('plugin:store|save')!;
    bridge.handlers.set('plugin:store|save', (a) => new Promise((r) => (release = () => r(realSave(a)))));
    const pending = saveSettings({ hasOnboarded: true });
    await new Promise((r) => setTimeout(r, 0));
    expect((await loadSettings()).hasOnboarded).toBe(true);
    release();
    await pending;
  });
});

describe('ownerAliasList', () => {
  it.each([
    ['  Ada Lovelace \n', ['Ada Lovelace']],
    ['   ', []],
    ['', []],
  ])('%j gives %j', (name, list) => {
    expect(ownerAliasList({ ownerName: name })).toEqual(list);
  });
});
