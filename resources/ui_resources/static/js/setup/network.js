// The network tab: the Ethernet settings go with the static mode as "1" or "0", as the
// network manager keeps it.
'use strict';

SetupPage.setBodyForm('network/ethernet', (body) => ({
  ...body,
  static_mode: body.static_mode ? '1' : '0',
}));
