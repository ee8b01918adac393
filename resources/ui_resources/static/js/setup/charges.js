// The charges tab: the charge history as a table, one row per charge.
'use strict';

const CHARGE_COLUMNS = ['id', 'startTime', 'endTime', 'energy', 'energyByHour', 'rfidCode', 'rfidName'];

SetupPage.setRenderer('charges', (charges) => {
  const body = document.getElementById('charges_rows');
  if (!body) {
    return;
  }
  const rows = (Array.isArray(charges) ? charges : []).map((charge) => {
    const row = document.createElement('tr');
    for (const column of CHARGE_COLUMNS) {
      const cell = document.createElement('td');
      cell.textContent = SetupPage.asText(charge ? charge[column] : null);
      row.append(cell);
    }
    return row;
  });
  if (rows.length === 0) {
    const row = document.createElement('tr');
    const cell = document.createElement('td');
    cell.colSpan = CHARGE_COLUMNS.length;
    cell.textContent = 'No charges yet.';
    row.append(cell);
    rows.push(row);
  }
  body.replaceChildren(...rows);
});
