// The page's side of the bridge benchmark. Records are applied the way the
// export screen applies "stats": each one read into a typed record and folded
// into the status by a reducer; the screen is drawn once per task, as React
// batches the renders of one task. The program then times two ways of
// applying the same burst: through the bridge, and from a loop in the page.
const bridge = window.pixmora;
const el = (id) => document.getElementById(id);
const view = { stage: el('stage'), files: el('files'), bytes: el('bytes'), bar: el('bar') };
const number = new Intl.NumberFormat('en', { maximumFractionDigits: 2 });

const text = (o, key) => (typeof o[key] === 'string' ? o[key] : '');
const count = (o, key) => (typeof o[key] === 'number' && Number.isFinite(o[key]) ? o[key] : 0);
const toRecord = (raw) => {
  const o = typeof raw === 'object' && raw !== null ? raw : {};
  return {
    stage: text(o, 'stage'),
    error: text(o, 'error'),
    downloadedFiles: count(o, 'downloadedFiles'),
    totalFiles: count(o, 'totalFiles'),
    downloadedBytes: count(o, 'downloadedBytes'),
    totalBytes: count(o, 'totalBytes'),
  };
};
const reduce = (status, record) => ({ ...status, ...record, updates: status.updates + 1 });

let status = reduce({ updates: 0 }, toRecord({}));
let drawPending = false;
let renders = 0;
const draw = () => {
  drawPending = false;
  renders += 1;
  view.stage.textContent = status.stage;
  view.files.textContent = `${status.downloadedFiles} / ${status.totalFiles} files`;
  view.bytes.textContent = `${number.format(status.downloadedBytes / 1e6)} MB of ${number.format(status.totalBytes / 1e6)} MB`;
  const share = status.totalBytes > 0 ? status.downloadedBytes / status.totalBytes : 0;
  view.bar.style.width = `${(share * 100).toFixed(2)}%`;
};

// One burst: how many records to expect, which one comes next, and when the
// last one has been applied and painted.
let burst = null;
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

const listener = (raw) => {
  const record = toRecord(raw);
  status = reduce(status, record);
  if (!drawPending) {
    drawPending = true;
    queueMicrotask(draw);
  }
  if (burst === null) return;
  if (burst.applied === 0) burst.first = performance.now();
  if (record.downloadedFiles !== burst.applied) burst.ordered = false;
  burst.applied += 1;
  if (burst.applied === burst.size) finish();
};

const finish = async () => {
  const current = burst;
  burst = null;
  const applied = performance.now();
  await nextFrame();
  await bridge.call('Done', [
    {
      kind: current.kind,
      count: current.applied,
      ordered: current.ordered,
      renders: renders - current.rendersBefore,
      pageMs: applied - current.first,
    },
  ]);
};

const start = (kind, size) => {
  burst = { kind, size, applied: 0, first: 0, ordered: true, rendersBefore: renders };
};

// Through the bridge: the program emits the burst after this event.
bridge.on('expect', (size) => start('bridge', size));
// No bridge: the same records, made in the page beforehand, applied by a
// loop in one task.
let local = [];
bridge.on('prepare', (records) => {
  local = JSON.parse(JSON.stringify(records));
});
bridge.on('loop', () => {
  start('loop', local.length);
  for (const record of local) listener(record);
});
bridge.on('stats', listener);

await bridge.call('Ready', []);
