import type { ReactElement } from 'react';
import { render } from '@testing-library/react';
import { ThemeProvider } from '@mui/material/styles';
import type { Container } from 'inversify';
import { createContainer } from '../di/container';
import { ContainerProvider } from '../di/ContainerContext';
import { theme } from '../ui/theme';

/** Renders inside a fresh (or given) container and the page theme. */
export function renderWithContainer(ui: ReactElement, container: Container = createContainer()) {
  const result = render(
    <ContainerProvider container={container}>
      <ThemeProvider theme={theme}>{ui}</ThemeProvider>
    </ContainerProvider>,
  );
  return { ...result, container };
}
