/* Colour-vision-deficiency simulation, a display aid only. The matrices are
   the published 2009 physiologically based simulation (Machado, Oliveira and
   Fernandes) at severity 1.0; they act on linear RGB, so the filters run in
   the linearRGB interpolation space. */
(function (root) {
  'use strict';
  const MATRICES = {
    protan: [
      [0.152286, 1.052583, -0.204868],
      [0.114503, 0.786281, 0.099216],
      [-0.003882, -0.048116, 1.051998],
    ],
    deutan: [
      [0.367322, 0.860646, -0.227968],
      [0.280085, 0.672501, 0.047413],
      [-0.011820, 0.042940, 0.968881],
    ],
    tritan: [
      [1.255528, -0.076749, -0.178779],
      [-0.078411, 0.930809, 0.147602],
      [0.004733, 0.691367, 0.303900],
    ],
  };
  // feColorMatrix values: 4 rows of 5, alpha kept.
  function matrixValues(m) {
    const rows = m.map((r) => r.concat([0, 0]).join(' '));
    rows.push('0 0 0 1 0');
    return rows.join(' ');
  }
  function install(doc) {
    const NS = 'http://www.w3.org/2000/svg';
    let defs = doc.querySelector('svg.defs defs');
    if (!defs) {
      const svg = doc.createElementNS(NS, 'svg');
      svg.setAttribute('class', 'defs');
      svg.setAttribute('aria-hidden', 'true');
      defs = doc.createElementNS(NS, 'defs');
      svg.appendChild(defs);
      doc.body.appendChild(svg);
    }
    for (const [name, m] of Object.entries(MATRICES)) {
      const id = 'cvd-' + name;
      if (doc.getElementById(id)) continue;
      const f = doc.createElementNS(NS, 'filter');
      f.setAttribute('id', id);
      f.setAttribute('color-interpolation-filters', 'linearRGB');
      const cm = doc.createElementNS(NS, 'feColorMatrix');
      cm.setAttribute('type', 'matrix');
      cm.setAttribute('values', matrixValues(m));
      f.appendChild(cm);
      defs.appendChild(f);
    }
  }
  const UI = root.__quorvexUI || (root.__quorvexUI = {});
  UI.cvd = { MATRICES, matrixValues, install };
  if (typeof document !== 'undefined') {
    if (document.body) install(document);
    else document.addEventListener('DOMContentLoaded', () => install(document));
  }
})(typeof window !== 'undefined' ? window : globalThis);
