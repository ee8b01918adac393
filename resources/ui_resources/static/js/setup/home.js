// The home tab: a value that the station does not have (yet) shows as absent, with why in its
// title, never as an empty line.
'use strict';

const HomeTab = (() => {
  const ABSENT = '—';
  // Per field: why it has no value.
  const WHY_ABSENT = {
    eth_mac: 'No Ethernet adapter: the station has no wired interface',
    imei: 'The modem has not given its IMEI yet: it shows once the modem answers',
  };

  function absent(value) {
    return value === null || value === undefined || SetupPage.asText(value).trim() === '';
  }

  SetupPage.setRenderer('home', (values) => {
    SetupPage.fillValues(values);
    if (!values || typeof values !== 'object' || Array.isArray(values)) {
      return;
    }
    for (const [id, why] of Object.entries(WHY_ABSENT)) {
      const element = document.getElementById(id);
      if (!element || !(id in values)) {
        continue;
      }
      if (absent(values[id])) {
        element.textContent = ABSENT;
        element.title = why;
      } else {
        element.removeAttribute('title');
      }
    }
  });

  return { ABSENT, WHY_ABSENT };
})();
