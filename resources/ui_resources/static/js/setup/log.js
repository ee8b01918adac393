// The log tab: the station's live log, streamed from its live-log server while the tab is
// shown; the newest lines are kept.
'use strict';

const LogTab = (() => {
  const PORT = 8765;
  const KEPT_LINES = 1000;
  let socket = null;
  let opening = 0;  // counts the openings begun and the closes: a late ticket is dropped

  function append(text) {
    const area = document.getElementById('log_lines');
    if (!area) {
      return;
    }
    const stick = area.scrollTop + area.clientHeight >= area.scrollHeight - 4;
    area.append(document.createTextNode(text.endsWith('\n') ? text : text + '\n'));
    while (area.childNodes.length > KEPT_LINES) {
      area.firstChild.remove();
    }
    if (stick) {
      area.scrollTop = area.scrollHeight;
    }
  }

  // The live-log server opens the stream for a ticket of this logged-in page only: one is asked
  // for each opening.
  async function open() {
    if (socket) {
      return;
    }
    socket = 'opening';
    const mine = ++opening;
    let ticket = null;
    try {
      const reply = await SetupPage.request('POST', SetupPage.API + '/log/ticket');
      ticket = reply.ok && reply.data ? reply.data.ticket : null;
    } catch (e) {
      ticket = null;
    }
    if (mine !== opening) {
      return;  // the tab was left meanwhile
    }
    if (typeof ticket !== 'string') {
      socket = null;
      append('(the live log cannot be reached)');
      return;
    }
    const scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
    const opened = new WebSocket(scheme + window.location.hostname + ':' + PORT + '/?ticket=' +
        encodeURIComponent(ticket));
    socket = opened;
    opened.addEventListener('message', (event) => {
      if (typeof event.data === 'string') {
        append(event.data);
      }
    });
    opened.addEventListener('error', () => append('(the live log cannot be reached)'));
    opened.addEventListener('close', () => {
      if (socket === opened) {
        socket = null;
      }
    });
  }

  function close() {
    ++opening;
    if (socket && socket !== 'opening') {
      socket.close();
    }
    socket = null;
  }

  SetupPage.onShown('log', open);
  SetupPage.onHidden('log', close);
  return { open, close };
})();
