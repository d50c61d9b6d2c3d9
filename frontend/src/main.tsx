import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { createContainer } from './di/container';
import { ContainerProvider } from './di/ContainerContext';
import './index.css';

const rootElement = document.getElementById('root');
if (!rootElement) {
  throw new Error('Root element #root not found');
}

createRoot(rootElement).render(
  <StrictMode>
    <ContainerProvider container={createContainer()}>
      <App />
    </ContainerProvider>
  </StrictMode>,
);
