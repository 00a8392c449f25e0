// Asks for a folder twice (the test picks one, then cancels) and reports the
// answers through the bridge.
const bridge = window.pixmora;
const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error: String(error) }));

const picked = await settle(bridge.call('Choose', ['pick']));
const cancelled = await settle(bridge.call('Choose', ['cancel']));
const windowRequests = await settle(bridge.call('HideAndShow', []));
await bridge.call('Report', [{ picked, cancelled, window: windowRequests }]);
bridge.quit();
