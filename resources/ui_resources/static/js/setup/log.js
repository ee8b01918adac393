// The log tab: the station's live log, streamed from its live-log server while the tab is
// shown; the newest lines are kept.
'use strict';

const LogTab = (() => {
  const PORT = 8765;
  const KEPT_LINES = 1000;
  let socket = null;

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

  function open() {
    if (socket) {
      return;
    }
    const scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(scheme + window.location.hostname + ':' + PORT + '/');
    socket.addEventListener('message', (event) => {
      if (typeof event.data === 'string') {
        append(event.data);
      }
    });
    socket.addEventListener('error', () => append('(the live log cannot be reached)'));
    socket.addEventListener('close', () => {
      socket = null;
    });
  }

  function close() {
    if (socket) {
      socket.close();
      socket = null;
    }
  }

  SetupPage.onShown('log', open);
  SetupPage.onHidden('log', close);
  return { open, close };
})();
