// The charges tab: the charge history as a table, newest first, a page at a time. Energies show
// in kWh, rounded; a value the record does not hold shows as not recorded, never as a measured
// 0; the CSV download keeps every value as stored.
'use strict';

const ChargesTab = (() => {
  const PAGE_ROWS = 50;
  const NOT_RECORDED = '—';
  // Each column: its label and how its stored text shows.
  const COLUMNS = [
    { key: 'id', label: 'Connector', show: (text) => text },
    { key: 'startTime', label: 'Start', show: (text) => text },
    { key: 'endTime', label: 'End', show: (text) => text },
    { key: 'energy', label: 'Energy', show: (text) => energyText(text, 1000) },
    { key: 'energyByHour', label: 'Energy by hour', show: (text) => energyText(text, 1) },
    { key: 'rfidCode', label: 'RFID code', show: (text) => text },
    { key: 'rfidName', label: 'RFID name', show: (text) => text },
  ];

  let offset = 0;

  // A number of the stored form ("12.5", "1e-05"); null for any other text.
  function numberOf(text) {
    const trimmed = text.trim();
    if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(trimmed)) {
      return null;
    }
    return Number(trimmed);
  }

  // One energy, or several (hours: "4.5|7.5", or a stored list "[4.5, 7.5]"), in kWh with two
  // decimals; `perKwh` is how many of the stored unit make a kWh (1000 for Wh). A text that holds
  // anything else shows as it is.
  function energyText(text, perKwh) {
    const inner = text.trim().replace(/^\[(.*)\]$/, '$1');
    if (inner === '') {
      return text;
    }
    const values = inner.split(/\s*[|,]\s*/).map(numberOf);
    if (values.some((value) => value === null || !Number.isFinite(value))) {
      return text;
    }
    // A tiny negative amount rounds to 0.00, not to "-0.00".
    const shown = values.map((value) => (value / perKwh).toFixed(2).replace(/^-(0\.00)$/, '$1'));
    return shown.join(' | ') + ' kWh';
  }

  // A cell with its text in a box of its own: beside the label that a phone shows before it,
  // the text wraps between words only.
  function cell(text, label) {
    const element = document.createElement('td');
    const value = document.createElement('span');
    value.textContent = text;
    element.append(value);
    if (label) {
      element.dataset.label = label;
    }
    return element;
  }

  function render(charges) {
    const body = document.getElementById('charges_rows');
    if (!body) {
      return;
    }
    const all = Array.isArray(charges) ? charges : [];
    // One row more than a page was asked for: it tells whether older ones follow.
    const shown = all.slice(0, PAGE_ROWS);
    const rows = shown.map((charge) => {
      const row = document.createElement('tr');
      for (const { key, label, show } of COLUMNS) {
        const value = charge ? charge[key] : null;
        const shown = value === null || value === undefined ? NOT_RECORDED : show(SetupPage.asText(value));
        const element = cell(shown, label);
        if (shown === NOT_RECORDED) {
          element.title = 'Not recorded';
        }
        row.append(element);
      }
      return row;
    });
    if (rows.length === 0) {
      const row = document.createElement('tr');
      const empty = cell(offset === 0 ? 'No charges yet.' : 'No older charges.');
      empty.colSpan = COLUMNS.length;
      row.append(empty);
      rows.push(row);
    }
    body.replaceChildren(...rows);
    const newer = document.getElementById('charges_newer');
    const older = document.getElementById('charges_older');
    const place = document.getElementById('charges_place');
    if (newer && older && place) {
      newer.disabled = offset === 0;
      older.disabled = all.length <= PAGE_ROWS;
      place.textContent = shown.length === 0 ? '' :
        `Charges ${offset + 1} to ${offset + shown.length}, newest first`;
    }
  }

  function turn(by) {
    offset = Math.max(0, offset + by * PAGE_ROWS);
    SetupPage.loadValues('charges');
  }

  function init() {
    const newer = document.getElementById('charges_newer');
    const older = document.getElementById('charges_older');
    if (newer && older) {
      newer.addEventListener('click', () => turn(-1));
      older.addEventListener('click', () => turn(1));
    }
  }

  SetupPage.setValueUrl('charges', () =>
    `${SetupPage.API}/charges?limit=${PAGE_ROWS + 1}&offset=${offset}`);
  SetupPage.setRenderer('charges', render);
  document.addEventListener('DOMContentLoaded', init);
  return { energyText, PAGE_ROWS };
})();
