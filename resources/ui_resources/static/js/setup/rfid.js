// The RFID tab: the antenna gain goes as text; a card is added only with a name and a code, and
// each card of the list can be deleted by its code.
'use strict';

const RFID_CARD_SEPARATOR = ' - ';

// Marks the inputs of the card to add that are empty and shows the advice while one is.
function validateRfidForm() {
  let complete = true;
  for (const id of ['tag_name', 'tag_id']) {
    const input = document.getElementById(id);
    const empty = !input || input.value.trim() === '';
    if (input) {
      input.classList.toggle('invalid', empty);
    }
    complete = complete && !empty;
  }
  const advice = document.getElementById('rfid_add_advise');
  if (advice) {
    advice.classList.toggle('invalid', !complete);
  }
  return complete;
}

SetupPage.setBodyForm('rfid/antenna_gain', (body) => ({
  ...body,
  antenna_gain: String(body.antenna_gain),
}));

SetupPage.setBodyForm('rfid/add', (body) => {
  if (!validateRfidForm()) {
    showToast('Enter the tag and the code of the card.', 'warning');
    return null;
  }
  return body;
});

// The card's code: what follows the last separator of its list text.
function rfidCodeOf(text) {
  const at = text.lastIndexOf(RFID_CARD_SEPARATOR);
  return at < 0 ? '' : text.slice(at + RFID_CARD_SEPARATOR.length);
}

async function deleteRfidCard(code) {
  const path = SetupPage.API + '/rfid/delete/' + encodeURIComponent(code);
  await SetupPage.send(path);
  SetupPage.reloadShownTab();
}

SetupPage.setListDecorator('rfid_tags', (item, text) => {
  const code = rfidCodeOf(text);
  if (code === '') {
    return;
  }
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'btn btnLight btnSmall rfidDelete';
  button.textContent = 'Delete';
  button.setAttribute('aria-label', 'Delete the card ' + text);
  button.addEventListener('click', () => deleteRfidCard(code));
  item.append(button);
});
