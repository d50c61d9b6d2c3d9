import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import App from './App';

afterEach(() => {
  cleanup();
});

describe('App', () => {
  it('renders the Kelvoran heading as the only top-level heading', () => {
    render(<App />);
    const headings = screen.getAllByRole('heading', { level: 1 });
    expect(headings).toHaveLength(1);
    expect(headings[0]?.textContent).toBe('Kelvoran');
  });

  it('shows the Russian loading line in a status region', () => {
    render(<App />);
    expect(screen.getByRole('status').textContent).toBe('Загрузка…');
  });

  it('uses the dark background with light text', () => {
    const { container } = render(<App />);
    const root = container.firstElementChild as HTMLElement;
    expect(root.style.background).toBe('rgb(27, 38, 54)');
    expect(root.style.color).toBe('rgb(230, 236, 243)');
  });
});
