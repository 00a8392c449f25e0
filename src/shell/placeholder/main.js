// Stands in for the page until the real one is built into the program: it
// proves the path (module script, style sheet, bridge) and asks the one
// question the real page asks first.
const root = document.getElementById('root');
const splash = document.getElementById('splash');

const show = (text) => {
  root.textContent = '';
  const title = document.createElement('h1');
  title.textContent = 'Pixmora Exporter';
  const line = document.createElement('p');
  line.textContent = text;
  root.append(title, line);
};

show('Starting…');
splash.remove();
window.pixmora.setBackgroundColour(245, 245, 245, 1);
window.pixmora
  .call('IsLoggedIn', [])
  .then((loggedIn) => {
    window.pixmora.log('info', JSON.stringify({ isAuthenticated: loggedIn, isLoading: false }));
    show(loggedIn ? 'Signed in. The page is on its way.' : 'Not signed in. The page is on its way.');
  })
  .catch((error) => {
    window.pixmora.log('error', String(error));
    show('Something went wrong');
  });
