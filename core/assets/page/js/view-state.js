/* View state in the URL hash, the browser automation interface
   (window.quorvex), the copy-link button and the proposed-decision chips
   (window.__quorvexAgent). */
(function (root) {
  'use strict';
  const hasDom = typeof document !== 'undefined';
  const LAYOUTS = ['side', 'swipe', 'flicker', 'heatmap', 'diff'];
  const CHANNELS = ['rgb', 'r', 'g', 'b', 'luma', 'protan', 'deutan', 'tritan'];
  const KEYS = ['entry', 'layout', 'split', 'vertical', 'zoom', 'at', 'heat', 'signed', 'mask', 'channel',
    'ev', 'contrast', 'roi', 'hotspot'];
  const DEFAULTS = Object.freeze({
    entry: null, layout: 'side', split: 0.5, vertical: false, zoom: 'fit', at: null, heat: 1, signed: 1,
    mask: false, channel: 'rgb', ev: 0, contrast: 1, roi: null, hotspot: null,
  });

  function round(x, digits) {
    const f = Math.pow(10, digits);
    const r = Math.round(x * f) / f;
    return Object.is(r, -0) ? 0 : r;
  }
  function number(v) {
    if (typeof v === 'number') return isFinite(v) ? v : null;
    if (typeof v !== 'string' || v.trim() === '') return null;
    const n = Number(v.trim());
    return isFinite(n) ? n : null;
  }
  function ranged(v, lo, hi, digits) {
    const n = number(v);
    if (n === null || n < lo || n > hi) return undefined;
    return round(n, digits);
  }
  function flag(v) {
    if (v === true || v === 1 || v === '1' || v === 'true') return true;
    if (v === false || v === 0 || v === '0' || v === 'false') return false;
    return undefined;
  }
  function list(v) {
    if (Array.isArray(v)) return v;
    if (typeof v === 'string') return v.split(',');
    return null;
  }
  function whole(v) {
    const n = number(v);
    return n !== null && Number.isInteger(n) && n >= 0 ? n : null;
  }
  // One validator per key; undefined means the value is dropped.
  const VALID = {
    entry: (v) => (typeof v === 'string' && v !== '' ? v : undefined),
    layout: (v) => (LAYOUTS.includes(v) ? v : undefined),
    split: (v) => ranged(v, 0, 1, 3),
    vertical: flag,
    zoom: (v) => {
      if (v === 'fit') return 'fit';
      const n = number(v);
      return n !== null && n > 0 && n <= 64 ? round(n, 3) || undefined : undefined;
    },
    at: (v) => {
      const l = list(v);
      if (!l || l.length !== 2) return undefined;
      const x = number(l[0]);
      const y = number(l[1]);
      return x === null || y === null ? undefined : [round(x, 1), round(y, 1)];
    },
    heat: (v) => ranged(v, 0, 1, 2),
    signed: (v) => ranged(v, 0, 1, 2),
    mask: flag,
    channel: (v) => (CHANNELS.includes(v) ? v : undefined),
    ev: (v) => ranged(v, -16, 16, 2),
    contrast: (v) => ranged(v, 0.5, 4, 2),
    roi: (v) => {
      const l = list(v);
      if (!l || l.length !== 4) return undefined;
      const n = l.map(whole);
      if (n.some((x) => x === null) || n[2] <= 0 || n[3] <= 0) return undefined;
      return n;
    },
    hotspot: (v) => {
      const n = number(v);
      return n !== null && Number.isInteger(n) && n >= 1 ? n : undefined;
    },
  };

  // Keeps the valid members of a partial state; null resets a key.
  function normalise(partial) {
    const out = {};
    if (!partial || typeof partial !== 'object') return out;
    for (const k of KEYS) {
      if (!(k in partial)) continue;
      const v = partial[k];
      if (v === null) { out[k] = DEFAULTS[k]; continue; }
      const ok = VALID[k](v);
      if (ok !== undefined) out[k] = ok;
    }
    return out;
  }
  function parseHash(text) {
    const raw = String(text || '').replace(/^#/, '');
    const params = new URLSearchParams(raw);
    const partial = {};
    for (const k of KEYS) if (params.has(k)) partial[k] = params.get(k);
    delete partial.entry;
    const state = Object.assign({}, DEFAULTS, normalise(partial));
    const entry = params.get('entry');
    if (entry) state.entry = entry;
    return state;
  }
  function same(a, b) {
    return Array.isArray(a) && Array.isArray(b) ? a.length === b.length && a.every((x, i) => x === b[i]) : a === b;
  }
  function text(k, v) {
    if (v === true) return '1';
    if (Array.isArray(v)) return v.map(String).join(',');
    return String(v);
  }
  // The hash of a state: entry and layout always, other keys only when
  // they differ from their defaults.
  function formatHash(state) {
    const params = new URLSearchParams();
    for (const k of KEYS) {
      const v = state[k];
      if (v === null || v === undefined) continue;
      if (k !== 'entry' && k !== 'layout' && same(v, DEFAULTS[k])) continue;
      if (k === 'layout' && !state.entry) continue;
      params.set(k, text(k, v));
    }
    const s = params.toString();
    return s ? '#' + s : '';
  }

  // ---- live state ----------------------------------------------------------
  let state = Object.assign({}, DEFAULTS);
  const listeners = new Set();
  let host = null;
  function get() {
    return JSON.parse(JSON.stringify(state));
  }
  function writeHash() {
    if (!hasDom) return;
    const h = formatHash(state);
    if (location.hash === h || (!h && (location.hash === '' || location.hash === '#'))) return;
    try {
      history.replaceState(null, '', h || location.pathname + location.search);
    } catch (e) {
      location.hash = h;
    }
  }
  function set(partial, options) {
    const clean = normalise(partial);
    // A new entry starts from the default view except its layout.
    if (clean.entry !== undefined && clean.entry !== state.entry && !(options && options.keepView)) {
      const layout = state.layout;
      state = Object.assign({}, DEFAULTS, { layout });
    }
    Object.assign(state, clean);
    if (state.zoom === 'fit') state.at = null;
    if (host && host.apply) host.apply(get());
    if (!(options && options.silent)) writeHash();
    const snapshot = get();
    for (const f of Array.from(listeners)) {
      try { f(snapshot); } catch (e) { if (root.console) console.warn(e); }
    }
    return snapshot;
  }
  function reset(next) {
    state = Object.assign({}, DEFAULTS, next || {});
  }
  function onChange(fn) {
    listeners.add(fn);
    return () => listeners.delete(fn);
  }
  function link() {
    if (!hasDom) return formatHash(state);
    return location.href.split('#')[0] + formatHash(state);
  }
  async function copyLink() {
    const url = link();
    try {
      if (navigator.clipboard && navigator.clipboard.writeText) {
        await navigator.clipboard.writeText(url);
      } else {
        throw new Error('no clipboard');
      }
    } catch (e) {
      const t = document.createElement('textarea');
      t.value = url;
      document.body.appendChild(t);
      t.select();
      let ok = false;
      try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
      t.remove();
      if (!ok) {
        if (root.__quorvexUI) root.__quorvexUI.toast('Copy this link: ' + url);
        return url;
      }
    }
    if (root.__quorvexUI) root.__quorvexUI.toast('Link copied');
    return url;
  }

  // ---- proposed decisions -------------------------------------------------
  const DECISIONS = ['accept', 'reject', 'needs-work'];
  function setsByName(sidecar) {
    const map = new Map();
    if (!sidecar || typeof sidecar !== 'object' || !Array.isArray(sidecar.sets)) return map;
    for (const s of sidecar.sets) {
      if (s && typeof s.name === 'string' && !map.has(s.name)) map.set(s.name, s);
    }
    return map;
  }
  function proposalDecision(p) {
    const a = p && typeof p.answer === 'string' ? p.answer.toLowerCase().replace(/[_\s]+/g, '-') : '';
    return DECISIONS.includes(a) ? a : null;
  }
  // Renders one chip per proposal; handlers.confirm(p) and handlers.override(p).
  function proposalChips(proposals, handlers) {
    const UI = root.__quorvexUI;
    const el = UI.el;
    const box = el('div', { class: 'proposals', 'aria-label': 'Proposed decisions' });
    (Array.isArray(proposals) ? proposals : []).forEach((p, i) => {
      const prob = typeof p.prob === 'number' && isFinite(p.prob) ? Math.round(p.prob * 100) + '%' : '';
      const title = [p.question, p.note, p.hotspot ? 'hotspot ' + p.hotspot : null]
        .filter((x) => x !== null && x !== undefined && x !== '').map(String).join(' · ');
      const chip = el('span', { class: 'proposal', title: title || null, dataset: { index: String(i) } },
        el('span', { class: 'answer', text: String(p.answer === undefined ? '?' : p.answer) }),
        prob ? el('span', { class: 'prob', text: prob }) : null,
        p.source ? el('span', { class: 'src', text: String(p.source) }) : null,
        el('button', { type: 'button', class: 'confirm', text: 'Confirm',
          onclick: () => { chip.classList.add('confirmed'); handlers.confirm(p); } }),
        el('button', { type: 'button', class: 'override', text: 'Override', onclick: () => handlers.override(p) }));
      box.appendChild(chip);
    });
    return box;
  }

  const agent = {
    KEYS, DEFAULTS, LAYOUTS, CHANNELS, DECISIONS, normalise, parseHash, formatHash, get, set, reset,
    onChange, link, copyLink, setsByName, proposalDecision, proposalChips,
    bind(h) { host = h; },
  };
  root.__quorvexAgent = agent;
  root.quorvex = {
    version: 1,
    get,
    set: (partial) => set(partial),
    entries: () => (host && host.entries ? host.entries() : []),
    next: () => (host && host.next ? host.next() : null),
    prev: () => (host && host.prev ? host.prev() : null),
    snapshot: () => (host && host.snapshot ? host.snapshot() : Promise.resolve(null)),
    onChange,
    offChange: (fn) => listeners.delete(fn),
    link,
  };
  if (hasDom) {
    window.addEventListener('hashchange', () => {
      const next = parseHash(location.hash);
      if (formatHash(next) === formatHash(state)) return;
      state = next;
      if (host && host.apply) host.apply(get());
      const snap = get();
      for (const f of Array.from(listeners)) f(snap);
    });
  }
})(typeof window !== 'undefined' ? window : globalThis);
