// Asks for a folder twice (the test picks one, then cancels), has a browser
// opened, the window hidden and shown, reports through the bridge, and
// closes the window while a call is still running.
const bridge = window.pixmora;
const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error: String(error) }));

const picked = await settle(bridge.call('Choose', ['pick']));
const cancelled = await settle(bridge.call('Choose', ['cancel']));
await bridge.call('OpenBrowser', ["https://auth.example.com/authorize?state=a b&x='1'"]);
const windowRequests = await settle(bridge.call('HideAndShow', []));
await bridge.call('Report', [{ picked, cancelled, window: windowRequests }]);
bridge.call('CloseWhileRunning', []);
