import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { App } from './app/App';
import { AppProviders } from './app/AppProviders';
import { createQueryClient, listenForFocus } from './app/queryClient';

listenForFocus();
const root = createRoot(document.getElementById('root') as HTMLElement);
root.render(
  <StrictMode>
    <AppProviders client={createQueryClient()}>
      <App />
    </AppProviders>
  </StrictMode>,
);
// The splash only covers the time the script takes to load.
document.getElementById('splash')?.remove();
