// Pure logic of the report page scripts, run without a browser: the scripts
// are loaded from core/assets in a context that has no document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const js = path.resolve(here, '../../../core/assets/page/js');
const ctx = { URLSearchParams, console };
ctx.window = ctx;
vm.createContext(ctx);
for (const f of ['shared.js', 'cvd.js', 'perf.js', 'view-state.js', 'report.js']) {
  vm.runInContext(fs.readFileSync(path.join(js, f), 'utf8'), ctx, { filename: f });
}
const A = ctx.__quorvexAgent;
const R = A.report;
const plain = (x) => JSON.parse(JSON.stringify(x));

test('hash values are validated and rounded, invalid ones dropped', () => {
  const cases = [
    ['', {}],
    ['#entry=a%2Fb.png&layout=swipe', { entry: 'a/b.png', layout: 'swipe' }],
    ['#layout=mosaic', {}],
    ['#split=0.12345', { split: 0.123 }],
    ['#split=1.5', {}],
    ['#split=-0.1', {}],
    ['#split=', {}],
    ['#vertical=1&mask=true', { vertical: true, mask: true }],
    ['#vertical=yes', {}],
    ['#zoom=fit', {}],
    ['#zoom=2.00049', { zoom: 2 }],
    ['#zoom=64', { zoom: 64 }],
    ['#zoom=64.5', {}],
    ['#zoom=0', {}],
    ['#zoom=-1', {}],
    ['#zoom=Infinity', {}],
    ['#at=10.26,20.04', { at: [10.3, 20] }],
    ['#at=10', {}],
    ['#at=a,b', {}],
    ['#heat=0.333&signed=0.5', { heat: 0.33, signed: 0.5 }],
    ['#heat=2', {}],
    ['#channel=protan', { channel: 'protan' }],
    ['#channel=cmyk', {}],
    ['#ev=-16&contrast=4', { ev: -16, contrast: 4 }],
    ['#ev=17&contrast=0.4', {}],
    ['#roi=1,2,3,4', { roi: [1, 2, 3, 4] }],
    ['#roi=1,2,0,4', {}],
    ['#roi=1.5,2,3,4', {}],
    ['#roi=-1,2,3,4', {}],
    ['#roi=1,2,3', {}],
    ['#hotspot=3', { hotspot: 3 }],
    ['#hotspot=0', {}],
    ['#hotspot=1.5', {}],
  ];
  for (const [hash, expect] of cases) {
    const got = plain(A.parseHash(hash));
    const want = plain(Object.assign({}, A.DEFAULTS, expect));
    assert.deepEqual(got, want, hash);
  }
});

test('hash keeps entry and layout, leaves other defaults out, and round-trips', () => {
  assert.equal(A.formatHash(A.DEFAULTS), '');
  assert.equal(A.formatHash(Object.assign({}, A.DEFAULTS, { entry: 'x.png' })), '#entry=x.png&layout=side');
  const s = Object.assign({}, A.DEFAULTS, { entry: 'dir/a b.png', layout: 'diff', split: 0.25, vertical: true, zoom: 3.5,
    at: [1.5, 2], heat: 0.4, signed: 0.1, mask: true, channel: 'luma', ev: -2.5, contrast: 1.5, roi: [0, 0, 4, 5], hotspot: 2 });
  const h = A.formatHash(s);
  assert.equal(h, '#entry=dir%2Fa+b.png&layout=diff&split=0.25&vertical=1&zoom=3.5&at=1.5%2C2&heat=0.4&signed=0.1&mask=1' +
    '&channel=luma&ev=-2.5&contrast=1.5&roi=0%2C0%2C4%2C5&hotspot=2');
  assert.deepEqual(plain(A.parseHash(h)), plain(s));
});

test('normalise keeps valid members, resets null ones and drops the rest', () => {
  assert.deepEqual(plain(A.normalise({ zoom: 2, split: 7, channel: null, bogus: 1 })), { zoom: 2, channel: 'rgb' });
});

function entry(name, status, extra) {
  return Object.assign({ name, status, value: null, metrics: null, hotspots: [] }, extra || {});
}

test('entries are ordered worst first', () => {
  const entries = [
    entry('p1', 'pass', { value: 0.001 }),
    entry('n1', 'new'),
    entry('m1', 'missing'),
    entry('e1', 'error'),
    entry('f-small', 'fail', { value: 0.5, metrics: { max: 0.2 } }),
    entry('f-hot', 'fail', { value: 0.1, metrics: { max: 0.1 }, hotspots: [{ max_flip: 0.9 }] }),
    entry('local', 'pass', { value: 0.002, pass_with_local_change: true, metrics: { max: 0.05 } }),
    entry('f-tie-b', 'fail', { value: 0.3, metrics: { max: 0.2 } }),
    entry('f-tie-a', 'fail', { value: 0.3, metrics: { max: 0.2 } }),
    entry('p0', 'pass', { value: 0.002 }),
  ];
  const names = R.order(entries, { key: 'worst', dir: 1 }).map((e) => e.name);
  assert.deepEqual(names, ['f-hot', 'f-small', 'f-tie-a', 'f-tie-b', 'local', 'e1', 'm1', 'n1', 'p0', 'p1']);
  assert.deepEqual(R.order(entries, { key: 'name', dir: -1 }).map((e) => e.name).slice(0, 2), ['p1', 'p0']);
});

test('the initial filter shows failures only when there are any', () => {
  assert.equal(R.initialFilter([entry('a', 'pass'), entry('b', 'pass')]), 'all');
  assert.equal(R.initialFilter([entry('a', 'pass'), entry('b', 'pass', { pass_with_local_change: true })]), 'issues');
  assert.equal(R.initialFilter([entry('a', 'pass'), entry('b', 'new')]), 'issues');
  assert.equal(R.initialFilter([]), 'all');
  assert.deepEqual(R.visible([entry('a', 'pass'), entry('b', 'error')], 'issues').map((e) => e.name), ['b']);
});

test('the storage key names the generation time and the entry count', () => {
  assert.equal(R.storageKey({ generated_at_unix: 1700000000, entries: [{}, {}] }), 'quorvex-report.v1:1700000000:2');
});

const report = {
  generated_at_unix: 5,
  baseline_dir: 'base',
  capture_dir: 'cap',
  config: { labels: { baseline: 'old', capture: 'new' } },
  entries: [
    entry('a.png', 'fail', { baseline_sha256: 'aa', capture_sha256: 'bb' }),
    entry('b.png', 'pass', { baseline_sha256: 'cc', capture_sha256: 'dd' }),
    entry('c.png', 'pass', { baseline_sha256: null, capture_sha256: 'ee' }),
  ],
};

test('the exported decisions document', () => {
  const proposal = { question: 'q', answer: 'accept', prob: 0.9, source: 'model', timestamp_ms: 1, note: '', hotspot: null };
  const sets = A.setsByName({ sets: [
    { name: 'b.png', proposals: [proposal] },
    { name: 'c.png', proposals: [], decision: 'reject', note: 'sidecar', timestamp_ms: 7 },
  ] });
  const dec = { 'a.png': { decision: 'needs-work', note: 'look', timestamp_ms: 42 } };
  const doc = plain(R.buildExport(report, dec, sets, 'unknown'));
  assert.deepEqual(Object.keys(doc), ['reviewer_exposure', 'saw_model_proposals', 'schema', 'seed', 'labels', 'blind', 'dirs', 'sets']);
  assert.deepEqual(doc.reviewer_exposure, {
    mapping_access: { availability: 'available', value: true },
    implementation_context: { availability: 'missing', reason: 'implementation exposure not declared' },
    reviewer: null,
  });
  assert.equal(doc.saw_model_proposals, true);
  assert.equal(doc.schema, 'quorvex-decisions.v1');
  assert.equal(doc.seed, 0);
  assert.deepEqual(doc.labels, ['old', 'new']);
  assert.equal(doc.blind, false);
  assert.deepEqual(doc.dirs, ['base', 'cap']);
  assert.deepEqual(doc.sets, [
    { name: 'a.png', decision: 'needs-work', chosen_label: null, no_difference: false, note: 'look', roi: null, timestamp_ms: 42,
      chosen_dir: null, sha256: ['aa', 'bb'] },
    { name: 'b.png', decision: null, chosen_label: null, no_difference: false, note: '', roi: null, timestamp_ms: null,
      chosen_dir: null, sha256: ['cc', 'dd'], proposals: [proposal] },
    { name: 'c.png', decision: 'reject', chosen_label: null, no_difference: false, note: 'sidecar', roi: null, timestamp_ms: 7,
      chosen_dir: null, sha256: [null, 'ee'] },
  ]);
});

test('export: declared exposure, unknown directories, the visitor overrides the sidecar', () => {
  const r = Object.assign({}, report, { capture_dir: null, config: {} });
  const sets = A.setsByName({ sets: [{ name: 'a.png', decision: 'reject', proposals: [] }] });
  for (const [ctxValue, expect] of [['true', true], ['false', false]]) {
    const doc = plain(R.buildExport(r, { 'a.png': { decision: 'accept', note: '', timestamp_ms: 1 } }, sets, ctxValue));
    assert.deepEqual(doc.reviewer_exposure.implementation_context, { availability: 'available', value: expect });
    assert.deepEqual(doc.dirs, []);
    assert.deepEqual(doc.labels, ['baseline', 'capture']);
    assert.equal(doc.saw_model_proposals, false);
    assert.deepEqual(doc.sets.map((s) => [s.name, s.decision, s.sha256]), [['a.png', 'accept', []]]);
  }
});

test('a proposal answer counts as a decision only when it names one', () => {
  for (const [answer, expect] of [['accept', 'accept'], ['Needs work', 'needs-work'], ['needs_work', 'needs-work'],
    ['reject', 'reject'], ['yes', null], [3, null]]) {
    assert.equal(A.proposalDecision({ answer }), expect, String(answer));
  }
});

test('stage arithmetic: fit, zoom about a point, pan', () => {
  const UI = ctx.__quorvexUI;
  let t = UI.transform({ zoom: 'fit', at: null }, 200, 100, 400, 400);
  assert.deepEqual(plain(t), { scale: 2, tx: 0, ty: 100 });
  // The image point under the pointer stays put while zooming.
  const v = UI.zoomAt({ zoom: 'fit', at: null }, 2, 100, 150, 200, 100, 400, 400);
  t = UI.transform(v, 200, 100, 400, 400);
  assert.deepEqual(plain(UI.toImage(t, 100, 150)), [50, 25]);
  assert.equal(v.zoom, 4);
  const p = UI.pan({ zoom: 4, at: [50, 25] }, 40, -20, 200, 100, 400, 400);
  assert.deepEqual(plain(p), { zoom: 4, at: [40, 30] });
  assert.equal(UI.zoomAt({ zoom: 60, at: [1, 1] }, 4, 0, 0, 10, 10, 100, 100).zoom, 64);
});

test('display filters and colour-vision matrices', () => {
  const UI = ctx.__quorvexUI;
  assert.equal(UI.displayFilter('rgb', 0, 1), 'none');
  assert.equal(UI.displayFilter('luma', 1, 2), 'url(#ch-l) brightness(2) contrast(2)');
  assert.equal(UI.displayFilter('tritan', -1, 1), 'url(#cvd-tritan) brightness(0.5)');
  const v = UI.cvd.matrixValues(UI.cvd.MATRICES.protan).split(' ').map(Number);
  assert.equal(v.length, 20);
  assert.deepEqual(v.slice(15), [0, 0, 0, 1, 0]);
  for (const m of Object.values(UI.cvd.MATRICES)) {
    // Each row sums to about one: white stays white.
    for (const row of m) assert.ok(Math.abs(row[0] + row[1] + row[2] - 1) < 1e-3);
  }
});

test('performance thresholds and judgements', () => {
  const P = ctx.quorvexPerf;
  assert.equal(P.threshold({ noise_threshold: 0.4, noise_floor: 0.1 }, 3), 0.4);
  assert.equal(P.threshold({ noise_threshold: null, noise_floor: 0.1 }, 3), 0.30000000000000004);
  assert.equal(P.threshold({ noise_threshold: null, noise_floor: null }, 3), null);
  assert.equal(P.judgement({ status: 'paired', beyond_noise: true }), 'beyond noise');
  assert.equal(P.judgement({ status: 'paired', beyond_noise: null }), 'repeat noise unknown');
  assert.equal(P.judgement({ status: 'missing_after' }), 'not comparable (missing_after)');
});
