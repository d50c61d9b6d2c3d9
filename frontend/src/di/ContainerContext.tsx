import { createContext, useContext, useMemo, type ReactNode } from 'react';
import type { Container } from 'inversify';
import type { ServiceId } from './types';

const ContainerContext = createContext<Container | null>(null);

export function ContainerProvider({ container, children }: { container: Container; children: ReactNode }) {
  return <ContainerContext.Provider value={container}>{children}</ContainerContext.Provider>;
}

/** The container's instance for `id` (created on first request). */
export function useInjection<T>(id: ServiceId): T {
  const container = useContext(ContainerContext);
  if (!container) throw new Error('useInjection must be used inside ContainerProvider');
  return useMemo(() => container.get<T>(id), [container, id]);
}
