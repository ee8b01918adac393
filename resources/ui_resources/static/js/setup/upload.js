// The update tab and page: sends the chosen package and shows the answer. Used also by the
// update page on its own, without the set-up page's script.
'use strict';

(() => {
  const RESTART_AFTER_UPDATE = 'The station restarts in a few seconds to run the new version; ' +
    'log in again once it is back.';

  function init() {
    const form = document.getElementById('upload_form');
    const status = document.getElementById('upload_status');
    const button = document.getElementById('upload_button');
    if (!form || !status || !button) {
      return;
    }
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const meta = document.querySelector('meta[name="csrf-token"]');
      button.disabled = true;
      status.textContent = 'Uploading and installing...';
      try {
        const reply = await fetch('/api/setup/upload', {
          method: 'POST',
          headers: { 'X-CSRF-Token': meta ? meta.content : '' },
          body: new FormData(form),
          credentials: 'same-origin',
        });
        if (new URL(reply.url, window.location.href).pathname === '/api/setup/login') {
          window.location.assign('/api/setup/login');
          return;
        }
        let text;
        try {
          const data = await reply.json();
          text = data.msg !== undefined ? data.msg : data.error;
        } catch (e) {
          text = 'Error ' + reply.status;
        }
        // An installed package runs after the restart that the station has scheduled.
        status.textContent = String(text) + (reply.ok ? '. ' + RESTART_AFTER_UPDATE : '');
        // Within the set-up page, which then waits for the station to come back.
        if (reply.ok && typeof SetupPage !== 'undefined') {
          SetupPage.expectRestart();
        }
      } catch (e) {
        // No answer: the station is out of reach (the set-up page says so and waits for it).
        status.textContent = 'The upload failed: the station cannot be reached.';
        if (typeof SetupPage !== 'undefined') {
          SetupPage.stationOutOfReach();
        }
      } finally {
        button.disabled = false;
      }
    });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', init);
  } else {
    init();
  }
})();
