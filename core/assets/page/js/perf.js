/* Performance panels (window.quorvexPerf). The report only carries a
   frame-time comparison; nothing here computes one. diff() renders one
   perf_diff record, ablation() each arm of an ablation model. */
(function (root) {
  'use strict';
  function UI() { return root.__quorvexUI; }
  function num(x, digits) {
    return typeof x === 'number' && isFinite(x) ? x.toFixed(digits === undefined ? 3 : digits) : '—';
  }
  // The threshold a delta is judged against: the explicit noise threshold,
  // else the noise floor times noise_k, else none (minimum delta only).
  function threshold(delta, noiseK) {
    if (typeof delta.noise_threshold === 'number') return delta.noise_threshold;
    if (typeof delta.noise_floor === 'number' && typeof noiseK === 'number') return delta.noise_floor * noiseK;
    return null;
  }
  function judgement(delta) {
    if (delta.status !== 'paired') return 'not comparable (' + String(delta.status) + ')';
    if (delta.beyond_noise === true) return 'beyond noise';
    if (delta.beyond_noise === false) return 'within noise';
    return 'repeat noise unknown';
  }
  function deltaCells(d, noiseK) {
    const el = UI().el;
    const t = threshold(d, noiseK);
    const cls = d.beyond_noise === true ? 'beyond' : 'within';
    return [
      el('td', { class: 'num', text: num(d.before) }),
      el('td', { class: 'num', text: num(d.after) }),
      el('td', { class: 'num', text: num(d.delta) }),
      el('td', { class: 'num', text: d.delta_pct === null || d.delta_pct === undefined ? 'n/c' : num(d.delta_pct, 2) + '%' }),
      el('td', { class: 'num', text: t === null ? 'min delta' : num(t) }),
      el('td', { class: cls, text: judgement(d) }),
    ];
  }
  function diff(pd) {
    const el = UI().el;
    const box = el('section', { class: 'perf', 'aria-label': 'Performance' }, el('h3', { text: 'Performance' }));
    if (!pd || typeof pd !== 'object') {
      box.appendChild(el('p', { class: 'perf-unavailable', text: 'Performance unavailable' }));
      return box;
    }
    const unit = typeof pd.unit === 'string' ? pd.unit : 'ms';
    box.appendChild(el('p', { class: 'perf-verdict' },
      'Frame: ' + String(pd.frame_change || 'unknown').replace(/_/g, ' '),
      ' · comparability ' + String(pd.comparability || 'unknown'),
      ' · repeat noise ' + String(pd.noise_comparability || 'unknown'),
      ' · attribution ' + String(pd.attribution || 'unavailable')));
    box.appendChild(el('p', {},
      'Minimum delta ' + num(pd.minimum_delta_ms) + ' ms (policy ' + num(pd.min_delta_ms) + ' ms or ' +
      num(pd.min_delta_pct, 2) + '% of the baseline frame); timer quantum ' + num(pd.resolution_ms) + ' ms (' +
      String(pd.resolution_ticks === undefined ? '—' : pd.resolution_ticks) + ' ticks); unattributed ' +
      num(pd.unattributed_before) + ' → ' + num(pd.unattributed_after) + ' ' + unit));
    const head = el('tr', {}, ['Term', 'Before', 'After', 'Delta', 'Delta %', 'Threshold', 'Judgement']
      .map((h, i) => el('th', { class: i ? 'num' : '', text: h })));
    const body = el('tbody');
    if (pd.frame && typeof pd.frame === 'object') {
      body.appendChild(el('tr', {}, el('td', {}, el('strong', { text: 'frame' })), deltaCells(pd.frame, pd.noise_k)));
    }
    for (const t of Array.isArray(pd.terms) ? pd.terms : []) {
      const label = String(t.label || t.id) + (t.kind === 'scope' ? ' (scope)' : '');
      body.appendChild(el('tr', {}, el('td', { text: (t.parent ? '  ↳ ' : '') + label }), deltaCells(t, pd.noise_k)));
      for (const c of Array.isArray(t.counters) ? t.counters : []) {
        body.appendChild(el('tr', {}, el('td', { text: '    · ' + String(c.name) }), deltaCells(c, pd.noise_k)));
      }
    }
    box.appendChild(el('table', {}, el('thead', {}, head), body));
    const warnings = [].concat(Array.isArray(pd.warnings) ? pd.warnings : [],
      Array.isArray(pd.qualification_reasons) ? pd.qualification_reasons : []);
    if (warnings.length) box.appendChild(el('ul', { class: 'perf-warnings' }, warnings.map((w) => el('li', { text: String(w) }))));
    if (pd.materiality && Array.isArray(pd.materiality.reasons) && pd.materiality.reasons.length) {
      box.appendChild(el('p', { text: 'Materiality: ' + pd.materiality.reasons.join('; ') }));
    }
    return box;
  }
  function errors(list) {
    const el = UI().el;
    if (!Array.isArray(list) || !list.length) return null;
    return el('ul', { class: 'perf-errors' }, list.map((e) => el('li', { text: String(e.path) + ': ' + String(e.message) })));
  }
  // model: {arms: [{name, perf_diff, perf_errors}]}
  function ablation(model) {
    const el = UI().el;
    const box = el('div', { class: 'perf-ablation' });
    const arms = model && Array.isArray(model.arms) ? model.arms : [];
    for (const arm of arms) {
      box.appendChild(el('h3', { text: String(arm.name || 'arm') }));
      box.appendChild(diff(arm.perf_diff));
      const errs = errors(arm.perf_errors);
      if (errs) box.appendChild(errs);
    }
    return box;
  }
  root.quorvexPerf = { diff, ablation, errors, threshold, judgement };
})(typeof window !== 'undefined' ? window : globalThis);
