// The system tab: the language goes as text, the phase map as one record of phases (none for
// the phases a single-phase charger does not use), the automatic time zone as none.
'use strict';

const SINGLE_PHASE = '0';
const PHASE_SELECTS = ['phase_1', 'phase_2', 'phase_3'];

// Shows the second and third phase only for a three-phase charger.
function handlePhaseMapSelector(value) {
  const wrapper = document.getElementById('additional-phases-wrapper');
  if (wrapper) {
    wrapper.classList.toggle('hidden', String(value) === SINGLE_PHASE);
  }
}

function phaseOf(id) {
  const select = document.getElementById(id);
  const phase = select ? Number.parseInt(select.value, 10) : Number.NaN;
  return Number.isInteger(phase) ? phase : null;
}

// The phase map's refused phases show under their choices.
SetupPage.setFieldAliases({
  'phase_map.L1': 'phase_1', 'phase_map.L2': 'phase_2', 'phase_map.L3': 'phase_3',
});

SetupPage.setBodyForm('system/language', (body) => ({ language: String(body.language) }));

SetupPage.setBodyForm('system/phase_map', (body) => {
  const single = String(body.phase_map) === SINGLE_PHASE;
  return {
    phase_map: {
      L1: phaseOf('phase_1'),
      L2: single ? null : phaseOf('phase_2'),
      L3: single ? null : phaseOf('phase_3'),
    },
  };
});

// "Detect automatically" is kept as the empty choice; the route takes it as none.
SetupPage.setBodyForm('system/timezone', (body) => ({
  timezone: body.timezone === '' ? null : body.timezone,
}));

SetupPage.setRenderer('system', (values) => {
  if (!values || typeof values !== 'object') {
    return;
  }
  const { phase_map: phaseMap, ...others } = values;
  SetupPage.fillValues(others);
  const selector = document.getElementById('phase_map');
  if (phaseMap && typeof phaseMap === 'object' && selector) {
    const single = phaseMap.L2 === null && phaseMap.L3 === null;
    selector.value = single ? SINGLE_PHASE : '1';
    ['L1', 'L2', 'L3'].forEach((phase, i) => {
      const select = document.getElementById(PHASE_SELECTS[i]);
      if (select && phaseMap[phase] !== null && phaseMap[phase] !== undefined) {
        SetupPage.setSelected(select, phaseMap[phase]);
      }
    });
    handlePhaseMapSelector(selector.value);
  }
});
