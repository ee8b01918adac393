// The network tab: the Ethernet settings go with the static mode as "1" or "0", as the
// network manager keeps it; with the static mode on, the address, the gateway, the mask and the
// first name server are required and marked so.
'use strict';

const STATIC_REQUIRED = ['static_ip', 'gateway', 'mask', 'dns_1'];

SetupPage.setBodyForm('network/ethernet', (body) => ({
  ...body,
  static_mode: body.static_mode ? '1' : '0',
}));

// Marks the fields that the static mode requires, and their labels, while it is on.
function markStaticRequired() {
  const mode = document.getElementById('static_mode');
  const on = Boolean(mode && mode.checked);
  for (const id of STATIC_REQUIRED) {
    const input = document.getElementById(id);
    const label = input ? document.querySelector(`label[for="${id}"]`) : null;
    if (input) {
      input.required = on;
      input.setAttribute('aria-required', on ? 'true' : 'false');
    }
    if (label) {
      label.classList.toggle('required', on);
    }
  }
}

SetupPage.setRenderer('network', (values) => {
  SetupPage.fillValues(values);
  markStaticRequired();
});

document.addEventListener('DOMContentLoaded', () => {
  const mode = document.getElementById('static_mode');
  if (mode) {
    mode.addEventListener('change', markStaticRequired);
  }
  markStaticRequired();
});
