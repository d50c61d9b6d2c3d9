import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TYPES } from '../di/types';
import type { AppStore } from '../stores/AppStore';
import { renderWithContainer } from '../test/render';
import { INFORMER_TIMEOUT, InformerBanner } from './InformerBanner';

let store: AppStore;

function show(msg: string, severity: 'error' | 'success' = 'error') {
  act(() => store.setInformer({ show: true, severity, msg }));
}

beforeEach(() => {
  vi.useFakeTimers();
  const { container } = renderWithContainer(<InformerBanner />);
  store = container.get<AppStore>(TYPES.AppStore);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('InformerBanner', () => {
  it('hides a notice left alone after 5 s; a different notice restarts the 5 s', () => {
    show('первое');
    expect(screen.getByText('первое')).toBeTruthy();
    act(() => vi.advanceTimersByTime(INFORMER_TIMEOUT - 1000));
    show('второе', 'success');
    act(() => vi.advanceTimersByTime(INFORMER_TIMEOUT - 1));
    expect(store.informer.show).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(store.informer.show).toBe(false);
    expect(store.informer.msg).toBe('второе');
  });

  it('keeps a notice the pointer entered until it is closed', () => {
    show('под указателем');
    fireEvent.mouseEnter(screen.getByTestId('informer'));
    act(() => vi.advanceTimersByTime(3 * INFORMER_TIMEOUT));
    expect(store.informer.show).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: /close/i }));
    expect(store.informer.show).toBe(false);
  });
});
