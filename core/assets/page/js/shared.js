/* quorvex shared page toolkit (window.__quorvexUI).
   Element builder (strings are always text, never markup), one action
   registry behind keyboard shortcuts, the command palette and the help
   dialog, popovers, toasts, full screen, the zoom and pan arithmetic of the
   image stages, and the display filter of an image layer. */
(function (root) {
  'use strict';
  const hasDom = typeof document !== 'undefined';

  // el('div', {class: 'x', onclick: fn, dataset: {...}}, child, 'text', [more])
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === 'class') node.className = v;
        else if (k === 'text') node.textContent = String(v);
        else if (k === 'dataset') Object.assign(node.dataset, v);
        else if (k === 'style' && typeof v === 'object') Object.assign(node.style, v);
        else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
        else if (v === true) node.setAttribute(k, '');
        else node.setAttribute(k, String(v));
      }
    }
    append(node, children);
    return node;
  }
  function append(node, children) {
    for (const c of children) {
      if (c === undefined || c === null || c === false) continue;
      if (Array.isArray(c)) append(node, c);
      else if (typeof c === 'object' && c.nodeType) node.appendChild(c);
      else node.appendChild(document.createTextNode(String(c)));
    }
    return node;
  }
  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  // ---- actions ---------------------------------------------------------
  const actions = [];
  const actionListeners = [];
  function register(action) {
    const i = actions.findIndex((a) => a.id === action.id);
    const a = Object.assign({ keys: [], group: 'General', when: null }, action);
    if (i >= 0) actions[i] = a; else actions.push(a);
    for (const f of actionListeners) f();
    return a;
  }
  function available(a) { return !a.when || a.when(); }
  function run(id, ev) {
    const a = actions.find((x) => x.id === id);
    if (!a || !available(a)) return false;
    a.run(ev);
    return true;
  }
  function keyName(ev) {
    let k = ev.key;
    if (k === ' ') k = 'Space';
    if (k.length === 1 && /[a-z]/i.test(k) && ev.shiftKey && k === k.toLowerCase()) k = k.toUpperCase();
    const mods = [];
    if (ev.ctrlKey || ev.metaKey) mods.push('Ctrl');
    if (ev.altKey) mods.push('Alt');
    return mods.length ? mods.join('+') + '+' + k.toLowerCase() : k;
  }
  function typing(target) {
    if (!target || !target.tagName) return false;
    const t = target.tagName.toLowerCase();
    return t === 'input' || t === 'textarea' || t === 'select' || target.isContentEditable;
  }
  function onKey(ev) {
    if (ev.defaultPrevented) return;
    const name = keyName(ev);
    if (typing(ev.target) && name !== 'Escape' && name !== 'Ctrl+k') return;
    for (const a of actions) {
      if (a.keys.includes(name) && available(a)) {
        ev.preventDefault();
        a.run(ev);
        return;
      }
    }
  }

  // ---- overlays: palette, help, popovers, toasts -------------------------
  let openOverlay = null;
  function closeOverlay() {
    if (openOverlay) { openOverlay.remove(); openOverlay = null; }
  }
  function overlay(content, label) {
    closeOverlay();
    const o = el('div', { class: 'overlay', role: 'dialog', 'aria-modal': 'true', 'aria-label': label });
    o.addEventListener('mousedown', (e) => { if (e.target === o) closeOverlay(); });
    o.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeOverlay(); }
    });
    o.appendChild(content);
    document.body.appendChild(o);
    openOverlay = o;
    return o;
  }
  function palette() {
    const input = el('input', { type: 'search', placeholder: 'Type a command', 'aria-label': 'Command' });
    const list = el('ul', { role: 'listbox' });
    let shown = [];
    let sel = 0;
    function render() {
      const q = input.value.trim().toLowerCase();
      shown = actions.filter((a) => available(a) && a.id !== 'palette' && a.title.toLowerCase().includes(q));
      if (sel >= shown.length) sel = Math.max(0, shown.length - 1);
      clear(list);
      shown.forEach((a, i) => {
        list.appendChild(el('li', {
          role: 'option', 'aria-selected': i === sel ? 'true' : 'false',
          onmousedown: (e) => { e.preventDefault(); choose(i); },
        }, el('span', { text: a.title }), el('span', {}, a.keys.slice(0, 2).map((k) => el('kbd', { text: k })))));
      });
    }
    function choose(i) {
      const a = shown[i];
      closeOverlay();
      if (a) a.run();
    }
    input.addEventListener('input', () => { sel = 0; render(); });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowDown') { e.preventDefault(); sel = Math.min(shown.length - 1, sel + 1); render(); }
      else if (e.key === 'ArrowUp') { e.preventDefault(); sel = Math.max(0, sel - 1); render(); }
      else if (e.key === 'Enter') { e.preventDefault(); choose(sel); }
    });
    overlay(el('div', { class: 'dialog palette' }, input, list), 'Command palette');
    render();
    input.focus();
  }
  function help() {
    const groups = new Map();
    for (const a of actions) {
      if (!a.keys.length) continue;
      if (!groups.has(a.group)) groups.set(a.group, []);
      groups.get(a.group).push(a);
    }
    const body = el('div', { class: 'dialog help', tabindex: '-1' }, el('h2', { text: 'Keyboard shortcuts' }));
    for (const [g, list] of groups) {
      body.appendChild(el('h3', { text: g }));
      body.appendChild(el('dl', { class: 'help-list' }, list.map((a) => el('div', { style: { display: 'contents' } },
        el('dt', {}, a.keys.map((k) => el('kbd', { text: k }))), el('dd', { text: a.title })))));
    }
    overlay(body, 'Keyboard shortcuts');
    body.focus();
  }
  let popoverNode = null;
  function popover(anchor, content) {
    closePopover();
    const p = el('div', { class: 'popover', role: 'tooltip' }, content);
    document.body.appendChild(p);
    const r = anchor.getBoundingClientRect();
    const w = p.offsetWidth;
    const h = p.offsetHeight;
    let x = Math.min(Math.max(4, r.left), window.innerWidth - w - 4);
    let y = r.bottom + 6;
    if (y + h > window.innerHeight - 4) y = Math.max(4, r.top - h - 6);
    p.style.left = x + 'px';
    p.style.top = y + 'px';
    popoverNode = p;
    return p;
  }
  function closePopover() {
    if (popoverNode) { popoverNode.remove(); popoverNode = null; }
  }
  let toastBox = null;
  function toast(message, kind) {
    if (!hasDom) return;
    if (!toastBox) {
      toastBox = el('div', { class: 'toasts', role: 'status', 'aria-live': 'polite' });
      document.body.appendChild(toastBox);
    }
    const t = el('div', { class: 'toast' + (kind ? ' ' + kind : ''), text: message });
    toastBox.appendChild(t);
    setTimeout(() => t.remove(), 2600);
  }
  function toggleFullscreen(node) {
    const target = node || document.documentElement;
    try {
      if (document.fullscreenElement) document.exitFullscreen();
      else if (target.requestFullscreen) {
        const p = target.requestFullscreen();
        if (p && p.catch) p.catch(() => toast('Full screen is not available here'));
      }
    } catch (e) {
      toast('Full screen is not available here');
    }
  }

  // ---- stage arithmetic ---------------------------------------------------
  // A view of an image (iw x ih) in a pane (pw x ph): scale and the image
  // point at the pane's centre. zoom is 'fit' or a scale factor.
  const ZOOM_MAX = 64;
  function fitScale(iw, ih, pw, ph) {
    if (!(iw > 0 && ih > 0 && pw > 0 && ph > 0)) return 1;
    return Math.min(pw / iw, ph / ih);
  }
  function transform(view, iw, ih, pw, ph) {
    const s = view.zoom === 'fit' ? fitScale(iw, ih, pw, ph) : view.zoom;
    const c = view.at && view.zoom !== 'fit' ? view.at : [iw / 2, ih / 2];
    return { scale: s, tx: pw / 2 - c[0] * s, ty: ph / 2 - c[1] * s };
  }
  function toImage(t, px, py) {
    return [(px - t.tx) / t.scale, (py - t.ty) / t.scale];
  }
  // Zooms by factor keeping the image point under (px, py) fixed.
  function zoomAt(view, factor, px, py, iw, ih, pw, ph) {
    const t = transform(view, iw, ih, pw, ph);
    const z = Math.min(ZOOM_MAX, Math.max(t.scale / 64, t.scale * factor, 1 / 64));
    const p = toImage(t, px, py);
    const c = [p[0] - (px - pw / 2) / z, p[1] - (py - ph / 2) / z];
    return { zoom: z, at: c };
  }
  function pan(view, dx, dy, iw, ih, pw, ph) {
    const t = transform(view, iw, ih, pw, ph);
    const c = view.at && view.zoom !== 'fit' ? view.at : [iw / 2, ih / 2];
    return { zoom: t.scale, at: [c[0] - dx / t.scale, c[1] - dy / t.scale] };
  }

  // CSS filter of an image layer: channel view, exposure in stops, contrast.
  const CHANNEL_FILTERS = { rgb: null, r: 'ch-r', g: 'ch-g', b: 'ch-b', luma: 'ch-l',
    protan: 'cvd-protan', deutan: 'cvd-deutan', tritan: 'cvd-tritan' };
  function displayFilter(channel, ev, contrast) {
    const parts = [];
    const id = CHANNEL_FILTERS[channel];
    if (id) parts.push('url(#' + id + ')');
    if (ev) parts.push('brightness(' + Math.pow(2, ev) + ')');
    if (contrast !== undefined && contrast !== 1) parts.push('contrast(' + contrast + ')');
    return parts.length ? parts.join(' ') : 'none';
  }

  function fmt(x, digits) {
    if (x === null || x === undefined || typeof x !== 'number' || !isFinite(x)) return '—';
    return x.toFixed(digits);
  }

  const UI = {
    el, append, clear, register, run, actions, onKey, keyName, palette, help, overlay, closeOverlay,
    popover, closePopover, toast, toggleFullscreen, fitScale, transform, toImage, zoomAt, pan,
    displayFilter, CHANNEL_FILTERS, ZOOM_MAX, fmt,
  };
  root.__quorvexUI = UI;
  if (hasDom) {
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', (e) => {
      if (popoverNode && !popoverNode.contains(e.target)) closePopover();
    });
  }
})(typeof window !== 'undefined' ? window : globalThis);
