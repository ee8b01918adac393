// The live tab: the chosen connector's values, polled while the tab is shown, and its power
// slider, pause and lock switches.
'use strict';

const LiveTab = (() => {
  const select = () => document.getElementById('live_connector');

  // The connector the tab shows; `fallback` where the page has no choice.
  function connector(fallback) {
    const choice = select();
    const id = choice ? Number.parseInt(choice.value, 10) : Number.parseInt(fallback, 10);
    return Number.isInteger(id) && id >= 0 ? id : 0;
  }

  function path(action, fallback) {
    return SetupPage.API + '/live/' + connector(fallback) + '/' + encodeURIComponent(action);
  }

  // Sends a switch of the connector and reads the values again.
  async function sendSwitch(action, on, fallback) {
    await SetupPage.send(path(action, fallback), { value: on });
    SetupPage.reloadShownTab();
  }

  function init() {
    const choice = select();
    if (!choice) {
      return;
    }
    const count = Number.parseInt(choice.dataset.numConnectors, 10) || 1;
    for (let id = 0; id < count; ++id) {
      const option = document.createElement('option');
      option.value = String(id);
      option.textContent = 'Connector ' + String.fromCharCode(65 + id);
      choice.append(option);
    }
    choice.value = '0';
    choice.addEventListener('change', () => SetupPage.reloadShownTab());
    // The lock's checkbox has no script of its own in its record.
    for (const field of document.querySelectorAll('#live_tab [data-field="lock_checkbox"]')) {
      const box = document.getElementById(field.dataset.checkboxId);
      if (box) {
        box.addEventListener('change', () => sendSwitch(field.id, box.checked));
      }
    }
  }

  SetupPage.setValueUrl('live', () => SetupPage.API + '/live/' + connector(0));
  document.addEventListener('DOMContentLoaded', init);
  return { connector, path, sendSwitch };
})();

// Stores the slider's value as the chosen connector's setting of the slider's id.
async function setSliderValue(id) {
  const slider = document.getElementById(id);
  if (!slider) {
    return;
  }
  await SetupPage.send(LiveTab.path(id), { value: Number.parseInt(slider.value, 10) });
  SetupPage.reloadShownTab();
}

// Pauses or resumes the chosen connector (`connectorId` where the page offers no choice), as
// the pause field's checkbox says.
async function checkPause(connectorId) {
  const field = document.getElementById('pause');
  const box = field && field.dataset.checkboxId ? document.getElementById(field.dataset.checkboxId) : null;
  if (!box) {
    return;
  }
  await LiveTab.sendSwitch('pause', box.checked, connectorId);
}
