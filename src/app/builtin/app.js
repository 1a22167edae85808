// The built-in page: proves the bridge until the real front end replaces it.
(async function () {
  const status = document.getElementById('status');
  try {
    const meetings = await window.__TQ__.invoke('list_meetings', {});
    const n = Array.isArray(meetings) ? meetings.length : 0;
    status.textContent = `Back end connected. ${n} meeting${n === 1 ? '' : 's'} stored.`;
  } catch (e) {
    status.textContent = `Back end connected, but listing meetings failed: ${e}`;
  }
  document.documentElement.dataset.ready = '1';
})();
