// Drives the bridge from the page's side and reports what it saw to the test
// through the bridge itself (the "Report" call).
const bridge = window.pixmora;
const results = {};
const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error: String(error) }));

async function run() {
  if (document.readyState !== 'complete') {
    await new Promise((resolve) => window.addEventListener('load', resolve, { once: true }));
  }
  results.moduleUrl = import.meta.url;
  results.characterSet = document.characterSet;
  results.probeText = document.getElementById('probe').textContent;
  results.probeColour = getComputedStyle(document.getElementById('probe')).backgroundColor;
  results.bridgeFrozen = Object.isFrozen(bridge);
  results.bridgeReplaceable = Reflect.set(window, 'pixmora', {});
  results.webdriver = navigator.webdriver;

  // Calls and their answers.
  results.echo = await bridge.call('Echo', [1, 'two', { three: [3] }, 'line\u2028separator', '</script>"\'\\', null]);
  results.fail = await bridge.call('Fail', []).then(
    (value) => ({ resolved: value }),
    (error) => ({ type: typeof error, value: error }),
  );
  results.nothing = await bridge.call('Nothing', []).then((value) => (value === undefined ? 'undefined' : value));
  results.unknown = await settle(bridge.call('NoSuchOperation', []));
  results.concurrent = await Promise.all([1, 2, 3, 4, 5].map((n) => bridge.call('Echo', [n])));

  // Events: an ended subscription hears nothing; the other hears every event,
  // each thread's in the order sent, in a few deliveries.
  const count = await bridge.call('BurstSize', []);
  const ended = [];
  const off = bridge.on('tick', (x) => ended.push(x));
  off();
  off();
  const got = [];
  let deliveries = 0;
  let inDelivery = false;
  let allArrived;
  const arrived = new Promise((resolve) => (allArrived = resolve));
  const stopTicks = bridge.on('tick', (tick) => {
    if (!inDelivery) {
      inDelivery = true;
      deliveries += 1;
      queueMicrotask(() => (inDelivery = false));
    }
    got.push(tick);
    if (got.length === count) allArrived();
  });
  await bridge.call('Burst', []);
  await arrived;
  stopTicks();
  const next = {};
  let ordered = true;
  for (const tick of got) {
    if ((next[tick.thread] ?? 0) !== tick.seq) ordered = false;
    next[tick.thread] = tick.seq + 1;
  }
  results.events = { count: got.length, deliveries, ordered, threads: Object.keys(next).length, ended: ended.length };

  // Progress records, each as the page's "stats" listener sees it.
  const stats = [];
  let allStats;
  const statsArrived = new Promise((resolve) => (allStats = resolve));
  const stopStats = bridge.on('stats', (record) => {
    stats.push(JSON.stringify(record));
    if (stats.length === 2) allStats();
  });
  await bridge.call('Stats', []);
  await statsArrived;
  stopStats();
  results.stats = stats;

  // Nothing leaves the program's own scheme.
  const port = await bridge.call('ListenerPort', []);
  results.fetchHttp = await settle(fetch(`http://127.0.0.1:${port}/fetch`).then((r) => r.status));
  results.fetchHttps = await settle(fetch(`https://127.0.0.1:${port}/fetch`).then((r) => r.status));
  results.image = await new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve('loaded');
    image.onerror = () => resolve('refused');
    image.src = `http://127.0.0.1:${port}/image.png`;
  });
  const here = location.href;
  location.assign(`http://127.0.0.1:${port}/navigate`);
  await new Promise((resolve) => setTimeout(resolve, 300));
  results.stayed = location.href === here;

  // A right click reaches the page, but no menu opens.
  let contextMenuEvents = 0;
  document.addEventListener('contextmenu', () => (contextMenuEvents += 1));
  results.rightClick = await bridge.call('RightClick', []);
  results.contextMenuEvents = contextMenuEvents;

  // The window's own colour shows through the transparent page: first the
  // start colour, then the one the page sets.
  await frame();
  results.windowBefore = await bridge.call('Window', ['before']);
  bridge.setBackgroundColour(10, 20, 200, 1);
  await frame();
  results.windowAfter = await bridge.call('Window', ['after']);

  bridge.log('error', 'page says: done');
  await bridge.call('Report', [results]);
  bridge.quit();
}

run().catch((error) => bridge.call('Report', [{ failure: String(error && error.stack ? error.stack : error) }]));
