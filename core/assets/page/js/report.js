/* The report page: entry table with ordering and filter, the comparison
   stage, decisions kept in the browser and their export. Reads the report
   from the JSON script element "quorvex-data". */
(function (root) {
  'use strict';
  const hasDom = typeof document !== 'undefined';
  const A = root.__quorvexAgent;

  // ---- pure helpers (also used by the tests) -------------------------------
  const STATUSES = ['fail', 'error', 'missing', 'new', 'pass'];
  const STATUS_LABEL = { pass: 'Pass', fail: 'Fail', error: 'Error', missing: 'Missing', new: 'New' };
  const DECISION_LABEL = { accept: 'Accept', reject: 'Reject', 'needs-work': 'Needs work' };
  const EXPORT_NAME = 'quorvex-decisions.v1.json';

  function isNum(x) { return typeof x === 'number' && isFinite(x); }
  function localChange(e) { return e.status === 'pass' && e.pass_with_local_change === true; }
  function isIssue(e) { return e.status !== 'pass' || localChange(e); }
  function rank(e) {
    if (localChange(e)) return 0;
    const i = STATUSES.indexOf(e.status);
    return i < 0 ? STATUSES.length : i;
  }
  // The larger of metrics.max and every hotspot's max_flip; -1 when none.
  function peak(e) {
    let p = -1;
    if (e.metrics && isNum(e.metrics.max)) p = e.metrics.max;
    for (const h of Array.isArray(e.hotspots) ? e.hotspots : []) if (h && isNum(h.max_flip) && h.max_flip > p) p = h.max_flip;
    return p;
  }
  function value(e) { return isNum(e.value) ? e.value : -1; }
  function byName(a, b) { return a.name < b.name ? -1 : a.name > b.name ? 1 : 0; }
  // Worst first: failures (and passes with a local change), errors, missing,
  // new, passes; then the larger peak error, the larger value, the name.
  function worstFirst(a, b) {
    return rank(a) - rank(b) || peak(b) - peak(a) || value(b) - value(a) || byName(a, b);
  }
  const SORTS = {
    worst: worstFirst,
    name: byName,
    value: (a, b) => value(a) - value(b) || byName(a, b),
    peak: (a, b) => peak(a) - peak(b) || byName(a, b),
    hotspots: (a, b) => (a.hotspots || []).length - (b.hotspots || []).length || byName(a, b),
  };
  function order(entries, sort) {
    const key = sort && SORTS[sort.key] ? sort.key : 'worst';
    const dir = sort && sort.dir === -1 ? -1 : 1;
    const cmp = SORTS[key];
    return entries.slice().sort((a, b) => dir * cmp(a, b));
  }
  function initialFilter(entries) { return entries.some(isIssue) ? 'issues' : 'all'; }
  function visible(entries, filter) { return filter === 'issues' ? entries.filter(isIssue) : entries.slice(); }
  function storageKey(report) {
    const n = Array.isArray(report.entries) ? report.entries.length : 0;
    return 'quorvex-report.v1:' + String(report.generated_at_unix) + ':' + n;
  }
  function labels(report) {
    const l = report.config && report.config.labels ? report.config.labels : {};
    return [typeof l.baseline === 'string' ? l.baseline : 'baseline', typeof l.capture === 'string' ? l.capture : 'capture'];
  }
  // The decision that stands for an entry: the visitor's own, else the one
  // of the decisions sidecar.
  function effectiveDecision(name, dec, sets) {
    if (dec && Object.prototype.hasOwnProperty.call(dec, name)) return dec[name];
    const s = sets && sets.get(name);
    if (s && s.decision !== undefined && s.decision !== null) {
      return { decision: s.decision, note: s.note, timestamp_ms: s.timestamp_ms };
    }
    return null;
  }
  // The exported decisions document "quorvex-decisions.v1".
  function buildExport(report, dec, sets, context) {
    const dirs = typeof report.baseline_dir === 'string' && typeof report.capture_dir === 'string'
      ? [report.baseline_dir, report.capture_dir] : [];
    const out = [];
    let sawProposals = false;
    for (const e of Array.isArray(report.entries) ? report.entries : []) {
      const d = effectiveDecision(e.name, dec, sets);
      const s = sets && sets.get(e.name);
      const proposals = s && Array.isArray(s.proposals) && s.proposals.length ? s.proposals : null;
      if (proposals) sawProposals = true;
      const decision = d && A.DECISIONS.includes(d.decision) ? d.decision : null;
      if (!decision && !proposals) continue;
      const set = {
        name: e.name,
        decision,
        chosen_label: null,
        no_difference: false,
        note: d && typeof d.note === 'string' ? d.note : '',
        roi: null,
        timestamp_ms: d && isNum(d.timestamp_ms) ? d.timestamp_ms : null,
        chosen_dir: null,
        sha256: dirs.length ? [e.baseline_sha256 === undefined ? null : e.baseline_sha256,
          e.capture_sha256 === undefined ? null : e.capture_sha256] : [],
      };
      if (proposals) set.proposals = proposals;
      out.push(set);
    }
    const implementation = context === 'true' || context === 'false'
      ? { availability: 'available', value: context === 'true' }
      : { availability: 'missing', reason: 'implementation exposure not declared' };
    return {
      reviewer_exposure: {
        mapping_access: { availability: 'available', value: true },
        implementation_context: implementation,
        reviewer: null,
      },
      saw_model_proposals: sawProposals,
      schema: 'quorvex-decisions.v1',
      seed: 0,
      labels: labels(report),
      blind: false,
      dirs,
      sets: out,
    };
  }
  const pure = { isIssue, rank, peak, value, worstFirst, order, initialFilter, visible, storageKey, labels,
    effectiveDecision, buildExport, EXPORT_NAME };
  if (A) A.report = pure;
  if (!hasDom) return;

  // ---- page ----------------------------------------------------------------
  const UI = root.__quorvexUI;
  const el = UI.el;
  const $ = (id) => document.getElementById(id);

  let report = { entries: [] };
  let entries = [];
  const byEntry = new Map();
  let sets = new Map();
  let dec = {};
  let filter = 'all';
  let sort = { key: 'worst', dir: 1 };
  let shown = [];
  let cursor = -1;
  let opened = false;

  function loadReport() {
    const node = $('quorvex-data');
    try {
      report = JSON.parse(node ? node.textContent : '');
    } catch (e) {
      report = { entries: [] };
      const empty = $('empty');
      empty.textContent = 'The report data of this page could not be read: ' + e.message;
      empty.hidden = false;
      return false;
    }
    entries = Array.isArray(report.entries) ? report.entries : [];
    for (const e of entries) byEntry.set(e.name, e);
    return true;
  }

  // ---- decisions -----------------------------------------------------------
  function loadDecisions() {
    sets = A.setsByName(root.__quorvexDecisions || null);
    try {
      const raw = root.localStorage.getItem(storageKey(report));
      const parsed = raw ? JSON.parse(raw) : null;
      if (parsed && parsed.dec && typeof parsed.dec === 'object') dec = parsed.dec;
    } catch (e) {
      dec = {};
    }
  }
  function saveDecisions() {
    try {
      root.localStorage.setItem(storageKey(report), JSON.stringify({ dec }));
    } catch (e) {
      /* decisions then last for the visit */
    }
  }
  function record(name, decision, note) {
    if (!byEntry.has(name)) return;
    const prev = effectiveDecision(name, dec, sets);
    if (decision === null) {
      delete dec[name];
    } else {
      dec[name] = {
        decision,
        note: note !== undefined ? note : prev && typeof prev.note === 'string' ? prev.note : '',
        timestamp_ms: Date.now(),
      };
    }
    saveDecisions();
    renderRows();
    if (stage.name === name) renderDecision();
  }
  function exportDecisions() {
    const ctx = $('reviewer-context') ? $('reviewer-context').value : 'unknown';
    const doc = buildExport(report, dec, sets, ctx);
    const blob = new Blob([JSON.stringify(doc, null, 2) + '\n'], { type: 'application/json' });
    const url = URL.createObjectURL(blob);
    const a = el('a', { href: url, download: EXPORT_NAME, hidden: true });
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
    UI.toast('Exported ' + doc.sets.length + ' decision set' + (doc.sets.length === 1 ? '' : 's'));
    return doc;
  }

  // ---- header chips and run-level panels ----------------------------------
  function badge(e) {
    if (localChange(e)) return el('span', { class: 'badge st-local', text: 'Pass (local change)' });
    return el('span', { class: 'badge st-' + e.status, text: STATUS_LABEL[e.status] || String(e.status) });
  }
  function renderChips() {
    const chips = $('chips');
    UI.clear(chips);
    const t = report.totals || {};
    chips.appendChild(el('li', { class: 'chip', text: String(isNum(t.total) ? t.total : entries.length) + ' total' }));
    for (const s of STATUSES) {
      const n = isNum(t[s]) ? t[s] : entries.filter((e) => e.status === s).length;
      if (!n) continue;
      chips.appendChild(el('li', { class: 'chip' }, el('span', { class: 'badge st-' + s, text: String(n) + ' ' + STATUS_LABEL[s] })));
    }
    const local = entries.filter(localChange).length;
    if (local) chips.appendChild(el('li', { class: 'chip' }, el('span', { class: 'badge st-local', text: local + ' local change' })));
  }
  function renderRunPanels() {
    const hasPerf = report.perf_diff || (Array.isArray(report.perf_errors) && report.perf_errors.length);
    if (!hasPerf && typeof report.combined_verdict !== 'string') return;
    const box = el('section', { class: 'run-evidence', 'aria-label': 'Run evidence' });
    if (typeof report.combined_verdict === 'string') {
      box.appendChild(el('p', {}, el('strong', { text: 'Combined verdict: ' }), report.combined_verdict));
    }
    if (hasPerf && root.quorvexPerf) {
      box.appendChild(root.quorvexPerf.diff(report.perf_diff));
      const errs = root.quorvexPerf.errors(report.perf_errors);
      if (errs) box.appendChild(errs);
    }
    const toolbar = document.querySelector('main .toolbar');
    toolbar.parentNode.insertBefore(box, toolbar);
  }

  // ---- table -----------------------------------------------------------------
  const COLUMNS = [
    { title: 'Status', sort: 'worst' },
    { title: 'Name', sort: 'name' },
    { title: 'Metric' },
    { title: 'Value', sort: 'value', num: true },
    { title: 'Threshold', num: true },
    { title: 'Peak', sort: 'peak', num: true },
    { title: 'Hotspots', sort: 'hotspots', num: true },
    { title: 'Notes' },
    { title: 'Decision' },
  ];
  function renderHead() {
    const row = $('thead-row');
    UI.clear(row);
    for (const c of COLUMNS) {
      const th = el('th', { scope: 'col', class: (c.sort ? 'sortable' : '') + (c.num ? ' num' : ''), text: c.title });
      if (c.sort) {
        th.tabIndex = 0;
        if (sort.key === c.sort) th.setAttribute('aria-sort', sort.dir === 1 ? 'ascending' : 'descending');
        const go = () => {
          sort = sort.key === c.sort ? { key: c.sort, dir: -sort.dir } : { key: c.sort, dir: c.sort === 'worst' || c.sort === 'name' ? 1 : -1 };
          renderHead();
          renderRows();
        };
        th.addEventListener('click', go);
        th.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); go(); } });
      }
      row.appendChild(th);
    }
  }
  function notes(e) {
    const parts = [];
    if (typeof e.error === 'string') parts.push('error');
    const w = Array.isArray(e.warnings) ? e.warnings.length : 0;
    if (w) parts.push(w + ' warning' + (w === 1 ? '' : 's'));
    if (e.bit_identical === true) parts.push('bit-identical');
    if (Array.isArray(e.meta_diff) && e.meta_diff.length) parts.push(e.meta_diff.length + ' meta diff');
    if (e.capture_validity && e.capture_validity.status === 'invalid') parts.push('capture invalid');
    return parts.join(', ');
  }
  function decisionCell(name) {
    const d = effectiveDecision(name, dec, sets);
    const s = sets.get(name);
    const td = el('td', { class: 'dec' });
    if (d && DECISION_LABEL[d.decision]) td.appendChild(el('span', { class: 'dec-' + d.decision, text: DECISION_LABEL[d.decision] }));
    else if (s && Array.isArray(s.proposals) && s.proposals.length) td.appendChild(el('span', { class: 'proposed', text: s.proposals.length + ' proposed' }));
    return td;
  }
  function renderRows() {
    const body = $('tbody');
    UI.clear(body);
    shown = visible(order(entries, sort), filter);
    const current = stage.name;
    shown.forEach((e, i) => {
      const tr = el('tr', { tabindex: '-1', dataset: { name: e.name }, class: (i === cursor ? 'current' : '') + (e.name === current ? ' open' : '') },
        el('td', {}, badge(e)),
        el('td', { class: 'name', text: e.name }),
        el('td', { text: e.metric_used || '' }),
        el('td', { class: 'num', text: UI.fmt(e.value, 5) }),
        el('td', { class: 'num', text: UI.fmt(e.threshold, 5) }),
        el('td', { class: 'num', text: peak(e) < 0 ? '—' : peak(e).toFixed(5) }),
        el('td', { class: 'num', text: String(Array.isArray(e.hotspots) ? e.hotspots.length : 0) }),
        el('td', { text: notes(e) }),
        decisionCell(e.name));
      tr.addEventListener('click', () => { cursor = i; open(e.name); });
      body.appendChild(tr);
    });
    $('count').textContent = shown.length + ' of ' + entries.length + ' ' + (entries.length === 1 ? 'entry' : 'entries');
    $('f-issues').setAttribute('aria-pressed', filter === 'issues' ? 'true' : 'false');
    $('f-all').setAttribute('aria-pressed', filter === 'all' ? 'true' : 'false');
    const empty = $('empty');
    if (!shown.length) {
      empty.textContent = entries.length ? 'No failing entries. Choose All to see every entry.' : 'This report has no entries.';
      empty.hidden = false;
    } else {
      empty.hidden = true;
    }
    $('open-hint').hidden = !shown.length || opened;
  }
  function setFilter(f) {
    filter = f;
    cursor = -1;
    renderRows();
  }
  function moveCursor(d) {
    if (!shown.length) return;
    cursor = cursor < 0 ? (d > 0 ? 0 : shown.length - 1) : Math.min(shown.length - 1, Math.max(0, cursor + d));
    renderRows();
    const tr = $('tbody').children[cursor];
    if (tr) { tr.focus(); tr.scrollIntoView({ block: 'nearest' }); }
  }

  // ---- stage -----------------------------------------------------------------
  const stage = { wrap: null, name: null, layout: null, panes: [], flicker: null, flickerOn: false, paused: false,
    drag: null, view: A.get(), size: [0, 0], showBoxes: true };

  function entryPaths(e) { return e && e.paths ? e.paths : {}; }
  function imageSize(e) {
    if (e.metrics && e.metrics.width > 0 && e.metrics.height > 0) return [e.metrics.width, e.metrics.height];
    for (const p of stage.panes) {
      for (const l of p.layers) {
        if (l.img && l.img.naturalWidth > 0) return [l.img.naturalWidth, l.img.naturalHeight];
      }
    }
    return [0, 0];
  }
  function layerImg(src, role, label) {
    if (!src) return null;
    const img = el('img', { class: 'layer', alt: label, src, draggable: 'false', decoding: 'async' });
    img.addEventListener('load', () => updateView());
    img.addEventListener('error', () => { img.dataset.failed = '1'; updateView(); });
    return { img, role };
  }
  function buildStage() {
    const [bl, cl] = labels(report);
    const layoutSeg = el('div', { class: 'seg', role: 'group', 'aria-label': 'Layout' },
      A.LAYOUTS.map((l, i) => el('button', { type: 'button', class: 'btn', dataset: { layout: l }, title: l + ' (' + (i + 1) + ')', text: l,
        onclick: () => A.set({ layout: l }) })));
    const channel = el('select', { 'aria-label': 'Channel', id: 'stage-channel', onchange: (e) => A.set({ channel: e.target.value }) },
      A.CHANNELS.map((c) => el('option', { value: c, text: c })));
    function slider(key, min, max, step, label) {
      const input = el('input', { type: 'range', min, max, step, id: 'stage-' + key, 'aria-label': label,
        oninput: (e) => A.set({ [key]: Number(e.target.value) }) });
      return el('label', {}, label, input);
    }
    function check(key, label) {
      const input = el('input', { type: 'checkbox', id: 'stage-' + key, onchange: (e) => A.set({ [key]: e.target.checked }) });
      return el('label', {}, input, label);
    }
    const bar = el('div', { class: 'stage-bar' },
      el('button', { type: 'button', class: 'btn', text: '◀', title: 'Previous entry ([)', onclick: () => step(-1) }),
      el('button', { type: 'button', class: 'btn', text: '▶', title: 'Next entry (])', onclick: () => step(1) }),
      el('span', { class: 'title', id: 'stage-title' }),
      el('span', { id: 'stage-status' }),
      el('span', { class: 'grow' }),
      layoutSeg, channel,
      slider('ev', -16, 16, 0.25, 'EV'), slider('contrast', 0.5, 4, 0.05, 'Contrast'),
      slider('split', 0, 1, 0.001, 'Split'), slider('heat', 0, 1, 0.01, 'Heat'), slider('signed', 0, 1, 0.01, 'Signed'),
      check('vertical', 'Vertical'), check('mask', 'Mask'),
      el('button', { type: 'button', class: 'btn', id: 'stage-zoom', title: 'Fit (f)', onclick: () => A.set({ zoom: 'fit' }) }),
      el('button', { type: 'button', class: 'btn', text: 'Close', title: 'Close (Esc)', onclick: () => close() }));
    const stageEl = el('div', { class: 'stage', id: 'stage', tabindex: '0', 'aria-label': 'Comparison of ' + bl + ' and ' + cl });
    const side = el('aside', { class: 'stage-side', id: 'stage-side' });
    const wrap = el('div', { class: 'stage-wrap', id: 'stage-wrap', role: 'dialog', 'aria-label': 'Comparison', hidden: true },
      bar, el('div', { class: 'stage-body' }, stageEl, side));
    document.body.appendChild(wrap);
    stage.wrap = wrap;
    stage.el = stageEl;
    stage.side = side;
    attachPointer(stageEl);
    window.addEventListener('resize', () => updateView());
  }
  function buildPanes(e, layout) {
    const panesEl = el('div', { class: 'panes' });
    const p = entryPaths(e);
    const [bl, cl] = labels(report);
    stage.panes = [];
    const pane = (layers, text, textRight) => {
      const node = el('div', { class: 'pane' });
      const list = layers.filter(Boolean);
      for (const l of list) node.appendChild(l.img);
      const boxes = el('div', { class: 'boxes' });
      const mask = el('canvas', { class: 'layer mask-layer' });
      node.appendChild(mask);
      node.appendChild(boxes);
      if (!list.length) node.appendChild(el('div', { class: 'missing-img', text: 'No image recorded for this view' }));
      if (text) node.appendChild(el('span', { class: 'label', text }));
      if (textRight) node.appendChild(el('span', { class: 'label right', text: textRight }));
      stage.panes.push({ node, layers: list, boxes, mask });
      panesEl.appendChild(node);
    };
    if (layout === 'side') {
      pane([layerImg(p.baseline, 'baseline', bl)], bl);
      pane([layerImg(p.capture, 'capture', cl)], cl);
    } else if (layout === 'swipe') {
      pane([layerImg(p.baseline, 'baseline', bl), layerImg(p.capture, 'capture', cl)], bl, cl);
    } else if (layout === 'flicker') {
      pane([layerImg(p.baseline, 'baseline', bl), layerImg(p.capture, 'capture', cl)], '');
    } else if (layout === 'heatmap') {
      pane([layerImg(p.capture, 'capture', cl), layerImg(p.heatmap, 'heatmap', 'heat map')], 'heat map over ' + cl);
    } else {
      pane([layerImg(p.baseline, 'baseline', bl), layerImg(p.capture, 'difference', cl), layerImg(p.signed_diff, 'signed', 'signed difference')],
        p.signed_diff ? 'signed difference' : 'difference');
    }
    const old = stage.el.querySelector('.panes');
    if (old) old.remove();
    stage.el.appendChild(panesEl);
    stage.maskKey = null;
  }
  function paneSize(pane) {
    return [pane.node.clientWidth, pane.node.clientHeight];
  }
  function setFlicker(on) {
    if (stage.flicker) { clearInterval(stage.flicker); stage.flicker = null; }
    if (on && !stage.paused) {
      stage.flicker = setInterval(() => { stage.flickerOn = !stage.flickerOn; updateView(); }, 500);
    }
  }
  function drawMask(pane, e, iw, ih) {
    const px = e.pixel_exclusions;
    const runs = px && Array.isArray(px.runs) ? px.runs : [];
    const key = e.name + ':' + iw + 'x' + ih;
    if (stage.maskKey === key && pane.mask.dataset.key === key) return;
    pane.mask.dataset.key = key;
    if (!iw || !ih) return;
    pane.mask.width = iw;
    pane.mask.height = ih;
    const ctx = pane.mask.getContext('2d');
    ctx.clearRect(0, 0, iw, ih);
    ctx.fillStyle = 'rgba(255, 0, 200, 0.45)';
    for (const r of runs) {
      if (!Array.isArray(r) || r.length !== 2) continue;
      let start = r[0];
      let len = r[1];
      while (len > 0) {
        const y = Math.floor(start / iw);
        const x = start % iw;
        const n = Math.min(len, iw - x);
        if (y >= ih) break;
        ctx.fillRect(x, y, n, 1);
        start += n;
        len -= n;
      }
    }
  }
  // Hotspot and region-of-interest boxes, placed in pane pixels so their
  // borders keep their width at any zoom.
  function renderBoxes(pane, e, t) {
    UI.clear(pane.boxes);
    const v = stage.view;
    const place = (r) => ({ left: t.tx + r[0] * t.scale + 'px', top: t.ty + r[1] * t.scale + 'px',
      width: r[2] * t.scale + 'px', height: r[3] * t.scale + 'px' });
    if (stage.showBoxes) {
      (Array.isArray(e.hotspots) ? e.hotspots : []).forEach((h, i) => {
        const r = h.rect_px;
        if (!Array.isArray(r) || r.length !== 4) return;
        const style = Object.assign(place(r), { borderWidth: v.hotspot === i + 1 ? '3px' : '1.5px' });
        pane.boxes.appendChild(el('div', { class: 'box', style }, el('span', { class: 'n', text: String(i + 1) })));
      });
    }
    if (v.roi) pane.boxes.appendChild(el('div', { class: 'box roi', style: place(v.roi) }));
  }
  function updateView() {
    if (!stage.wrap || stage.wrap.hidden) return;
    const e = byEntry.get(stage.name);
    if (!e) return;
    const v = stage.view;
    const [iw, ih] = imageSize(e);
    stage.size = [iw, ih];
    const filter = UI.displayFilter(v.channel, v.ev, v.contrast);
    for (const pane of stage.panes) {
      const [pw, ph] = paneSize(pane);
      const t = UI.transform(v, iw, ih, pw, ph);
      const tf = 'translate(' + t.tx + 'px,' + t.ty + 'px) scale(' + t.scale + ')';
      for (const l of pane.layers) {
        const s = l.img.style;
        s.transform = tf;
        s.width = iw ? iw + 'px' : '';
        s.height = ih ? ih + 'px' : '';
        s.filter = l.role === 'heatmap' || l.role === 'signed' ? 'none' : filter;
        s.opacity = '';
        s.mixBlendMode = '';
        s.clipPath = '';
        l.img.classList.remove('hidden');
        if (stage.layout === 'swipe' && l.role === 'capture') {
          // The capture shows beyond the divider, the baseline before it.
          s.clipPath = v.vertical ? 'inset(' + v.split * 100 + '% 0 0 0)' : 'inset(0 0 0 ' + v.split * 100 + '%)';
        }
        if (stage.layout === 'flicker') {
          const showCapture = stage.flickerOn;
          if ((l.role === 'capture') !== showCapture) l.img.classList.add('hidden');
        }
        if (l.role === 'heatmap') s.opacity = String(v.heat);
        if (l.role === 'difference') s.mixBlendMode = 'difference';
        if (l.role === 'signed') s.opacity = String(v.signed);
      }
      renderBoxes(pane, e, t);
      pane.mask.style.transform = tf;
      pane.mask.hidden = !v.mask;
      if (v.mask) drawMask(pane, e, iw, ih);
      const oldDiv = pane.node.querySelector('.divider');
      if (oldDiv) oldDiv.remove();
      if (stage.layout === 'swipe') {
        const d = v.vertical
          ? el('div', { class: 'divider', style: { left: '0', right: '0', height: '2px', top: (t.ty + v.split * ih * t.scale) + 'px' } })
          : el('div', { class: 'divider', style: { top: '0', bottom: '0', width: '2px', left: (t.tx + v.split * iw * t.scale) + 'px' } });
        pane.node.appendChild(d);
      }
      if (stage.layout === 'flicker') {
        const lab = pane.node.querySelector('.label');
        if (lab) lab.textContent = stage.flickerOn ? labels(report)[1] : labels(report)[0];
      }
    }
    const zoomBtn = $('stage-zoom');
    if (zoomBtn) {
      const p = stage.panes[0];
      const s = p ? UI.transform(v, iw, ih, ...paneSize(p)).scale : 1;
      zoomBtn.textContent = (v.zoom === 'fit' ? 'Fit ' : '') + Math.round(s * 100) + '%';
    }
  }
  function syncControls() {
    const v = stage.view;
    for (const b of stage.wrap.querySelectorAll('[data-layout]')) b.setAttribute('aria-pressed', b.dataset.layout === v.layout ? 'true' : 'false');
    $('stage-channel').value = v.channel;
    for (const k of ['ev', 'contrast', 'split', 'heat', 'signed']) $('stage-' + k).value = String(v[k]);
    $('stage-vertical').checked = v.vertical;
    $('stage-mask').checked = v.mask;
  }
  function kv(rows) {
    return el('table', {}, el('tbody', {}, rows.filter(Boolean).map(([k, val]) => el('tr', {}, el('th', { text: k }), el('td', { text: val })))));
  }
  function renderDecision() {
    const box = $('stage-decision');
    if (!box) return;
    UI.clear(box);
    const name = stage.name;
    const d = effectiveDecision(name, dec, sets);
    const mine = Object.prototype.hasOwnProperty.call(dec, name);
    box.appendChild(el('h3', { text: 'Decision' }));
    box.appendChild(el('div', { class: 'seg', role: 'group', 'aria-label': 'Decision' },
      A.DECISIONS.map((k) => el('button', { type: 'button', class: 'btn', dataset: { decision: k }, text: DECISION_LABEL[k],
        'aria-pressed': d && d.decision === k ? 'true' : 'false', onclick: () => record(name, k, noteInput.value) })),
      el('button', { type: 'button', class: 'btn', text: 'Clear', onclick: () => record(name, null) })));
    if (d && !mine) box.appendChild(el('p', { class: 'hint', text: 'From the decisions sidecar' }));
    const noteInput = el('textarea', { id: 'decision-note', 'aria-label': 'Decision note', placeholder: 'Note' });
    noteInput.value = d && typeof d.note === 'string' ? d.note : '';
    noteInput.addEventListener('change', () => {
      const cur = effectiveDecision(name, dec, sets);
      if (cur && cur.decision) record(name, cur.decision, noteInput.value);
    });
    box.appendChild(noteInput);
    const s = sets.get(name);
    if (s && Array.isArray(s.proposals) && s.proposals.length) {
      box.appendChild(el('h3', { text: 'Proposed' }));
      box.appendChild(A.proposalChips(s.proposals, {
        confirm: (p) => {
          const k = A.proposalDecision(p);
          if (k) record(name, k, noteInput.value);
          else UI.toast('This proposal does not name a decision', 'warn');
        },
        override: () => {
          UI.toast('Choose your own decision');
          const b = box.querySelector('[data-decision]');
          if (b) b.focus();
        },
      }));
    }
  }
  function renderSide(e) {
    const side = stage.side;
    UI.clear(side);
    const m = e.metrics;
    side.appendChild(el('p', {}, badge(e), ' ', el('code', { text: e.name })));
    side.appendChild(el('div', { id: 'stage-decision', class: 'decision' }));
    side.appendChild(el('div', { class: 'pixel-readout', id: 'pixel-readout' }));
    if (typeof e.error === 'string') side.appendChild(el('p', { class: 'err', text: e.error }));
    side.appendChild(el('h3', { text: 'Measurement' }));
    side.appendChild(kv([
      ['metric', String(e.metric_used)], ['value', UI.fmt(e.value, 6)], ['threshold', UI.fmt(e.threshold, 6)],
      m ? ['mean', UI.fmt(m.mean, 6)] : null, m ? ['max', UI.fmt(m.max, 6)] : null, m ? ['p50', UI.fmt(m.p50, 6)] : null,
      m ? ['p95', UI.fmt(m.p95, 6)] : null, m ? ['p99', UI.fmt(m.p99, 6)] : null,
      m ? ['> 0.1', UI.fmt(m.frac_above_0_1, 6)] : null, m ? ['> 0.5', UI.fmt(m.frac_above_0_5, 6)] : null,
      m ? ['size', m.width + ' × ' + m.height] : null,
      ['bit-identical', e.bit_identical === null || e.bit_identical === undefined ? 'unknown' : String(e.bit_identical)],
      isNum(e.masked_fraction) ? ['masked', (e.masked_fraction * 100).toFixed(2) + '%'] : null,
      e.capture_validity ? ['capture validity', String(e.capture_validity.status)] : null,
      e.baseline_sha256 ? ['baseline sha256', e.baseline_sha256] : null,
      e.capture_sha256 ? ['capture sha256', e.capture_sha256] : null,
    ]));
    const hs = Array.isArray(e.hotspots) ? e.hotspots : [];
    if (hs.length) {
      side.appendChild(el('h3', { text: 'Hotspots' }));
      side.appendChild(el('table', {}, el('thead', {}, el('tr', {}, ['#', 'Where', 'Area', 'Mean', 'Max', 'Share'].map((h) => el('th', { text: h })))),
        el('tbody', {}, hs.map((h, i) => el('tr', { class: 'hotspot-row' + (stage.view.hotspot === i + 1 ? ' current' : ''),
          onclick: () => focusHotspot(i + 1) },
        el('td', { text: String(i + 1) }), el('td', { text: String(h.position) }), el('td', { class: 'num', text: String(h.area_px) }),
        el('td', { class: 'num', text: UI.fmt(h.mean_flip, 4) }), el('td', { class: 'num', text: UI.fmt(h.max_flip, 4) }),
        el('td', { class: 'num', text: isNum(h.share_of_total_error) ? (h.share_of_total_error * 100).toFixed(1) + '%' : '—' }))))));
    }
    const regions = Array.isArray(e.regions) ? e.regions : [];
    if (regions.length) {
      side.appendChild(el('h3', { text: 'Regions' }));
      side.appendChild(el('table', {}, el('tbody', {}, regions.map((r) => el('tr', {},
        el('td', { text: String(r.name) }), el('td', { text: r.status === null ? '—' : String(r.status) }),
        el('td', { class: 'num', text: UI.fmt(r.value, 5) }), el('td', { class: 'num', text: UI.fmt(r.threshold, 5) }))))));
    }
    const warnings = Array.isArray(e.warnings) ? e.warnings : [];
    if (warnings.length) {
      side.appendChild(el('h3', { text: 'Warnings' }));
      side.appendChild(el('ul', { class: 'warnings' }, warnings.map((w) => el('li', { text: String(w) }))));
    }
    const md = Array.isArray(e.meta_diff) ? e.meta_diff : [];
    if (md.length) {
      side.appendChild(el('h3', { text: 'Metadata differences' }));
      side.appendChild(el('table', {}, el('tbody', {}, md.map((d) => el('tr', {},
        el('td', { text: String(d.key) }), el('td', { text: String(d.baseline) }), el('td', { text: String(d.capture) }))))));
    }
    const cov = Array.isArray(e.covered_by_derivation) ? e.covered_by_derivation : [];
    if (cov.length) {
      side.appendChild(el('h3', { text: 'Covered by derivation' }));
      side.appendChild(el('ul', {}, cov.map((d) => el('li', { text: String(d.key) + ': ' + String(d.baseline) + ' → ' + String(d.capture) }))));
    }
    if (e.diagnostics && typeof e.diagnostics === 'object') {
      side.appendChild(el('h3', { text: 'Diagnosis' }));
      if (e.diagnostics.class) side.appendChild(el('p', {}, el('strong', { text: String(e.diagnostics.class) })));
      if (e.diagnostics.description) side.appendChild(el('p', { text: String(e.diagnostics.description) }));
    }
    const attr = Array.isArray(e.object_attribution) ? e.object_attribution : [];
    for (const a of attr) {
      side.appendChild(el('h3', { text: 'Attribution: ' + String(a.kind) }));
      for (const h of Array.isArray(a.hotspots) ? a.hotspots : []) {
        const top = (Array.isArray(h.contributions) ? h.contributions : []).slice(0, 5)
          .map((c) => String(c.id) + (c.name ? ' ' + c.name : '') + ' ' + (isNum(c.error_share) ? (c.error_share * 100).toFixed(1) + '%' : ''));
        side.appendChild(el('p', { text: 'Hotspot ' + String(h.hotspot) + ': ' + top.join(', ') }));
      }
    }
    if (e.properties || e.baseline_properties) {
      const bp = e.baseline_properties || {};
      const cp = e.properties || {};
      side.appendChild(el('h3', { text: 'Luminance' }));
      side.appendChild(kv([
        ['mean', UI.fmt(bp.mean_luminance, 4) + ' → ' + UI.fmt(cp.mean_luminance, 4)],
        ['min', UI.fmt(bp.min_luminance, 4) + ' → ' + UI.fmt(cp.min_luminance, 4)],
        ['max', UI.fmt(bp.max_luminance, 4) + ' → ' + UI.fmt(cp.max_luminance, 4)],
      ]));
    }
    if (e.buffer) {
      side.appendChild(el('h3', { text: 'Buffer' }));
      side.appendChild(el('pre', { text: JSON.stringify(e.buffer, null, 2) }));
    }
    renderDecision();
  }
  function focusHotspot(n) {
    const e = byEntry.get(stage.name);
    const h = e && Array.isArray(e.hotspots) ? e.hotspots[n - 1] : null;
    if (!h || !Array.isArray(h.rect_px)) return;
    const r = h.rect_px;
    const pane = stage.panes[0];
    const [pw, ph] = pane ? paneSize(pane) : [800, 600];
    const [iw, ih] = stage.size;
    const fit = UI.fitScale(iw, ih, pw, ph);
    const z = Math.min(UI.ZOOM_MAX, Math.max(fit, Math.min(pw / Math.max(1, r[2] * 3), ph / Math.max(1, r[3] * 3))));
    A.set({ hotspot: n, zoom: z, at: [r[0] + r[2] / 2, r[1] + r[3] / 2] });
  }
  function cycleHotspot(d) {
    const e = byEntry.get(stage.name);
    const n = e && Array.isArray(e.hotspots) ? e.hotspots.length : 0;
    if (!n) return;
    const cur = stage.view.hotspot || 0;
    focusHotspot(((cur - 1 + d + n) % n) + 1);
  }

  // ---- pointer: pan, zoom, swipe, region of interest, pixel readout --------
  function paneAt(ev) {
    for (const p of stage.panes) {
      const r = p.node.getBoundingClientRect();
      if (ev.clientX >= r.left && ev.clientX <= r.right && ev.clientY >= r.top && ev.clientY <= r.bottom) return { p, r };
    }
    return null;
  }
  function imagePoint(ev) {
    const hit = paneAt(ev);
    if (!hit) return null;
    const [iw, ih] = stage.size;
    const t = UI.transform(stage.view, iw, ih, hit.r.width, hit.r.height);
    const px = ev.clientX - hit.r.left;
    const py = ev.clientY - hit.r.top;
    return { pane: hit, px, py, img: UI.toImage(t, px, py), t };
  }
  function attachPointer(node) {
    node.addEventListener('wheel', (ev) => {
      const hit = imagePoint(ev);
      if (!hit) return;
      ev.preventDefault();
      const [iw, ih] = stage.size;
      const f = Math.exp(-ev.deltaY * 0.0015);
      A.set(UI.zoomAt(stage.view, f, hit.px, hit.py, iw, ih, hit.pane.r.width, hit.pane.r.height));
    }, { passive: false });
    node.addEventListener('pointerdown', (ev) => {
      const hit = imagePoint(ev);
      if (!hit || ev.button !== 0) return;
      node.setPointerCapture(ev.pointerId);
      let mode = 'pan';
      if (ev.shiftKey) mode = 'roi';
      else if (stage.layout === 'swipe') {
        const [iw, ih] = stage.size;
        const pos = stage.view.vertical ? hit.t.ty + stage.view.split * ih * hit.t.scale : hit.t.tx + stage.view.split * iw * hit.t.scale;
        if (Math.abs((stage.view.vertical ? hit.py : hit.px) - pos) < 14) mode = 'split';
      }
      stage.drag = { mode, x: ev.clientX, y: ev.clientY, start: hit.img, view: A.get() };
      node.classList.add('dragging');
    });
    node.addEventListener('pointermove', (ev) => {
      const hit = imagePoint(ev);
      if (hit) readout(hit.img);
      const d = stage.drag;
      if (!d || !hit) return;
      const [iw, ih] = stage.size;
      if (d.mode === 'pan') {
        A.set(UI.pan(d.view, ev.clientX - d.x, ev.clientY - d.y, iw, ih, hit.pane.r.width, hit.pane.r.height));
      } else if (d.mode === 'split') {
        const s = stage.view.vertical ? hit.img[1] / ih : hit.img[0] / iw;
        A.set({ split: Math.min(1, Math.max(0, s)) });
      } else if (d.mode === 'roi') {
        const x0 = Math.max(0, Math.floor(Math.min(d.start[0], hit.img[0])));
        const y0 = Math.max(0, Math.floor(Math.min(d.start[1], hit.img[1])));
        const x1 = Math.min(iw, Math.ceil(Math.max(d.start[0], hit.img[0])));
        const y1 = Math.min(ih, Math.ceil(Math.max(d.start[1], hit.img[1])));
        if (x1 > x0 && y1 > y0) A.set({ roi: [x0, y0, x1 - x0, y1 - y0] });
      }
    });
    const end = () => { stage.drag = null; node.classList.remove('dragging'); };
    node.addEventListener('pointerup', end);
    node.addEventListener('pointercancel', end);
    node.addEventListener('dblclick', (ev) => {
      const hit = imagePoint(ev);
      if (!hit) return;
      if (stage.view.zoom === 'fit') A.set({ zoom: 1, at: hit.img });
      else A.set({ zoom: 'fit' });
    });
  }

  // Pixel values come from report-pixels.js, loaded when first needed; a
  // browser that refuses to read local image pixels only shows coordinates.
  const pixels = { loading: null, cache: new Map() };
  function loadPixelScript() {
    if (!pixels.loading) {
      pixels.loading = new Promise((resolve) => {
        const s = document.createElement('script');
        s.src = 'report-pixels.js';
        s.onload = () => resolve(true);
        s.onerror = () => resolve(false);
        document.head.appendChild(s);
      });
    }
    return pixels.loading;
  }
  function pixelUrls(name) {
    const map = root.__quorvexReportPixels;
    const e = byEntry.get(name);
    const p = entryPaths(e);
    const fromMap = map && Array.isArray(map[name]) ? map[name] : [];
    return [fromMap[0] || p.baseline || null, fromMap[1] || p.capture || null, fromMap[2] || p.heatmap || null];
  }
  function pixelData(url) {
    if (!url) return Promise.resolve(null);
    if (pixels.cache.has(url)) return pixels.cache.get(url);
    const pr = new Promise((resolve) => {
      const img = new Image();
      img.onload = () => {
        try {
          const c = document.createElement('canvas');
          c.width = img.naturalWidth;
          c.height = img.naturalHeight;
          const ctx = c.getContext('2d', { willReadFrequently: true });
          ctx.drawImage(img, 0, 0);
          resolve(ctx.getImageData(0, 0, c.width, c.height));
        } catch (e) {
          resolve(null);
        }
      };
      img.onerror = () => resolve(null);
      img.src = url;
    });
    pixels.cache.set(url, pr);
    return pr;
  }
  let readoutSeq = 0;
  async function readout(pt) {
    const out = $('pixel-readout');
    if (!out) return;
    const [iw, ih] = stage.size;
    const x = Math.floor(pt[0]);
    const y = Math.floor(pt[1]);
    if (x < 0 || y < 0 || x >= iw || y >= ih) { out.textContent = ''; return; }
    const seq = ++readoutSeq;
    out.textContent = 'x ' + x + ', y ' + y;
    await loadPixelScript();
    const urls = pixelUrls(stage.name);
    const data = await Promise.all(urls.map(pixelData));
    if (seq !== readoutSeq) return;
    const [bl, cl] = labels(report);
    const names = [bl, cl, 'heat'];
    const parts = ['x ' + x + ', y ' + y];
    data.forEach((d, i) => {
      if (!d || x >= d.width || y >= d.height) return;
      const o = (y * d.width + x) * 4;
      parts.push(names[i] + ' ' + d.data[o] + ',' + d.data[o + 1] + ',' + d.data[o + 2]);
    });
    out.textContent = parts.join(' · ');
  }

  // ---- opening and moving ---------------------------------------------------
  function apply(v) {
    stage.view = v;
    if (!v.entry || !byEntry.has(v.entry)) {
      hideStage();
      return;
    }
    const e = byEntry.get(v.entry);
    const entryChanged = stage.name !== v.entry || stage.wrap.hidden;
    const layoutChanged = stage.layout !== v.layout;
    stage.name = v.entry;
    if (entryChanged || layoutChanged) {
      stage.layout = v.layout;
      stage.wrap.hidden = false;
      document.body.style.overflow = 'hidden';
      $('stage-title').textContent = e.name;
      UI.clear($('stage-status')).appendChild(badge(e));
      buildPanes(e, v.layout);
      stage.flickerOn = false;
      if (entryChanged) renderSide(e);
      if (!opened) { opened = true; $('open-hint').hidden = true; }
      const i = shown.findIndex((x) => x.name === e.name);
      if (i >= 0) cursor = i;
      renderRows();
    } else {
      for (const r of stage.side.querySelectorAll('.hotspot-row')) {
        r.classList.toggle('current', Number(r.firstChild.textContent) === v.hotspot);
      }
    }
    setFlicker(v.layout === 'flicker');
    syncControls();
    updateView();
  }
  function hideStage() {
    if (!stage.wrap || stage.wrap.hidden) { stage.name = null; return; }
    stage.wrap.hidden = true;
    stage.name = null;
    stage.layout = null;
    setFlicker(false);
    document.body.style.overflow = '';
    renderRows();
  }
  function open(name) {
    if (!byEntry.has(name)) return;
    A.set({ entry: name, layout: stage.view.layout || 'side' });
    stage.el.focus();
  }
  function close() {
    A.set({ entry: null });
    const tr = $('tbody').children[cursor];
    if (tr) tr.focus();
  }
  // Next or previous entry in table order; returns its name.
  function step(d) {
    const list = shown.length ? shown : order(entries, sort);
    if (!list.length) return null;
    const i = list.findIndex((x) => x.name === stage.name);
    const j = i < 0 ? (d > 0 ? 0 : list.length - 1) : Math.min(list.length - 1, Math.max(0, i + d));
    const name = list[j].name;
    A.set({ entry: name, layout: stage.view.layout || 'side' });
    return name;
  }

  // ---- snapshot ---------------------------------------------------------------
  function textCard(lines) {
    const c = document.createElement('canvas');
    c.width = 640;
    c.height = 40 + 22 * lines.length;
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, c.width, c.height);
    ctx.fillStyle = '#1b1d21';
    ctx.font = '14px sans-serif';
    lines.forEach((l, i) => ctx.fillText(l, 16, 28 + 22 * i));
    return c.toDataURL('image/png');
  }
  function snapshot() {
    const e = byEntry.get(stage.name);
    if (!e || !stage.panes.length) {
      const t = report.totals || {};
      return Promise.resolve(textCard(['quorvex report', entries.length + ' entries; ' + (t.fail || 0) + ' fail, ' + (t.error || 0) + ' error']));
    }
    const pane = stage.panes[0];
    const [pw, ph] = paneSize(pane);
    const c = document.createElement('canvas');
    c.width = Math.max(1, pw);
    c.height = Math.max(1, ph);
    const ctx = c.getContext('2d');
    const v = stage.view;
    const [iw, ih] = stage.size;
    const t = UI.transform(v, iw, ih, pw, ph);
    const fallback = () => textCard([e.name, (STATUS_LABEL[e.status] || e.status) + '; ' + e.metric_used + ' ' + UI.fmt(e.value, 6) +
      ' (threshold ' + UI.fmt(e.threshold, 6) + ')', 'layout ' + v.layout + '; image pixels are not readable from this page']);
    try {
      for (const l of pane.layers) {
        if (l.img.classList.contains('hidden') || !l.img.complete || !l.img.naturalWidth) continue;
        ctx.save();
        ctx.globalAlpha = l.role === 'heatmap' ? v.heat : l.role === 'signed' ? v.signed : 1;
        if (l.role === 'difference') ctx.globalCompositeOperation = 'difference';
        if (l.role !== 'heatmap' && l.role !== 'signed') ctx.filter = UI.displayFilter(v.channel, v.ev, v.contrast);
        if (stage.layout === 'swipe' && l.role === 'capture') {
          ctx.beginPath();
          if (v.vertical) ctx.rect(0, t.ty + v.split * ih * t.scale, pw, ph);
          else ctx.rect(t.tx + v.split * iw * t.scale, 0, pw, ph);
          ctx.clip();
        }
        ctx.setTransform(t.scale, 0, 0, t.scale, t.tx, t.ty);
        ctx.drawImage(l.img, 0, 0, iw || l.img.naturalWidth, ih || l.img.naturalHeight);
        ctx.restore();
      }
      return Promise.resolve(c.toDataURL('image/png'));
    } catch (err) {
      return Promise.resolve(fallback());
    }
  }

  // ---- actions ------------------------------------------------------------------
  const stageOpen = () => !!(stage.wrap && !stage.wrap.hidden);
  const tableMode = () => !stageOpen();
  function currentName() {
    if (stageOpen()) return stage.name;
    return cursor >= 0 && shown[cursor] ? shown[cursor].name : null;
  }
  function registerActions() {
    const r = UI.register;
    r({ id: 'palette', title: 'Command palette', keys: ['Ctrl+k'], run: () => UI.palette() });
    r({ id: 'help', title: 'Keyboard shortcuts', keys: ['?'], run: () => UI.help() });
    r({ id: 'escape', title: 'Close the comparison', keys: ['Escape'], group: 'Comparison', when: stageOpen, run: () => close() });
    r({ id: 'row-next', title: 'Next row', keys: ['j', 'ArrowDown'], group: 'Table', when: tableMode, run: () => moveCursor(1) });
    r({ id: 'row-prev', title: 'Previous row', keys: ['k', 'ArrowUp'], group: 'Table', when: tableMode, run: () => moveCursor(-1) });
    r({ id: 'row-open', title: 'Open the selected row', keys: ['Enter', 'o'], group: 'Table', when: () => tableMode() && cursor >= 0,
      run: () => open(shown[cursor].name) });
    r({ id: 'filter-issues', title: 'Show failures only', keys: ['i'], group: 'Table', run: () => setFilter('issues') });
    r({ id: 'filter-all', title: 'Show all entries', keys: ['A'], group: 'Table', run: () => setFilter('all') });
    r({ id: 'entry-next', title: 'Next entry', keys: [']', 'j'], group: 'Comparison', when: stageOpen, run: () => step(1) });
    r({ id: 'entry-prev', title: 'Previous entry', keys: ['[', 'k'], group: 'Comparison', when: stageOpen, run: () => step(-1) });
    A.LAYOUTS.forEach((l, i) => r({ id: 'layout-' + l, title: 'Layout: ' + l, keys: [String(i + 1)], group: 'Comparison', when: stageOpen,
      run: () => A.set({ layout: l }) }));
    r({ id: 'zoom-fit', title: 'Fit to view', keys: ['f'], group: 'Comparison', when: stageOpen, run: () => A.set({ zoom: 'fit' }) });
    r({ id: 'zoom-1', title: 'Actual pixels', keys: ['0'], group: 'Comparison', when: stageOpen, run: () => A.set({ zoom: 1, at: stage.view.at || [stage.size[0] / 2, stage.size[1] / 2] }) });
    const zoomBy = (f) => {
      const p = stage.panes[0];
      if (!p) return;
      const [pw, ph] = paneSize(p);
      A.set(UI.zoomAt(stage.view, f, pw / 2, ph / 2, stage.size[0], stage.size[1], pw, ph));
    };
    r({ id: 'zoom-in', title: 'Zoom in', keys: ['+', '='], group: 'Comparison', when: stageOpen, run: () => zoomBy(1.5) });
    r({ id: 'zoom-out', title: 'Zoom out', keys: ['-'], group: 'Comparison', when: stageOpen, run: () => zoomBy(1 / 1.5) });
    r({ id: 'hotspot-next', title: 'Next hotspot', keys: ['h'], group: 'Comparison', when: stageOpen, run: () => cycleHotspot(1) });
    r({ id: 'hotspot-prev', title: 'Previous hotspot', keys: ['H'], group: 'Comparison', when: stageOpen, run: () => cycleHotspot(-1) });
    r({ id: 'vertical', title: 'Toggle vertical split', keys: ['v'], group: 'Comparison', when: stageOpen, run: () => A.set({ vertical: !stage.view.vertical }) });
    r({ id: 'mask', title: 'Toggle mask overlay', keys: ['m'], group: 'Comparison', when: stageOpen, run: () => A.set({ mask: !stage.view.mask }) });
    r({ id: 'boxes', title: 'Toggle hotspot boxes', keys: ['b'], group: 'Comparison', when: stageOpen, run: () => { stage.showBoxes = !stage.showBoxes; updateView(); } });
    r({ id: 'channel', title: 'Next channel view', keys: ['c'], group: 'Comparison', when: stageOpen, run: () => {
      const i = A.CHANNELS.indexOf(stage.view.channel);
      A.set({ channel: A.CHANNELS[(i + 1) % A.CHANNELS.length] });
    } });
    r({ id: 'ev-up', title: 'Exposure up', keys: ['E'], group: 'Comparison', when: stageOpen, run: () => A.set({ ev: Math.min(16, stage.view.ev + 0.5) }) });
    r({ id: 'ev-down', title: 'Exposure down', keys: ['e'], group: 'Comparison', when: stageOpen, run: () => A.set({ ev: Math.max(-16, stage.view.ev - 0.5) }) });
    r({ id: 'display-reset', title: 'Reset display adjustments', keys: ['x'], group: 'Comparison', when: stageOpen,
      run: () => A.set({ ev: null, contrast: null, channel: null }) });
    r({ id: 'flicker-pause', title: 'Pause or resume flicker', keys: ['Space'], group: 'Comparison', when: () => stageOpen() && stage.layout === 'flicker',
      run: () => { stage.paused = !stage.paused; setFlicker(true); } });
    A.DECISIONS.forEach((k, i) => r({ id: 'decide-' + k, title: 'Decide: ' + DECISION_LABEL[k], keys: [['a', 'r', 'w'][i]], group: 'Decisions',
      when: () => !!currentName(), run: () => record(currentName(), k) }));
    r({ id: 'decide-clear', title: 'Clear my decision', keys: ['u'], group: 'Decisions', when: () => !!currentName(), run: () => record(currentName(), null) });
    r({ id: 'export', title: 'Export decisions', keys: ['D'], group: 'Decisions', run: () => exportDecisions() });
    r({ id: 'copy-link', title: 'Copy link to this view', keys: ['l'], run: () => A.copyLink() });
    r({ id: 'fullscreen', title: 'Full screen', keys: ['F'], run: () => UI.toggleFullscreen(stageOpen() ? stage.wrap : null) });
    r({ id: 'theme', title: 'Switch colour theme', keys: ['t'], run: () => {
      const rootEl = document.documentElement;
      const cur = rootEl.getAttribute('data-theme');
      const next = cur === null ? 'dark' : cur === 'dark' ? 'light' : null;
      if (next) rootEl.setAttribute('data-theme', next); else rootEl.removeAttribute('data-theme');
      UI.toast('Theme: ' + (next || 'system'));
    } });
  }

  function init() {
    buildStage();
    if (!loadReport()) { renderHead(); return; }
    loadDecisions();
    renderChips();
    renderRunPanels();
    filter = initialFilter(entries);
    renderHead();
    renderRows();
    $('f-issues').addEventListener('click', () => setFilter('issues'));
    $('f-all').addEventListener('click', () => setFilter('all'));
    $('export').addEventListener('click', () => exportDecisions());
    $('copy-link').addEventListener('click', () => A.copyLink());
    $('palette-btn').addEventListener('click', () => UI.palette());
    registerActions();
    A.bind({
      apply,
      entries: () => entries.map((e) => ({ name: e.name, status: e.status, metric_used: e.metric_used, value: isNum(e.value) ? e.value : null,
        threshold: e.threshold, decision: (effectiveDecision(e.name, dec, sets) || {}).decision || null })),
      next: () => step(1),
      prev: () => step(-1),
      snapshot,
      record: (name, decision, note) => record(name, decision, note),
      exportDecisions,
    });
    const initial = A.parseHash(location.hash);
    if (initial.entry && !byEntry.has(initial.entry)) initial.entry = null;
    A.reset(initial);
    stage.view = A.get();
    if (initial.entry) apply(A.get());
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})(typeof window !== 'undefined' ? window : globalThis);
