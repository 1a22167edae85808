// The two meeting-app sections of Connectors: exact names through the desktop
// accessibility interface, and the talking-while-muted guard.
import { RefreshCw } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import { btn, Dialog } from '../views/ui';
import { useBackendEvent } from '../views/useBackendEvent';
import { Muted, Notice, Section, Spinner, Switch } from './controls';
import { OwnerVoiceCard } from './OwnerVoiceCard';

interface WatcherStatus {
  enabled: boolean;
  trusted: boolean;
  running: boolean;
  meeting_app: string | null;
  meeting_app_name: string | null;
  degraded: string | null;
}
interface GuardStatus {
  enabled: boolean;
  voiceprint_enrolled: boolean;
  watcher_enabled: boolean;
  armable: boolean;
  armed: boolean;
  notification_permission: string;
}

const APPS: [string, string, string, boolean][] = [
  ['Microsoft Teams', 'Participant names', 'Supported with the participant panel open', true],
  ['Google Meet (Chrome)', 'Participant names', 'Supported while the Meet tab is in front', true],
  ['Teams and Meet', 'Your mute state', 'Supported', true],
  ['Zoom', '', 'Not yet supported', false],
];

function Checking() {
  return (
    <div className="flex items-center gap-2 text-12.5 text-neutral-500 dark:text-neutral-400" data-state="checking">
      <Spinner /> Checking status…
    </div>
  );
}

export function MeetingAppsSettings() {
  const [watcher, setWatcher] = useState<WatcherStatus | null>(null);
  const [guard, setGuard] = useState<GuardStatus | null>(null);
  const [consent, setConsent] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [checking, setChecking] = useState(false);
  const [paneFailed, setPaneFailed] = useState(false);
  const [checkingNotif, setCheckingNotif] = useState(false);
  const first = useRef<HTMLElement>(null);

  const readGuard = useCallback(
    () =>
      api
        .muteGuardStatus<GuardStatus>()
        .then((g) => g && setGuard(g))
        .catch(() => {}),
    [],
  );
  const refresh = useCallback(async () => {
    await Promise.all([
      api
        .watcherStatus<WatcherStatus>()
        .then((w) => {
          if (!w) return;
          setWatcher(w);
          if (w.trusted) setWaiting(false);
        })
        .catch(() => {}),
      readGuard(),
    ]);
  }, [readGuard]);

  useEffect(() => {
    void refresh();
    const onFocus = () => void refresh();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [refresh]);
  useBackendEvent('watcher://status', () => void refresh());

  const setEnabled = async (enabled: boolean) => {
    try {
      const w = await api.watcherSetEnabled<WatcherStatus>(enabled);
      if (w) setWatcher(w);
    } catch {
      await refresh();
    }
    await readGuard();
  };

  const onWatcherSwitch = async () => {
    if (!watcher) return;
    if (watcher.enabled) {
      setWaiting(false);
      await setEnabled(false);
      return;
    }
    const trusted = await api.watcherAxTrusted<boolean>().catch(() => false);
    if (trusted === true) await setEnabled(true);
    else setConsent(true);
  };

  const onConsent = async () => {
    setConsent(false);
    const trusted = await api.watcherAxPrompt<boolean>().catch(() => false);
    if (trusted !== true) {
      api.watcherOpenAccessibilitySettings().catch(() => {});
      setWaiting(true);
    }
    await setEnabled(true);
  };

  const checkAgain = async () => {
    setChecking(true);
    await api.watcherAxTrusted().catch(() => {});
    await refresh();
    setChecking(false);
  };

  const reenable = () => {
    api.watcherAxPrompt().catch(() => {});
    api.watcherOpenAccessibilitySettings().catch(() => {});
    setWaiting(true);
  };

  const onGuardSwitch = async () => {
    if (!guard) return;
    const on = !guard.enabled;
    try {
      const g = await api.muteGuardSetEnabled<GuardStatus>(on);
      if (g) {
        setGuard(g);
        if (on && (g.notification_permission === 'prompt' || g.notification_permission === 'unknown')) await requestNotification();
      }
    } catch {
      await refresh();
    }
  };
  const requestNotification = async () => {
    await api.muteGuardRequestNotification().catch(() => {});
    await readGuard();
  };
  const checkNotifications = async () => {
    setCheckingNotif(true);
    try {
      const state = await api.muteGuardNotificationState<string>();
      setGuard((g) => (g ? { ...g, notification_permission: String(state) } : g));
    } catch {
      await readGuard();
    }
    setCheckingNotif(false);
  };

  const appName = watcher?.meeting_app_name || null;
  let state: React.ReactNode = null;
  if (!watcher) state = <Checking />;
  else if (watcher.enabled && !watcher.trusted && waiting)
    state = (
      <Notice
        testId="watcher-waiting"
        actions={
          <>
            <button type="button" className={btn.secondary} disabled={checking} onClick={() => void checkAgain()}>
              <RefreshCw size={13} className={checking ? 'animate-spin' : ''} aria-hidden="true" /> Check again
            </button>
            <button
              type="button"
              className={btn.ghost}
              onClick={() => {
                setWaiting(false);
                void setEnabled(false);
              }}
            >
              Not now
            </button>
          </>
        }
      >
        <span className="inline-flex items-center gap-2">
          <Spinner /> Waiting for permission…
        </span>
      </Notice>
    );
  else if (watcher.enabled && !watcher.trusted)
    state = (
      <Notice
        tone="warn"
        testId="watcher-untrusted"
        actions={
          <button type="button" className={btn.secondary} onClick={reenable}>
            Re-enable
          </button>
        }
      >
        The desktop accessibility interface is not available, so exact names are unavailable. Speaker naming still works from on-screen reading.
      </Notice>
    );
  else if (watcher.enabled && watcher.degraded === 'adapter_failed')
    state = (
      <Notice tone="warn">
        Exact names are not working with {appName ?? 'your meeting app'} right now, possibly after an {appName ?? 'app'} update. Tarnquill switched to reading names on screen. We have logged the details.
      </Notice>
    );
  else if (watcher.enabled && watcher.degraded === 'background_tab')
    state = <Notice tone="warn">Google Meet is open in a background Chrome tab, so exact names are paused. Bring the Meet tab to the front to resume.</Notice>;
  else if (watcher.enabled && watcher.degraded === 'unsupported_app') state = <Notice>This meeting app is not supported yet, so Tarnquill is reading names on screen instead.</Notice>;
  else if (watcher.enabled)
    state = (
      <div className="flex items-center gap-2 text-12.5" data-state="watching">
        <span className={`h-2 w-2 rounded-full ${appName ? 'bg-accent' : 'bg-neutral-400'}`} />
        {appName ? `Connected to ${appName}` : 'Watching for supported meeting apps'}
      </div>
    );

  const notices: React.ReactNode[] = [];
  if (guard?.enabled) {
    if (!guard.watcher_enabled)
      notices.push(
        <Notice
          key="watcher"
          tone="warn"
          actions={
            <button type="button" className={btn.secondary} onClick={() => first.current?.scrollIntoView({ behavior: 'smooth', block: 'start' })}>
              Set up
            </button>
          }
        >
          Dezo Dovid needs “Exact names from your meeting app” so it can see your mute state. Set that up first.
        </Notice>,
      );
    if (!guard.voiceprint_enrolled)
      notices.push(
        <div key="voice" className="space-y-2">
          <Notice tone="warn">Dezo Dovid needs your voiceprint so it reacts to you, not the room. It takes 10 seconds.</Notice>
          <OwnerVoiceCard
            compact
            onEnrolledChanged={(on) => {
              if (on && !guard.voiceprint_enrolled) void readGuard();
            }}
          />
        </div>,
      );
    if (guard.armable) notices.push(<Notice key="ready" tone="ok">Ready. Arms automatically while Tarnquill is recording during a meeting.</Notice>);
    const perm = guard.notification_permission;
    if (perm === 'denied')
      notices.push(
        <Notice
          key="denied"
          tone="warn"
          actions={
            <button
              type="button"
              className={btn.secondary}
              onClick={() => {
                api.muteGuardOpenNotificationSettings().catch(() => setPaneFailed(true));
              }}
            >
              Open System Settings
            </button>
          }
        >
          Notifications are off for Tarnquill, so Dezo Dovid can only alert you inside the app window. Enable notifications for instant alerts.
          {paneFailed && <div className="mt-1">Could not open the settings automatically. Open your desktop's notification settings and allow Tarnquill.</div>}
        </Notice>,
      );
    const again = (
      <button type="button" className={btn.secondary} disabled={checkingNotif} onClick={() => void checkNotifications()}>
        <RefreshCw size={13} className={checkingNotif ? 'animate-spin' : ''} aria-hidden="true" /> Check again
      </button>
    );
    if (perm === 'unknown')
      notices.push(
        <Notice key="unknown" tone="warn" testId="notifications-unknown" actions={again}>
          No notification server answered, so Dezo Dovid can only alert you inside the app window. Start your desktop's notification service, then check again.
        </Notice>,
      );
    if (perm === 'prompt')
      notices.push(
        <Notice
          key="prompt"
          actions={
            <>
              <button type="button" className={btn.secondary} onClick={() => void requestNotification()}>
                Enable notifications
              </button>
              {again}
            </>
          }
        >
          Allow notifications so alerts reach you even when Tarnquill is in the background.
        </Notice>,
      );
  }

  return (
    <>
      <div ref={first as React.RefObject<HTMLDivElement>} className="scroll-mt-2">
        <Section
          eyebrow="Meeting apps"
          title="Exact names from your meeting app"
          text="Reads participant names and join times from the meeting app’s accessibility interface for exact spellings. On this computer only."
          control={<Switch label="Exact names from your meeting app" checked={!!watcher?.enabled} disabled={!watcher} onChange={() => void onWatcherSwitch()} />}
        >
          {state}
          <Muted>What Tarnquill can read, per app. Anything not listed falls back to reading names on screen.</Muted>
          <table className="w-full text-12.5">
            <tbody className="divide-y divide-border dark:divide-border-dark">
              {APPS.map(([app, what, status, ok]) => (
                <tr key={app}>
                  <td className="py-1.5 pr-3 font-medium">{app}</td>
                  <td className="py-1.5 pr-3 text-neutral-600 dark:text-neutral-300">{what}</td>
                  <td className={`py-1.5 ${ok ? 'text-accent dark:text-emerald-300' : 'text-neutral-500 dark:text-neutral-400'}`}>{status}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Section>
      </div>
      <Section
        eyebrow="Meeting apps"
        title="Dezo Dovid"
        text="Get a heads-up when you talk while muted, or when background noise is broadcasting while you’re unmuted. Uses your enrolled voice, on this computer only, and only while Tarnquill is already listening."
        control={<Switch label="Dezo Dovid" checked={!!guard?.enabled} disabled={!guard} onChange={() => void onGuardSwitch()} />}
      >
        {!guard ? <Checking /> : notices}
      </Section>
      {consent && (
        <Dialog title="Get exact names" labelId="consent-title" onCancel={() => setConsent(false)}>
          <p className="mt-2 text-13 leading-5 text-neutral-600 dark:text-neutral-300">
            Tarnquill can read participant names and mute state straight from your meeting app, using the desktop accessibility interface (AT-SPI). Names are spelled exactly as the app shows them, and speaker labels get sharper.
          </p>
          <ul className="mt-3 list-disc space-y-1 pl-5 text-13 leading-5 text-neutral-600 dark:text-neutral-300">
            <li>Only supported meeting apps are read. Tarnquill never reads other apps and never controls anything.</li>
            <li>Everything read stays on this computer.</li>
            <li>Tarnquill checks that the desktop's accessibility bus answers; if it does not, turn on assistive technologies in your desktop's accessibility settings.</li>
          </ul>
          <div className="mt-6 flex justify-end gap-2">
            <button type="button" className={btn.secondary} onClick={() => setConsent(false)}>
              Not now
            </button>
            <button type="button" className={btn.primary} onClick={() => void onConsent()} data-autofocus>
              Continue
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}
